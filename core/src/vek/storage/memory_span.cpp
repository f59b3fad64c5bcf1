#include "vek/storage/memory_span.hpp"

#include <unordered_set>
#include <vector>

#include "vek/storage/core_trait.hpp"
#include "vek/storage/plain.hpp"

namespace vek {

namespace {

// The bytes from element zero to the end of the last element. Plain strides
// are non-negative, so element zero is the lowest address.
ByteSpan plain_span(const Plain& plain) {
  const auto shape = plain.shape();
  const auto strides = plain.strides();
  uint64_t last = 0;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 0) return {};
    last += (shape[d] - 1) * strides[d];
  }
  const auto begin = reinterpret_cast<uintptr_t>(plain.data());
  return {begin, begin + last + plain.dtype().dtype().itemsize()};
}

}  // namespace

bool tree_views_memory_in(const ArrayStorage& root, ByteSpan span) {
  if (span.empty()) return false;
  std::vector<const ArrayStorage*> pending{&root};
  // Trees are DAGs (`a + a`): without this a chain of such nodes would be
  // walked an exponential number of times.
  std::unordered_set<const ArrayStorage*> seen;
  while (!pending.empty()) {
    const ArrayStorage* node = pending.back();
    pending.pop_back();
    if (!seen.insert(node).second) continue;
    if (const auto* plain = dynamic_cast<const Plain*>(node)) {
      if (plain_span(*plain).intersects(span)) return true;
      continue;
    }
    const ArrayStorageInfo info = node->info();
    for (const ArrayStorage* child : info.children()) pending.push_back(child);
  }
  return false;
}

}  // namespace vek
