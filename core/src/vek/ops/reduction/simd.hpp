// A small portable vector layer over GCC's generic vector types, for the
// leaves whose lane logic the compiler does not find on its own (compare,
// then select by mask).
//
// A Vec<T> holds VECTOR_BYTES / sizeof(T) lanes of T; lane-wise +, -, *,
// comparisons (giving lane masks of all ones or zeros, as signed integers of
// T's width) and mask ? a : b map onto the target's instructions: AVX2 here,
// NEON on arm64 (where the level is 128-bit), SSE2 on a plain x86-64 build.
// Results never depend on the width: the leaves that use it select by a
// total order, so lanes may be grouped any way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vek::simd {

#if defined(__ARM_NEON)
inline constexpr size_t VECTOR_BYTES = 16;  // the NEON level
#elif defined(__AVX2__)
inline constexpr size_t VECTOR_BYTES = 32;
#else
inline constexpr size_t VECTOR_BYTES = 16;
#endif

template <typename T>
inline constexpr size_t LANES = VECTOR_BYTES / sizeof(T);

// Through a member typedef: an attribute on an alias template would be
// dropped where the alias is used as a template argument.
template <typename T>
struct VecOf {
  typedef T type __attribute__((vector_size(VECTOR_BYTES)));
};
// Lane types are never deduced from a Vec: callers name T.
template <typename T>
using Vec = typename VecOf<T>::type;

// The signed integer type of T's width: the lane type of a comparison.
template <typename T>
using MaskLane = std::conditional_t<
    sizeof(T) == 1, int8_t,
    std::conditional_t<sizeof(T) == 2, int16_t, std::conditional_t<sizeof(T) == 4, int32_t, int64_t>>>;
template <typename T>
using Mask = Vec<MaskLane<T>>;

// LANES<T> consecutive elements at any address.
template <typename T>
inline Vec<T> load(const uint8_t* p) {
  Vec<T> v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <typename T>
inline Vec<T> splat(T x) {
  return Vec<T>{} + x;
}

// The same bits as another lane type of the same width.
template <typename To, typename V>
inline Vec<To> bits_as(V v) {
  static_assert(sizeof(V) == sizeof(Vec<To>));
  return (Vec<To>)v;  // a vector cast: the same bits
}

// a where a > b, else b (b also when either is NaN): one instruction on
// x86 (maxps, minps); `b where !(a < b)` for min_second.
template <typename T>
inline Vec<T> max_second(Vec<T> a, Vec<T> b) {
#if defined(__AVX__)
  if constexpr (VECTOR_BYTES == 32 && std::is_same_v<T, float>) return __builtin_ia32_maxps256(a, b);
  if constexpr (VECTOR_BYTES == 32 && std::is_same_v<T, double>) return __builtin_ia32_maxpd256(a, b);
#endif
  return a > b ? a : b;
}
template <typename T>
inline Vec<T> min_second(Vec<T> a, Vec<T> b) {
#if defined(__AVX__)
  if constexpr (VECTOR_BYTES == 32 && std::is_same_v<T, float>) return __builtin_ia32_minps256(a, b);
  if constexpr (VECTOR_BYTES == 32 && std::is_same_v<T, double>) return __builtin_ia32_minpd256(a, b);
#endif
  return a < b ? a : b;
}

// Whether any lane of a mask is set.
template <typename M>
inline bool any(M m) {
  uint64_t words[sizeof(M) / 8];
  std::memcpy(words, &m, sizeof(M));
  uint64_t acc = 0;
  for (uint64_t w : words) acc |= w;
  return acc != 0;
}

// Lanes where a or b is NaN: one compare on x86.
template <typename T>
inline Mask<T> unordered(Vec<T> a, Vec<T> b) {
#if defined(__AVX__)
  if constexpr (VECTOR_BYTES == 32 && std::is_same_v<T, float>) return (Mask<T>)__builtin_ia32_cmpps256(a, b, 3);
  if constexpr (VECTOR_BYTES == 32 && std::is_same_v<T, double>) return (Mask<T>)__builtin_ia32_cmppd256(a, b, 3);
#endif
  return (a != a) | (b != b);
}

// Lane i of `a` where mask lane i is set, else lane i of `b`.
template <typename T>
inline Vec<T> select(Mask<T> m, Vec<T> a, Vec<T> b) {
  return m ? a : b;
}

}  // namespace vek::simd
