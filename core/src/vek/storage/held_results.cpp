#include "vek/storage/held_results.hpp"

#include <algorithm>
#include <bit>

#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"

namespace vek {

namespace {

bool contains(std::span<const Range> outer, std::span<const Range> inner) {
  if (outer.size() != inner.size()) return false;
  for (size_t d = 0; d < outer.size(); ++d)
    if (inner[d].start < outer[d].start || inner[d].end > outer[d].end) return false;
  return true;
}

size_t slot_of(const ArrayStorage* node, size_t mask) {
  // Fibonacci hashing of the address; the low bits of a heap address carry
  // little.
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(node) * 0x9E3779B97F4A7C15ull) >> 20) & mask;
}

}  // namespace

HeldResults::Scope::Scope(HeldResults& held, const ArrayStorageAny& root, std::span<const Range> region) {
  if (held.active_ || !root.meta().holds_reduction || region_is_empty(region)) return;
  held.plan(root.storage(), region);
  held_ = &held;
}

HeldResults::Scope::~Scope() {
  if (held_ != nullptr) held_->clear();
}

const HeldResults::Entry* HeldResults::find(const ArrayStorage* node) const {
  if (slots_.empty()) {
    const auto it = std::ranges::find(keys_, node);
    return it == keys_.end() ? nullptr : &entries_[static_cast<size_t>(it - keys_.begin())];
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = slot_of(node, mask);; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) return nullptr;
    if (keys_[s - 1] == node) return &entries_[s - 1];
  }
}

uint32_t HeldResults::insert(const ArrayStorage* node, bool& added) {
  added = false;
  if (const Entry* e = find(node)) return static_cast<uint32_t>(e - entries_.data());
  // Small trees are searched in a row; past that, by a table at most half
  // full, so every probe ends at a free slot.
  if (keys_.size() >= LINEAR_SEARCH_MAX && 2 * (keys_.size() + 1) > slots_.size()) {
    const size_t size = std::bit_ceil(4 * (keys_.size() + 1));
    slots_.assign(size, 0);
    for (size_t k = 0; k < keys_.size(); ++k) {
      size_t i = slot_of(keys_[k], size - 1);
      while (slots_[i] != 0) i = (i + 1) & (size - 1);
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }
  keys_.push_back(node);
  entries_.push_back(Entry{node, {}, false, false, false, 0});
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    size_t i = slot_of(node, mask);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(keys_.size());
  }
  added = true;
  return static_cast<uint32_t>(keys_.size() - 1);
}

void HeldResults::push_frame(uint32_t entry) {
  const auto begin = static_cast<uint32_t>(kids_.size());
  const ArrayStorage& node = *entries_[entry].node;
  const Region whole = full_region(node.shape());
  // A node without elements is never asked for any: its subtree stays out
  // of the plan.
  if (!region_is_empty(whole)) {
    node.child_regions(whole, [&](const ArrayStorage& child, std::span<const Range>) {
      if (child.holds_reduction()) kids_.push_back(&child);
    });
  }
  frames_.push_back(Frame{entry, begin, begin, static_cast<uint32_t>(kids_.size())});
}

void HeldResults::plan(const ArrayStorage& root, std::span<const Range> region) {
  // A plan cut short by a panic left its entries behind.
  clear();
  frames_.clear();
  kids_.clear();
  postorder_.clear();

  // The nodes that hold a reduction, children after every parent in reverse
  // postorder. The walk keeps its own stack: trees can be far deeper than
  // the thread's.
  bool added = false;
  push_frame(insert(&root, added));
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    if (top.next < top.end) {
      const ArrayStorage* child = kids_[top.next++];
      const uint32_t e = insert(child, added);
      if (added) push_frame(e);
      continue;
    }
    postorder_.push_back(top.entry);
    kids_.resize(top.begin);
    frames_.pop_back();
  }

  // Each node's region is complete once all its parents are mapped.
  Entry& first = entries_[0];
  first.region = Region::from(region);
  first.planned = true;
  for (auto it = postorder_.rbegin(); it != postorder_.rend(); ++it) {
    const Entry& e = entries_[*it];
    if (!e.planned) continue;
    e.node->child_regions(e.region, [&](const ArrayStorage& child, std::span<const Range> asked) {
      if (region_is_empty(asked)) return;
      Entry* c = find(&child);
      if (c == nullptr) return;
      VEK_ASSERT(asked.size() == child.ndim());
      if (!c->planned) {
        c->region = Region::from(asked);
        c->planned = true;
        return;
      }
      for (size_t d = 0; d < asked.size(); ++d) {
        c->region[d].start = std::min(c->region[d].start, asked[d].start);
        c->region[d].end = std::max(c->region[d].end, asked[d].end);
      }
    });
  }
  postorder_.clear();
  // The root's requests are the read's own tiles, each wanted once.
  first.declined = true;
  active_ = true;
}

void HeldResults::clear() {
  results_.clear();  // held buffers go back to the pool
  entries_.clear();
  keys_.clear();
  // A table grown for a huge tree is not kept for every later read.
  if (slots_.size() > 4096) slots_ = {};
  slots_.clear();
  held_bytes_ = 0;
  active_ = false;
}

std::optional<Region> HeldResults::planned_region(const ArrayStorage& node) const {
  if (!active_) return std::nullopt;
  const Entry* e = find(&node);
  if (e == nullptr || !e->planned || e->declined) return std::nullopt;
  return e->region;
}

Result<std::optional<StridedBuf>> HeldResults::serve(const ArrayStorage& node, std::span<const Range> region,
                                                     StridedBuf* out, const Dtype& dtype, ComputeFn compute) {
  if (!active_) return std::nullopt;
  Entry* e = find(&node);
  // A node computing its region reads it through this same call.
  if (e == nullptr || !e->planned || e->declined || e->computing || region_is_empty(region) ||
      !contains(e->region, region))
    return std::nullopt;
  if (e->result == 0) {
    uint64_t bytes = dtype.itemsize();
    for (const Range& r : e->region)
      if (__builtin_mul_overflow(bytes, r.len(), &bytes)) bytes = UINT64_MAX;
    if (bytes > BUDGET - held_bytes_) {
      e->declined = true;
      return std::nullopt;
    }
    // Entries never move while a read is planned: `e` outlives the nested
    // reads of the computation.
    e->computing = true;
    Result<StridedBuf> result = compute(e->region);
    e->computing = false;
    if (!result) return std::unexpected<Error>(std::move(result).error());
    held_bytes_ += bytes;
    results_.push_back(std::move(*result));
    e->result = static_cast<uint32_t>(results_.size());
  }

  const StridedBuf::Data held = results_[e->result - 1].data();
  uint64_t offset = 0;
  for (size_t d = 0; d < region.size(); ++d)
    offset += (region[d].start - e->region[d].start) * static_cast<uint64_t>(held.strides[d]);
  VEK_ASSERT(offset <= held.bytes.size());
  const std::span<const uint8_t> bytes = held.bytes.subspan(offset);
  if (out == nullptr) return StridedBuf::read_only(bytes, held.strides);
  const DimDyn extents = region_extents(region);
  out->copy_from(bytes, held.strides, extents, dtype);
  return out->writable_view();
}

}  // namespace vek
