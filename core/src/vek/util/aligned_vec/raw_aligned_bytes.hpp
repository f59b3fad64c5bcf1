// Owned raw memory with a run-time alignment: the material of scratch
// vectors and pooled buffers. Contents are never initialised or cleared.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace vek {

// The largest size an allocation of alignment `align` may have.
constexpr uint64_t max_alloc_size(uint64_t align) { return (uint64_t{1} << 63) - align; }

// "capacity overflow": a size that cannot be represented reached an allocation.
[[noreturn]] void capacity_overflow();

class RawAlignedBytes {
 public:
  // Empty: nothing allocated, capacity 0.
  explicit RawAlignedBytes(uint64_t align) : ptr_(dangling(align)), align_(align) {}

  // Exactly `len` bytes at `align`; nothing is allocated for len 0.
  // Panics with "capacity overflow" above max_alloc_size(align); an
  // allocation failure throws std::bad_alloc.
  static RawAlignedBytes allocate(uint64_t len, uint64_t align);

  RawAlignedBytes(RawAlignedBytes&& other) noexcept
      : ptr_(other.ptr_), capacity_(std::exchange(other.capacity_, 0)), align_(other.align_) {
    other.ptr_ = dangling(other.align_);
  }
  RawAlignedBytes& operator=(RawAlignedBytes&& other) noexcept {
    if (this != &other) {
      release();
      ptr_ = std::exchange(other.ptr_, dangling(other.align_));
      capacity_ = std::exchange(other.capacity_, 0);
      align_ = other.align_;
    }
    return *this;
  }
  RawAlignedBytes(const RawAlignedBytes&) = delete;
  RawAlignedBytes& operator=(const RawAlignedBytes&) = delete;
  ~RawAlignedBytes() { release(); }

  // Never null: with capacity 0 it is a non-dereferenceable address aligned
  // to `align`, so zero-length memcpy and span arithmetic stay well-defined.
  uint8_t* data() { return ptr_; }
  const uint8_t* data() const { return ptr_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t align() const { return align_; }
  std::span<uint8_t> bytes() { return {ptr_, capacity_}; }
  std::span<const uint8_t> bytes() const { return {ptr_, capacity_}; }

  // Makes room for `additional` bytes beyond the `len` in use, keeping the
  // first `len` bytes. Doubles the capacity (at least 8, at least
  // len + additional) so repeated growth reallocates logarithmically often.
  // Strong guarantee: on std::bad_alloc the block is unchanged.
  void grow_amortized(uint64_t len, uint64_t additional);

 private:
  static uint8_t* dangling(uint64_t align) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(align)); }
  void release();

  uint8_t* ptr_;
  uint64_t capacity_ = 0;
  uint64_t align_;
};

}  // namespace vek
