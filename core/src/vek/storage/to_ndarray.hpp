// Reading a region of a storage tree into a caller's strided destination
// (the memory of a NumPy array): in one read_data call when the root is an
// in-memory leaf or the region is small, otherwise tile by tile with tiles
// sized from the root's block shape and read-size range, each tile written
// straight into its place in the destination. A destination laid out
// across the root's order (a transpose into C order) gets tiles that are
// blocks in both layouts, each read in the root's order and transposed into
// place by one blocked copy.
#pragma once

#include <span>

#include "vek/dimension.hpp"
#include "vek/error.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/buf.hpp"
#include "vek/storage/read_context.hpp"

namespace vek {

// Reads `region` (one range per dim of the root) of `storage` into `dest`,
// a writable view with one byte stride per dim of the root covering the
// region. Errors: InvalidIndex for a region of the wrong rank or out of
// bounds, those of check_out_buf, then any error of the reads (tiles read
// before a failing one stay written).
Status to_ndarray_impl(const ArrayStorageAny& storage, std::span<const Range> region, StridedBuf& dest,
                       ReadContext& ctx);

// The tiled read. `out` null: the destination is a pooled buffer laid out
// in the root's read layout order. Returns the destination (a view of
// `out` when given). Tiles lie on a grid anchored at index 0 and are read
// in row-major order of their grid cells.
Result<StridedBuf> to_ndarray_buf_slow_dyn(const ArrayStorageAny& storage, std::span<const Range> region,
                                           ReadContext& ctx, StridedBuf* out);

// The extents of the tiles a tiled read of `region` uses (for tests and
// benchmarks): the spec's block shape scaled into the read-size range.
DimDyn to_ndarray_tile_shape(const ArrayStorageAny& storage, std::span<const Range> region);
// The same for a destination with byte strides `dest_strides`: tiles are
// widened along the destination's innermost dim where it is not the
// source's (ArraySpec::read_shape_into).
DimDyn to_ndarray_tile_shape(const ArrayStorageAny& storage, std::span<const Range> region,
                             std::span<const int64_t> dest_strides);

}  // namespace vek
