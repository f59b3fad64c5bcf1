// What every reduction kernel shares: element and state access through
// memcpy (tile buffers and destinations need not be aligned for the type),
// the canonical NaNs, the binary16 order on bit patterns, the vector level
// the block sizes are derived from, and the record a one-cell fold hands
// its pairwise fold.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vek/element_type.hpp"

namespace vek::reduce {

// Loads and stores at any address; the compiler turns them into plain
// (unaligned) loads and stores.
template <typename T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void store(uint8_t* p, const T& v) {
  std::memcpy(p, &v, sizeof(T));
}

// The type a kernel reads an element as: a bool is read as its byte, so a
// byte other than 0 and 1 is a value, never undefined behaviour.
template <Element T>
using Raw = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

// Sign clear, quiet bit set, rest of the payload zero: written as bits,
// never produced by hardware (x86's default NaN has the sign set).
inline constexpr uint16_t F16_QNAN = 0x7E00;
inline constexpr float F32_QNAN = std::bit_cast<float>(uint32_t{0x7FC00000});
inline constexpr double F64_QNAN = std::bit_cast<double>(uint64_t{0x7FF8000000000000});

template <typename F>
inline constexpr F canonical_nan() {
  if constexpr (std::is_same_v<F, float>) return F32_QNAN;
  else if constexpr (std::is_same_v<F, double>) return F64_QNAN;
  else return f16::from_bits(F16_QNAN);
}

// binary16 on its bit patterns: NaN when the magnitude exceeds infinity's;
// otherwise key() orders values as IEEE does, with -0 equal to +0.
inline bool f16_is_nan(uint16_t h) { return (h & 0x7FFFu) > 0x7C00u; }
inline int32_t f16_key(uint16_t h) {
  const int32_t mag = h & 0x7FFF;
  return (h & 0x8000u) ? -mag : mag;
}

// The vector level the block sizes are stated for: 128-bit vectors (the
// NEON level, the only one). The leaves keep their lane positions in plain
// arrays of that geometry; the compiler maps them onto the target's vector
// registers (NEON on arm64, SSE/AVX2 here), and the positions, not the
// registers, define every result.
struct Neon {
  static constexpr size_t VECTOR_BYTES = 16;
  // A contiguous block fills eight accumulator vectors.
  template <typename Lane>
  static constexpr size_t contiguous_block = 8 * VECTOR_BYTES / sizeof(Lane);
};
using SimdLevel = Neon;

// A strided block always holds 16 elements.
inline constexpr size_t STRIDED_BLOCK = 16;

// Ranges of splitting folds longer than this are halved.
inline constexpr size_t PAIRWISE_LEAF_MAX = 2048;

// The run a one-cell fold hands its pairwise fold.
struct PairwiseContext {
  const uint8_t* input;
  size_t input_bytes;
  ptrdiff_t input_stride;
  ptrdiff_t counter_stride;
  uint64_t counter;
};

// Element j of a run (contiguous: at the element size).
template <typename E, bool CONTIGUOUS>
inline const uint8_t* element_at(const uint8_t* base, ptrdiff_t stride, size_t j) {
  const ptrdiff_t step = CONTIGUOUS ? static_cast<ptrdiff_t>(sizeof(E)) : stride;
  return base + static_cast<ptrdiff_t>(j) * step;
}

}  // namespace vek::reduce
