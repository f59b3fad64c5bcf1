// Where the result of an element-wise evaluation goes: the caller's
// destination, or a new pool buffer laid out by pick_output_layout.
//
// A new buffer gets storage only along dims that some input varies along
// (a result broadcast along a dim is stored once there, at stride 0), and
// is dense over the rest. Results above 4096 bytes with at least 2 dims
// follow the inputs' common memory order, so that output and inputs are
// walked in the same order; smaller ones, and inputs that disagree, get
// row-major strides.
#pragma once

#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/storage/buf.hpp"
#include "vek/storage/elementwise_pipeline/operand.hpp"
#include "vek/util/bitmap.hpp"
#include "vek/util/buf_pool.hpp"

namespace vek {

// Results up to this many bytes are laid out row-major without looking at
// the inputs' order.
inline constexpr uint64_t OUTPUT_LAYOUT_ORDER_MIN_BYTES = 4096;

struct OutputLayout {
  Strides strides;   // bytes, one per dim
  DimBitmap stored;  // clear: extent >= 2 and every input broadcast there (stride 0)
};

// Every input has extents.size() strides; extents.size() <= NDIM_MAX
// (panics otherwise).
OutputLayout pick_output_layout(std::span<const Operand* const> inputs, std::span<const uint64_t> extents,
                                uint16_t itemsize);

// With `out`: a WritableView of out's memory with out's own strides, the
// inputs not consulted (a read-only `out` panics: "data_mut on a read-only
// StridedBuf view"). Otherwise a Pooled buffer (offset 0) from `pool` for
// the region, laid out by pick_output_layout, at the dtype's alignment.
StridedBuf materialize_pipeline_out_buf(std::span<const Range> region, std::span<const Operand* const> inputs,
                                        const Dtype& dtype, BufferPool& pool, StridedBuf* out);

}  // namespace vek
