/*
 * Implements StridedBuf's construction, access and re-addressing, plus the block copy and the
 * destination helpers a read uses. A read checks a caller's destination with check_out_buf.
 * materialize_out_buf then either wraps that destination as a WritableView or takes a Pooled
 * buffer whose row-major strides follow a requested dim order. Elements then go in through
 * copy_from or copy_block. A Pooled buffer keeps its bytes in pool_buf_ and finds element zero
 * through offset_. That offset is only range-checked in data() and data_mut(), so offset_by on a
 * pooled buffer postpones any out-of-range panic until the next access.
 */
#include "vek/storage/buf.hpp"

#include <algorithm>
#include <cstring>

namespace vek {

namespace {

[[noreturn]] void read_only_data_mut() { panic("data_mut on a read-only StridedBuf view"); }

[[noreturn]] void offset_out_of_range(uint64_t offset, uint64_t len) {
  panicf("StridedBuf offset {} beyond its buffer of {} bytes", offset, len);
}

}  // namespace

StridedBuf::StridedBuf(Kind kind, uint8_t* ptr, uint64_t len, std::span<const int64_t> strides)
    : kind_(kind), ptr_(ptr), len_(len) {
  // strides_ is a fixed array of NDIM_MAX entries, so any more strides would overrun it.
  if (strides.size() > NDIM_MAX) [[unlikely]]
    assert_dim_fail_dyn(strides.size());
  ndim_ = static_cast<uint8_t>(strides.size());
  std::copy(strides.begin(), strides.end(), strides_.begin());
}

StridedBuf StridedBuf::read_only(std::span<const uint8_t> bytes, std::span<const int64_t> strides) {
  // Never written through: data_mut refuses this kind.
  return StridedBuf(Kind::ReadOnlyView, const_cast<uint8_t*>(bytes.data()), bytes.size(), strides);
}

StridedBuf StridedBuf::writable(std::span<uint8_t> bytes, std::span<const int64_t> strides) {
  return StridedBuf(Kind::WritableView, bytes.data(), bytes.size(), strides);
}

StridedBuf StridedBuf::pooled(PoolBuf buf, std::span<const int64_t> strides) {
  // ptr_ and len_ stay null and 0 here; data() and data_mut() take the range from pool_buf_
  // instead.
  StridedBuf b(Kind::Pooled, nullptr, 0, strides);
  b.pool_buf_ = std::move(buf);
  return b;
}

StridedBuf::Data StridedBuf::data() const {
  if (kind_ == Kind::Pooled) {
    const uint64_t cap = pool_buf_.capacity();
    // This is where an offset grown past the capacity by offset_by is caught; an offset equal to
    // the capacity yields an empty span.
    if (offset_ > cap) [[unlikely]]
      offset_out_of_range(offset_, cap);
    return {{pool_buf_.data() + offset_, cap - offset_}, strides()};
  }
  return {{ptr_, len_}, strides()};
}

std::span<uint8_t> StridedBuf::data_mut() {
  switch (kind_) {
    case Kind::ReadOnlyView:
      // read_only_data_mut never returns, so this case cannot fall through into WritableView.
      read_only_data_mut();
    case Kind::WritableView:
      return {ptr_, len_};
    case Kind::Pooled:
      break;
  }
  const uint64_t cap = pool_buf_.capacity();
  if (offset_ > cap) [[unlikely]]
    offset_out_of_range(offset_, cap);
  return {pool_buf_.data() + offset_, cap - offset_};
}

StridedBuf StridedBuf::offset_by(uint64_t n) && {
  StridedBuf b = std::move(*this);
  if (b.kind_ == Kind::Pooled) {
    // The true sum does not fit in 64 bits, so UINT64_MAX is reported as the offset.
    if (__builtin_add_overflow(b.offset_, n, &b.offset_)) [[unlikely]]
      offset_out_of_range(UINT64_MAX, b.pool_buf_.capacity());
    return b;
  }
  // A view shrinks its range at once, so a too-large n panics here and not at the next access.
  // Example: len 16, n 4 gives ptr_+4 and len 12.
  if (n > b.len_) [[unlikely]]
    offset_out_of_range(n, b.len_);
  b.ptr_ += n;
  b.len_ -= n;
  return b;
}

StridedBuf StridedBuf::with_strides(std::span<const int64_t> strides) && {
  if (strides.size() > NDIM_MAX) [[unlikely]]
    assert_dim_fail_dyn(strides.size());
  StridedBuf b = std::move(*this);
  b.ndim_ = static_cast<uint8_t>(strides.size());
  // This clears the entries past the new ndim so that none of them keeps a value from the old
  // rank.
  b.strides_.fill(0);
  std::copy(strides.begin(), strides.end(), b.strides_.begin());
  return b;
}

StridedBuf StridedBuf::writable_view() { return writable(data_mut(), strides()); }

NdCopyFn StridedBuf::copy_fn_for(const Dtype& dtype) {
  return NdCopier::copy_fn(dtype.itemsize(), dtype.alignment().value());
}

void StridedBuf::copy_from(std::span<const uint8_t> src, std::span<const int64_t> src_strides,
                           std::span<const uint64_t> extents, const Dtype& dtype) {
  VEK_ASSERT(extents.size() == ndim_ && src_strides.size() == ndim_);
  copy_block(copy_fn_for(dtype), dtype, src, src_strides, data_mut(), strides(), extents);
}

namespace {

// The byte size of a non-empty block laid out densely in row-major order
// with both stride lists (dims of extent 1 take any stride), or 0 when
// either is not.
uint64_t dense_row_major_bytes(std::span<const int64_t> src_strides, std::span<const int64_t> dst_strides,
                               std::span<const uint64_t> extents, uint64_t itemsize) {
  // The walk runs from the innermost dim outward, and each non-unit dim must step exactly `step`
  // bytes. Example: itemsize 4, extents {3,5} and strides {20,4} on both sides: dim 1 matches 4
  // and step becomes 20, dim 0 matches 20 and step becomes 60 bytes.
  uint64_t step = itemsize;
  for (size_t d = extents.size(); d-- > 0;) {
    if (extents[d] == 1) continue;
    if (src_strides[d] != static_cast<int64_t>(step) || dst_strides[d] != static_cast<int64_t>(step)) return 0;
    // An overflowing size, or one past INT64_MAX that a stride could not express, returns 0, which
    // sends the copy to NdCopier.
    if (__builtin_mul_overflow(step, extents[d], &step) || step > static_cast<uint64_t>(INT64_MAX)) return 0;
  }
  return step;
}

}  // namespace

void copy_block(NdCopyFn copy, const Dtype& dtype, std::span<const uint8_t> src,
                std::span<const int64_t> src_strides, std::span<uint8_t> dst, std::span<const int64_t> dst_strides,
                std::span<const uint64_t> extents) {
  VEK_ASSERT(src_strides.size() == extents.size() && dst_strides.size() == extents.size());
  // An empty region copies nothing, whatever the strides.
  if (std::ranges::find(extents, uint64_t{0}) != extents.end()) return;
  // Both sides dense in row-major order (the common whole read of small
  // arrays): one move, without setting up the n-d copy.
  if (const uint64_t bytes = dense_row_major_bytes(src_strides, dst_strides, extents, dtype.itemsize());
      bytes != 0 && bytes <= src.size() && bytes <= dst.size()) {
    std::memmove(dst.data(), src.data(), bytes);
    return;
  }
  NdCopier c;
  c.src = std::as_bytes(src);
  c.dst = std::as_writable_bytes(dst);
  c.itemsize = dtype.itemsize();
  c.alignment = dtype.alignment().value();
  // A 0-dim block still holds one element; zero strides make it a run of length 1.
  if (extents.empty()) {
    // One element, as a 1-element run.
    c.shape = DimDyn{1};
    c.src_strides = Strides{0};
    c.dst_strides = Strides{0};
  } else {
    c.shape = DimDyn::from(extents);
    c.src_strides = Strides::from(src_strides);
    c.dst_strides = Strides::from(dst_strides);
  }
  copy(c);
}

Status check_out_buf(const StridedBuf* out, std::span<const uint64_t> shape) {
  // With no destination, materialize_out_buf allocates one, so there is nothing to check.
  if (out == nullptr) return {};
  if (out->ndim() != shape.size()) [[unlikely]]
    return fail(ErrorKind::InvalidArgument, "out buffer has {} strides but array has {} dimensions", out->ndim(),
                shape.size());
  if (out->kind() == StridedBuf::Kind::ReadOnlyView) [[unlikely]]
    return fail(ErrorKind::InvalidArgument, "out buffer must be a writable destination, not a read-only view");
  return {};
}

StridedBuf materialize_out_buf(StridedBuf* out, BufferPool& pool, std::span<const uint64_t> extents,
                               uint16_t itemsize, uint16_t alignment, std::span<const uint8_t> order) {
  // The caller's bytes and strides are reused as they are; extents, itemsize and order go unused.
  if (out != nullptr) return out->writable_view();

  const size_t ndim = extents.size();
  if (ndim > NDIM_MAX) [[unlikely]]
    assert_dim_fail_dyn(ndim);
  // Callers pass regions whose byte size fits; a size that cannot be
  // represented is the allocator's internal error.
  uint64_t size = itemsize;
  // A zero extent gives a 0-byte pool request, but strides are still computed for the rank.
  if (std::ranges::find(extents, uint64_t{0}) != extents.end()) {
    size = 0;
  } else {
    for (uint64_t e : extents)
      if (__builtin_mul_overflow(size, e, &size)) [[unlikely]]
        capacity_overflow();
  }

  // Unsigned: every partial product is at most `size`.
  std::array<uint64_t, NDIM_MAX> ustrides;
  ustrides.fill(itemsize);
  // The last listed dim is innermost; each earlier one steps over a whole
  // run of the dim listed after it.
  for (size_t i = order.size(); i-- > 0;) {
    const size_t d = order[i];
    if (d >= ndim) [[unlikely]]
      panicf("layout order entry {} out of range for {} dims", d, ndim);
    if (i + 1 < order.size()) {
      const size_t next = order[i + 1];
      // ustrides[next] is already final, because the loop visits order from its innermost entry
      // outward.
      ustrides[d] = ustrides[next] * extents[next];
    }
  }
  std::array<int64_t, NDIM_MAX> strides;
  // Entries past ndim are converted too, but only the first ndim are handed to pooled().
  for (size_t d = 0; d < NDIM_MAX; ++d) strides[d] = static_cast<int64_t>(ustrides[d]);
  return StridedBuf::pooled(pool.get(size, alignment), std::span<const int64_t>(strides.data(), ndim));
}

}  // namespace vek
