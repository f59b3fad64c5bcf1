// A pool of aligned scratch buffers, so that a read loop in steady state
// allocates nothing: each pass gets back the buffers it released on the pass
// before, last released first.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vek/util/aligned_vec/raw_aligned_bytes.hpp"

namespace vek {

class BufferPool;

// A buffer on loan from a BufferPool: at least as long as asked for, aligned
// to at least the asked alignment, contents uninitialised. Destroying it
// returns it to its pool, which must still be alive (pools never move).
class PoolBuf {
 public:
  // Empty: owns nothing, belongs to no pool (also the moved-from state).
  PoolBuf() : raw_(1) {}
  PoolBuf(PoolBuf&& other) noexcept : raw_(std::move(other.raw_)), pool_(std::exchange(other.pool_, nullptr)) {}
  PoolBuf& operator=(PoolBuf&& other) noexcept {
    if (this != &other) {
      give_back();
      raw_ = std::move(other.raw_);
      pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
  }
  PoolBuf(const PoolBuf&) = delete;
  PoolBuf& operator=(const PoolBuf&) = delete;
  ~PoolBuf() { give_back(); }

  // All `capacity()` bytes are usable; callers use the prefix they asked for.
  uint8_t* data() { return raw_.data(); }
  const uint8_t* data() const { return raw_.data(); }
  uint64_t capacity() const { return raw_.capacity(); }
  uint64_t align() const { return raw_.align(); }
  std::span<uint8_t> bytes() { return raw_.bytes(); }
  std::span<const uint8_t> bytes() const { return raw_.bytes(); }
  BufferPool* pool() const { return pool_; }

 private:
  friend class BufferPool;
  PoolBuf(RawAlignedBytes raw, BufferPool* pool) : raw_(std::move(raw)), pool_(pool) {}
  void give_back() noexcept;

  RawAlignedBytes raw_;
  BufferPool* pool_ = nullptr;
};

// Used by one thread at a time. Not movable: loaned buffers refer to it by
// address. Destroying a pool while any of its buffers is on loan is a broken
// invariant and terminates the process.
class BufferPool {
 public:
  // Every alignment up to this one is served from one shared list at
  // exactly this alignment, so buffers move freely between element types.
  static constexpr uint64_t SMALL_ALIGN = 128;
  static constexpr uint64_t MAX_ALIGN = 32768;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // A buffer of capacity >= len aligned to max(align, 128). Reuses the most
  // recently released buffer of that alignment if it is long enough;
  // otherwise frees that one and allocates exactly len bytes.
  // align must be a power of two <= 32768 (a panic otherwise); len above
  // 2^63 - 128 (or - align) panics with "capacity overflow"; allocation
  // failure throws std::bad_alloc.
  PoolBuf get(uint64_t len, uint64_t align);

  // Buffers currently held (not on loan) for the list serving `align`, in
  // release order; for inspection.
  std::span<const RawAlignedBytes> held(uint64_t align) const;
  // Alignments above 128 that have a list of their own, ascending.
  std::vector<uint64_t> large_alignments() const;
  uint64_t on_loan() const;

 private:
  friend class PoolBuf;

  // Every buffer on loan from a list keeps a free slot reserved in it, so
  // that giving a buffer back never allocates (and cannot throw from a
  // destructor).
  struct FreeList {
    std::vector<RawAlignedBytes> bufs;
    uint64_t on_loan = 0;
  };
  struct LargeEntry {
    uint64_t align;
    FreeList list;
  };

  // The list serving `align` and the alignment it serves; creates the list
  // of a new large alignment in its sorted place.
  std::pair<FreeList*, uint64_t> get_pool(uint64_t align);
  FreeList* find_list(uint64_t align);
  const FreeList* find_list(uint64_t align) const;
  void put_back(RawAlignedBytes raw) noexcept;

  FreeList small_;
  std::vector<LargeEntry> large_;
};

}  // namespace vek
