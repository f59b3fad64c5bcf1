// Results held for the length of one read.
//
// A reduction inside an element-wise expression (`a - a.mean(dim=0)`) is
// asked for its part of every tile the read cuts, and computing each part on
// its own folds the reduction's whole input again for every tile. A
// top-level read (to_ndarray_impl, compaction) of a tree that holds a
// reduction is therefore planned first: one walk down the tree records, for
// every node above a reduction, the bounding region of everything the read
// will ask of it (ArrayStorage::child_regions), the asks of all parents of a
// shared node merged before its own children are mapped. A reduction node
// then computes its planned region once, on its first request, into a buffer
// from the read's pool, and serves that request and every later one inside
// the region from it: its values are those of reading the planned region of
// the node on its own. The root is read as it always is.
//
// The held results live in the reader's ReadContext (threads reading one tree
// each plan and hold their own) and go back to the pool when the read's
// Scope ends, on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/buf.hpp"
#include "vek/util/fn_ref.hpp"

namespace vek {

class ArrayStorage;
class ArrayStorageAny;

class HeldResults {
 public:
  // Bytes of results one read holds at most. A result that would take the
  // read's total past it is not held: that node computes every request on
  // its own, as outside a planned read.
  static constexpr uint64_t BUDGET = uint64_t{256} << 20;

  // Computes the planned region of a node into a buffer of the read's pool.
  using ComputeFn = FnRef<Result<StridedBuf>(std::span<const Range>)>;

  // A planned read: plans a read of `region` of `root` when the tree holds a
  // reduction and no read is planned yet on this context (a read nested in
  // another is part of it), and drops every held result when it ends.
  class Scope {
   public:
    Scope(HeldResults& held, const ArrayStorageAny& root, std::span<const Range> region);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HeldResults* held_ = nullptr;  // set when this scope planned the read
  };

  HeldResults() = default;
  HeldResults(const HeldResults&) = delete;
  HeldResults& operator=(const HeldResults&) = delete;

  // The read of `region` of `node` (a node of `dtype` elements) from its held
  // result: the planned region is computed with `compute` on the first such
  // request. Nothing (the caller reads on its own) outside a planned read,
  // for a node the plan did not reach or declined, and for a region that is
  // empty or reaches outside the plan. With `out`, the elements are copied
  // into it and its writable view returned; otherwise a read-only view of the
  // held buffer, valid until the read ends. Errors: those of `compute`.
  Result<std::optional<StridedBuf>> serve(const ArrayStorage& node, std::span<const Range> region, StridedBuf* out,
                                          const Dtype& dtype, ComputeFn compute);

  // The planned region of `node` in the current read (for tests): nothing
  // outside a planned read or for a node it did not reach.
  std::optional<Region> planned_region(const ArrayStorage& node) const;
  // Bytes held by the current read.
  uint64_t held_bytes() const { return held_bytes_; }

 private:
  struct Entry {
    const ArrayStorage* node;
    Region region;      // the bounding region of the read's asks
    bool planned;       // some parent asks for elements
    bool declined;      // computes every request on its own (the root; past the budget)
    bool computing;     // its region is being computed
    uint32_t result;    // 1 + its index in results_ once computed, else 0
  };
  // One node of the walk down the tree, its children not yet entered being
  // kids_[next, end).
  struct Frame {
    uint32_t entry;
    uint32_t begin;
    uint32_t next;
    uint32_t end;
  };

  void plan(const ArrayStorage& root, std::span<const Range> region);
  void clear();
  // The index of `node`'s entry, added when new (`added` then set).
  uint32_t insert(const ArrayStorage* node, bool& added);
  const Entry* find(const ArrayStorage* node) const;
  Entry* find(const ArrayStorage* node) {
    return const_cast<Entry*>(static_cast<const HeldResults*>(this)->find(node));
  }
  void push_frame(uint32_t entry);

  // Trees of up to this many planned nodes are searched in a row.
  static constexpr size_t LINEAR_SEARCH_MAX = 32;

  std::vector<Entry> entries_;
  std::vector<const ArrayStorage*> keys_;  // entries_[k].node, packed
  std::vector<StridedBuf> results_;       // the held regions' elements
  // Past LINEAR_SEARCH_MAX nodes, open addressing by node address: entry
  // index + 1, 0 for a free slot. Empty below.
  std::vector<uint32_t> slots_;
  uint64_t held_bytes_ = 0;
  bool active_ = false;
  // Scratch of the walk, kept between reads.
  std::vector<const ArrayStorage*> kids_;
  std::vector<Frame> frames_;
  std::vector<uint32_t> postorder_;
};

}  // namespace vek
