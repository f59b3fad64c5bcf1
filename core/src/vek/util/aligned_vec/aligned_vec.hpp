// A byte vector over RawAlignedBytes, for scratch that grows to the largest
// size seen and is then reused without allocating.
#pragma once

#include <cstdint>
#include <span>

#include "vek/util/aligned_vec/raw_aligned_bytes.hpp"

namespace vek {

class AlignedVec {
 public:
  // Empty; nothing is allocated until the first resize.
  explicit AlignedVec(uint64_t align) : raw_(align) {}

  // Makes the vector n bytes long. The bytes are NOT initialised (nor kept:
  // the old contents count as discarded); callers that need zeros clear them.
  void resize_uninit(uint64_t n) {
    len_ = 0;
    if (raw_.capacity() < n) raw_.grow_amortized(0, n);
    len_ = n;
  }

  uint8_t* data() { return raw_.data(); }
  const uint8_t* data() const { return raw_.data(); }
  uint64_t size() const { return len_; }
  uint64_t capacity() const { return raw_.capacity(); }
  uint64_t align() const { return raw_.align(); }
  std::span<uint8_t> bytes() { return {raw_.data(), len_}; }
  std::span<const uint8_t> bytes() const { return {raw_.data(), len_}; }

  RawAlignedBytes& raw() { return raw_; }
  const RawAlignedBytes& raw() const { return raw_; }

 private:
  RawAlignedBytes raw_;
  uint64_t len_ = 0;
};

}  // namespace vek
