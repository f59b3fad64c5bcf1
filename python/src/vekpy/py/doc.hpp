// Docstrings assembled at compile time from shared pieces.
//
//   constexpr char TYPE_PROMOTION[] = "**Type promotion**: ...";
//   constexpr auto ADD_DOC = doc_concat("add(a, b)\n--\n\n...", TYPE_PROMOTION, "...");
//
// The result is a static character array like any literal, so the text
// signature at its start is still read at compile time (py/signature.hpp)
// and the docstring costs nothing at run time.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace vek::py {

// N characters and a terminating NUL.
template <size_t N>
struct DocText {
  char chars[N + 1]{};

  constexpr std::string_view view() const { return {chars, N}; }
  constexpr const char* c_str() const { return chars; }
};

namespace doc_detail {

template <typename T>
struct TextLength;
template <size_t N>
struct TextLength<char[N]> : std::integral_constant<size_t, N - 1> {};
template <size_t N>
struct TextLength<DocText<N>> : std::integral_constant<size_t, N> {};

template <typename T>
inline constexpr size_t text_length = TextLength<std::remove_cvref_t<T>>::value;

template <size_t N>
constexpr std::string_view as_view(const char (&s)[N]) {
  return {s, N - 1};
}
template <size_t N>
constexpr std::string_view as_view(const DocText<N>& s) {
  return s.view();
}

}  // namespace doc_detail

// The pieces (string literals, constant character arrays or DocTexts) one
// after another.
template <typename... Parts>
consteval auto doc_concat(const Parts&... parts) {
  DocText<(doc_detail::text_length<Parts> + ... + 0)> out;
  size_t at = 0;
  for (std::string_view part : {doc_detail::as_view(parts)...})
    for (char c : part) out.chars[at++] = c;
  return out;
}

// The docstring of an Array member that forwards to a module function:
// its text signature, one sentence and the reference to the function,
// "sig\n--\n\nSentence. See [`vek.fn()`][vek.fn]."
template <size_t S, size_t T, size_t F>
consteval auto forward_doc(const char (&signature)[S], const char (&sentence)[T], const char (&function)[F]) {
  return doc_concat(signature, "\n--\n\n", sentence, " See [`vek.", function, "()`][vek.", function, "].");
}

// The same for a property, which has no text signature.
template <size_t T, size_t F>
consteval auto forward_property_doc(const char (&sentence)[T], const char (&function)[F]) {
  return doc_concat(sentence, " See [`vek.", function, "()`][vek.", function, "].");
}

// The text of a docstring given as a character array or a DocText.
template <size_t N>
constexpr std::string_view doc_view(const char (&s)[N]) {
  return {s, N - 1};
}
template <size_t N>
constexpr std::string_view doc_view(const DocText<N>& s) {
  return s.view();
}
template <size_t N>
constexpr const char* doc_c_str(const char (&s)[N]) {
  return s;
}
template <size_t N>
constexpr const char* doc_c_str(const DocText<N>& s) {
  return s.c_str();
}

}  // namespace vek::py
