// Strided buffers: what every read of a storage node delivers, and the
// destination ("out buffer") a caller may hand to a read.
//
// A StridedBuf holds a rectangular region of elements addressed by one signed
// byte stride per dim. It knows no extents: whoever made or reads it knows
// the region. It either borrows memory (a read-only view of a node's memory,
// a writable view of a caller's destination) or owns a scratch buffer on loan
// from a reader's BufferPool, which goes back to the pool when the StridedBuf
// is destroyed.
//
// Invariant: the data begins at the element whose index is 0 in every dim;
// element (i_0, ...) lies at Σ i_d × stride_d bytes from there, wholly inside
// the data. A zero stride marks a broadcast dim.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/util/buf_pool.hpp"
#include "vek/util/nd_copy.hpp"

namespace vek {

class StridedBuf {
 public:
  enum class Kind : uint8_t {
    ReadOnlyView,  // borrowed, never written
    WritableView,  // a borrowed destination
    Pooled,        // owns a PoolBuf and the byte offset of element zero
  };

  struct Data {
    std::span<const uint8_t> bytes;
    std::span<const int64_t> strides;
  };

  // ndim is the number of strides given (at most NDIM_MAX).
  static StridedBuf read_only(std::span<const uint8_t> bytes, std::span<const int64_t> strides);
  static StridedBuf writable(std::span<uint8_t> bytes, std::span<const int64_t> strides);
  // Offset 0.
  static StridedBuf pooled(PoolBuf buf, std::span<const int64_t> strides);

  // Moved, never copied: a Pooled buffer has one owner.
  StridedBuf(StridedBuf&&) noexcept = default;
  StridedBuf& operator=(StridedBuf&&) noexcept = default;
  StridedBuf(const StridedBuf&) = delete;
  StridedBuf& operator=(const StridedBuf&) = delete;

  Kind kind() const { return kind_; }
  size_t ndim() const { return ndim_; }
  std::span<const int64_t> strides() const { return {strides_.data(), ndim_}; }
  // Byte offset of element zero in the pool buffer (0 for views).
  uint64_t offset() const { return offset_; }

  // A view's whole range; a Pooled buffer's bytes from its offset to the end
  // of its capacity (possibly longer than the region needs).
  Data data() const;
  // Panics on a ReadOnlyView: "data_mut on a read-only StridedBuf view".
  std::span<uint8_t> data_mut();

  // The same kind, ndim and strides with the data starting n bytes later (one
  // field inside struct elements). A view's range loses its first n bytes;
  // a Pooled buffer's offset grows, checked at the next access.
  StridedBuf offset_by(uint64_t n) &&;

  // The same buffer (kind, data, ownership of a pooled one) addressed through
  // other strides, possibly of another rank (at most NDIM_MAX): how views
  // that add, drop or stretch dims hand on their source's buffer without
  // copying. The caller guarantees that the new strides keep the elements
  // of its region inside the data.
  StridedBuf with_strides(std::span<const int64_t> strides) &&;

  // A WritableView of data_mut() with this buffer's ndim and strides: what a
  // read given this buffer as its destination returns. Panics on a
  // ReadOnlyView.
  StridedBuf writable_view();

  // Copies every element of the region of `extents` from `src` (at
  // `src_strides`; a zero stride repeats one element) into this writable
  // buffer at its strides. Nothing is copied when an extent is 0; 0 dims copy
  // one element. The caller guarantees both layouts cover the region.
  void copy_from(std::span<const uint8_t> src, std::span<const int64_t> src_strides,
                 std::span<const uint64_t> extents, const Dtype& dtype);

  // The copy routine copy_from uses for elements of this dtype: a typed word
  // copy for (1,1) (2,2) (4,4) (8,4) (8,8) (16,8) itemsize/alignment,
  // byte-wise otherwise.
  static NdCopyFn copy_fn_for(const Dtype& dtype);

 private:
  StridedBuf(Kind kind, uint8_t* ptr, uint64_t len, std::span<const int64_t> strides);

  Kind kind_;
  uint8_t ndim_ = 0;
  std::array<int64_t, NDIM_MAX> strides_{};
  // Views: the borrowed range. Pooled: unused (the pool buffer is the range).
  uint8_t* ptr_ = nullptr;
  uint64_t len_ = 0;
  uint64_t offset_ = 0;
  PoolBuf pool_buf_;
};

// One strided block copy with a copy function of NdCopier::copy_fn: the
// element at index i of `extents` goes from src.data() + Σ i_d ×
// src_strides[d] to dst.data() + Σ i_d × dst_strides[d] (negative and zero
// source strides included; the caller keeps every element inside the
// buffers the spans are cut from). Nothing is copied when an extent is 0;
// 0 dims copy one element.
void copy_block(NdCopyFn copy, const Dtype& dtype, std::span<const uint8_t> src,
                std::span<const int64_t> src_strides, std::span<uint8_t> dst, std::span<const int64_t> dst_strides,
                std::span<const uint64_t> extents);

// Validates a caller's destination against the node's shape: first its ndim
// ("out buffer has {} strides but array has {} dimensions"), then that it is
// writable ("out buffer must be a writable destination, not a read-only
// view"), both InvalidArgument. Null `out` passes. Extents, strides, length
// and alignment are the caller's guarantee and are not checked.
Status check_out_buf(const StridedBuf* out, std::span<const uint64_t> shape);

// Where a node writes the elements it produces. Given `out`: a WritableView
// of out's bytes and strides (nothing allocated, the rest not consulted).
// Otherwise a Pooled buffer of itemsize × Π extents bytes (itemsize for 0
// dims) from `pool`, row-major over the dims permuted by `order` (outermost
// first; a permutation of the region's dims).
StridedBuf materialize_out_buf(StridedBuf* out, BufferPool& pool, std::span<const uint64_t> extents,
                               uint16_t itemsize, uint16_t alignment, std::span<const uint8_t> order);

}  // namespace vek
