// A node's name and its children, for printing storage trees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vek {

class ArrayStorage;

// Borrows the node and its children: it must not outlive them. Up to two
// children are held inline, so describing a node of one or two inputs
// allocates nothing.
class ArrayStorageInfo {
 public:
  // `name` is static text.
  explicit ArrayStorageInfo(std::string_view name) : name_(name) {}
  ArrayStorageInfo(std::string_view name, const ArrayStorage& child) : name_(name), inline_{&child}, inline_len_(1) {}
  ArrayStorageInfo(std::string_view name, const ArrayStorage& a, const ArrayStorage& b)
      : name_(name), inline_{&a, &b}, inline_len_(2) {}
  // Any number of children; a list of at most two moves inline and the
  // vector is freed.
  ArrayStorageInfo(std::string_view name, std::vector<const ArrayStorage*> children);

  std::string_view name() const { return name_; }
  std::span<const ArrayStorage* const> children() const {
    if (!heap_.empty()) return heap_;
    return {inline_.data(), inline_len_};
  }
  size_t child_count() const { return children().size(); }
  const ArrayStorage& child(size_t i) const { return *children()[i]; }
  // True when the children are held in a heap array (more than two).
  bool children_on_heap() const { return !heap_.empty(); }

 private:
  std::string_view name_;
  std::array<const ArrayStorage*, 2> inline_{};
  uint8_t inline_len_ = 0;
  std::vector<const ArrayStorage*> heap_;
};

}  // namespace vek
