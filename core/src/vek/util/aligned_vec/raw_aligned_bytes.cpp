#include "vek/util/aligned_vec/raw_aligned_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "vek/error.hpp"

namespace vek {

void capacity_overflow() { panic("capacity overflow"); }

namespace {

// Aligned operator new rather than posix_memalign: failure arrives as
// std::bad_alloc, which the binding reports as MemoryError.
uint8_t* alloc_bytes(uint64_t size, uint64_t align) {
  if (!std::has_single_bit(align)) [[unlikely]]
    panicf("alignment ({}) is not a power of two.", align);
  if (size > max_alloc_size(align)) [[unlikely]]
    capacity_overflow();
  return static_cast<uint8_t*>(::operator new(size, std::align_val_t{align}));
}

void free_bytes(uint8_t* ptr, uint64_t size, uint64_t align) {
  ::operator delete(ptr, size, std::align_val_t{align});
}

}  // namespace

RawAlignedBytes RawAlignedBytes::allocate(uint64_t len, uint64_t align) {
  RawAlignedBytes raw(align);
  if (len > 0) {
    raw.ptr_ = alloc_bytes(len, align);
    raw.capacity_ = len;
  }
  return raw;
}

void RawAlignedBytes::release() {
  if (capacity_ > 0) free_bytes(ptr_, capacity_, align_);
}

void RawAlignedBytes::grow_amortized(uint64_t len, uint64_t additional) {
  if (capacity_ == 0) {
    const uint64_t new_cap = std::max<uint64_t>(additional, 8);
    ptr_ = alloc_bytes(new_cap, align_);
    capacity_ = new_cap;
    return;
  }
  uint64_t required;
  if (__builtin_add_overflow(len, additional, &required)) [[unlikely]]
    capacity_overflow();
  // capacity_ <= 2^63 - align, so doubling it cannot wrap.
  const uint64_t new_cap = std::max({2 * capacity_, required, uint64_t{8}});
  uint8_t* fresh = alloc_bytes(new_cap, align_);
  // Only the bytes in use carry meaning; the rest of the old block is
  // uninitialised scratch and is not worth copying.
  std::memcpy(fresh, ptr_, std::min(len, capacity_));
  free_bytes(ptr_, capacity_, align_);
  ptr_ = fresh;
  capacity_ = new_cap;
}

}  // namespace vek
