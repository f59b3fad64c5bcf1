#include "vek/storage/elementwise_pipeline/staging.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "vek/error.hpp"

namespace vek {

Staging Staging::make(BufferPool& pool, const Dtype& dtype, uint64_t chunk) {
  const uint16_t itemsize = dtype.itemsize();
  const uint16_t alignment = dtype.alignment().value();
  uint64_t len;
  if (__builtin_mul_overflow(chunk, uint64_t{itemsize}, &len)) [[unlikely]]
    panic("capacity overflow");
  return Staging(pool.get(len, alignment), chunk, NdCopier::copy_fn(itemsize, alignment), itemsize, alignment);
}

const uint8_t* Staging::row(const uint8_t* src, uint64_t count, int64_t stride) {
  if (last_src_ == src && last_count_ >= count && last_stride_ == stride) return buf_.data();
  VEK_ASSERT(count > 0 && count <= chunk_);
  auto* dst = reinterpret_cast<std::byte*>(buf_.data());
  if (stride == 0) {
    // The first chunk of a run is a full one, so filling the whole
    // buffer costs nothing extra there, and keeps the unbounded count true
    // for any caller.
    fill_contiguous(reinterpret_cast<const std::byte*>(src), dst, chunk_, itemsize_);
    last_count_ = std::numeric_limits<uint64_t>::max();
  } else {
    NdCopier c;
    // The span lengths are not consulted by the copy; the caller's strides
    // keep every element inside the source row.
    c.src = {reinterpret_cast<const std::byte*>(src), (count - 1) * static_cast<uint64_t>(stride) + itemsize_};
    c.dst = {dst, count * itemsize_};
    c.shape = DimDyn{count};
    c.src_strides = Strides{stride};
    c.dst_strides = Strides{static_cast<int64_t>(itemsize_)};
    c.itemsize = itemsize_;
    c.alignment = alignment_;
    copy_(c);
    last_count_ = count;
  }
  last_src_ = src;
  last_stride_ = stride;
  return buf_.data();
}

}  // namespace vek
