// Staging: inputs that are broadcast along the innermost dim (a scalar, a
// row repeated down a column) are expanded, chunk by chunk, into contiguous
// scratch buffers, so that the packed inner loops can run when everything
// else is contiguous already (the fused evaluator decides which).
#pragma once

#include <cstdint>
#include <span>

#include "vek/dtype.hpp"
#include "vek/util/buf_pool.hpp"
#include "vek/util/nd_copy.hpp"

namespace vek {

// Innermost runs shorter than this are not worth staging.
inline constexpr uint64_t STAGING_MIN_EXTENT = 64;

// The contiguous chunk buffer of one input, with a cache of what it holds so
// that the same source row is not copied again (a scalar is filled once per
// walk).
class Staging {
 public:
  // A buffer of `chunk` elements at the dtype's alignment from `pool`, and
  // the copy routine for its element layout.
  static Staging make(BufferPool& pool, const Dtype& dtype, uint64_t chunk);

  // The buffer holding `count` (at most the chunk length) elements of the
  // row at `src` with byte stride `stride`, refilled unless it already holds
  // them. A stride of 0 repeats the one element over the whole buffer, so
  // such a fill serves any later count.
  const uint8_t* row(const uint8_t* src, uint64_t count, int64_t stride);

  NdCopyFn copy_fn() const { return copy_; }

 private:
  Staging(PoolBuf buf, uint64_t chunk, NdCopyFn copy, uint16_t itemsize, uint16_t alignment)
      : buf_(std::move(buf)), chunk_(chunk), copy_(copy), itemsize_(itemsize), alignment_(alignment) {}

  PoolBuf buf_;
  uint64_t chunk_;
  NdCopyFn copy_;
  uint16_t itemsize_;
  uint16_t alignment_;
  const uint8_t* last_src_ = nullptr;  // null: nothing held yet
  uint64_t last_count_ = 0;
  int64_t last_stride_ = 0;
};

}  // namespace vek
