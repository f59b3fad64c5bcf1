// The name a node type reports in `info`, as a template argument, so that
// one generic node type serves every operation that differs only in its
// kernel and its name (Op2<T, T, AddKernel, "Add">).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vek {

struct NodeName {
  static constexpr size_t CAPACITY = 32;

  char text[CAPACITY] = {};
  uint8_t len = 0;

  // From a string literal of fewer than CAPACITY characters (a longer one
  // does not compile).
  consteval NodeName(const char* s) {
    while (s[len] != '\0') {
      if (static_cast<size_t>(len) + 1 >= CAPACITY) throw "node name too long";
      text[len] = s[len];
      ++len;
    }
  }

  constexpr std::string_view view() const { return {text, len}; }
};

}  // namespace vek
