// Parameter lists of Python-visible callables, read at compile time from the
// text signature that starts each docstring ("name(a, b=None, *, c=False)",
// a line "--", an empty line). The docstring is the only source, so what
// `inspect.signature` shows and what the argument parser accepts agree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vek::py {

inline constexpr size_t MAX_PARAMS = 8;

struct Param {
  std::string_view name;
  bool has_default = false;
  // The default is None, so an explicit None counts as omitted.
  bool default_none = false;
};

struct Signature {
  std::string_view owner;  // the class of a method; empty for module functions
  std::string_view name;
  std::array<Param, MAX_PARAMS> params{};
  uint8_t count = 0;
  uint8_t positional_only = 0;      // parameters before "/"
  uint8_t positional = 0;           // parameters before "*", positional-only included
  uint8_t required_positional = 0;  // positional parameters without a default (they come first)
};

// Reached only during constant evaluation of a malformed signature, where a
// call to a non-constexpr function stops the compilation with `what`.
void bad_text_signature(const char* what);

namespace detail {

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace detail

// `owner` is the class name for methods, whose signature starts with "$self".
constexpr Signature parse_signature(std::string_view doc, std::string_view owner = {}) {
  Signature sig;
  sig.owner = owner;
  const size_t open = doc.find('(');
  const size_t close = doc.find(")\n--\n\n");
  if (open == 0 || open == std::string_view::npos || close == std::string_view::npos || close < open)
    bad_text_signature("docstring must start with \"name(params)\\n--\\n\\n\"");
  sig.name = doc.substr(0, open);
  const std::string_view list = doc.substr(open + 1, close - open - 1);

  bool keyword_only = false;
  bool seen_default = false;
  bool first = true;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      const char c = list[i];
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (c != ',' || depth != 0) continue;
    }
    const std::string_view item = detail::trim(list.substr(start, i - start));
    start = i + 1;
    const bool is_first = first;
    first = false;
    if (item.empty()) {
      if (i == list.size() && is_first) break;  // "name()"
      bad_text_signature("empty parameter");
    }
    if (item.starts_with('$')) {
      if (!is_first || owner.empty()) bad_text_signature("\"$self\" is only valid first, in a method");
      continue;
    }
    if (item == "/") {
      if (keyword_only || sig.positional_only != 0) bad_text_signature("misplaced \"/\"");
      sig.positional_only = sig.count;
      continue;
    }
    if (item == "*") {
      if (keyword_only) bad_text_signature("second \"*\"");
      keyword_only = true;
      sig.positional = sig.count;
      continue;
    }
    if (sig.count == MAX_PARAMS) bad_text_signature("too many parameters");
    Param p;
    const size_t eq = item.find('=');
    p.name = detail::trim(item.substr(0, eq));
    if (eq != std::string_view::npos) {
      p.has_default = true;
      p.default_none = detail::trim(item.substr(eq + 1)) == "None";
    }
    if (!keyword_only) {
      if (p.has_default)
        seen_default = true;
      else if (seen_default)
        bad_text_signature("parameter without default follows one with a default");
      else
        ++sig.required_positional;
    }
    sig.params[sig.count++] = p;
  }
  if (depth != 0) bad_text_signature("unbalanced brackets");
  if (!keyword_only) sig.positional = sig.count;
  return sig;
}

}  // namespace vek::py
