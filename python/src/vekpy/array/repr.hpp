// The one-line text of an array, "Array(shape=(3, 4,), dtype=f32,
// storage=Add<Compact, Scalar>)", made from cached metadata and node names
// alone: nothing is read and no lock is taken.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "vek/storage/core_trait.hpp"

namespace vek::py {

// At most this many node names are written; later children show as "...".
inline constexpr size_t STORAGE_TEXT_NODES = 8;

// Appends the tree below `node`, depth first, to `out`. `counter` counts the
// names written so far across the whole walk. Handles ("Any", "View",
// "IntoDim", "IntoType") with exactly one child print as that child.
void format_storage(const ArrayStorage& node, std::string& out, size_t& counter);

// Displays the tree below `root` with a fresh counter.
struct StorageFormatter {
  const ArrayStorage& root;
};

}  // namespace vek::py

template <>
struct fmt::formatter<vek::py::StorageFormatter> : fmt::formatter<std::string_view> {
  auto format(const vek::py::StorageFormatter& f, format_context& ctx) const {
    std::string text;
    size_t counter = 0;
    vek::py::format_storage(f.root, text, counter);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
