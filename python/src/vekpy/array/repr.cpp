/*
 * Builds an array's one-line text from its cached shape, its dtype name and its storage tree. The
 * tree is walked depth first, with one counter shared by the whole walk so that at most
 * STORAGE_TEXT_NODES names are written.
 */
#include "vekpy/array/repr.hpp"

#include <array>
#include <string_view>

#include "vekpy/array/array.hpp"

namespace vek::py {

namespace {

bool is_transparent(std::string_view name) {
  return name == "Any" || name == "View" || name == "IntoDim" || name == "IntoType";
}

}  // namespace

void format_storage(const ArrayStorage& root, std::string& out, size_t& counter) {
  // Chains of handles are followed in a loop: they cost no count and may be
  // long (nested `any` reductions share the name).
  const ArrayStorage* node = &root;
  ArrayStorageInfo info = node->info();
  while (is_transparent(info.name()) && info.child_count() == 1) {
    node = &info.child(0);
    info = node->info();
  }
  out += info.name();
  ++counter;
  if (info.child_count() == 0) return;
  out += '<';
  bool first = true;
  for (const ArrayStorage* child : info.children()) {
    if (!first) out += ", ";
    first = false;
    // The cap is checked before each child, after its separator, so a wide tree ends like "A<B,
    // ...>"; the closing bracket is written here because the return skips the one at the end.
    if (counter >= STORAGE_TEXT_NODES) {
      out += "...>";
      return;
    }
    format_storage(*child, out, counter);
  }
  out += '>';
}

std::string Array::str() const {
  const AnyMeta& meta = storage_.meta();
  std::string shape;
  for (uint64_t extent : meta.shape) {
    if (!shape.empty()) shape += ' ';
    // Every extent gets a trailing comma: shape (3, 4) prints "3, 4," and a 1-d shape (5) keeps
    // the tuple form "5,".
    fmt::format_to(std::back_inserter(shape), "{},", extent);
  }
  return fmt::format("Array(shape=({}), dtype={}, storage={})", shape, meta.dtype.dtype(),
                     StorageFormatter{storage_});
}

}  // namespace vek::py
