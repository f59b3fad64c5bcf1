// Narrowing comparison masks to bool bytes.
//
// A vectorised comparison yields one lane per element as wide as its
// operands, all bits set for true. Converting each result to a bool byte
// element by element compiles to a mask and an unsigned pack per halving
// step; the loops that produce bools instead keep the lanes as 0 or -1 and
// narrow a block of them here, with signed saturating packs (which keep 0
// and -1 as they are) and one mask at the end. The bytes written are the
// bools' own, 0 or 1.
//
// The packs are GCC's x86 builtins, so that this header, included by every
// element-wise kernel family, does not pull in <immintrin.h>. Other targets
// narrow element by element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vek {

namespace bool_lanes_detail {
typedef int V8I32 __attribute__((vector_size(32)));
typedef short V16I16 __attribute__((vector_size(32)));
typedef char V32I8 __attribute__((vector_size(32)));
typedef long long V4I64 __attribute__((vector_size(32)));
typedef int V4I32 __attribute__((vector_size(16)));
typedef short V8I16 __attribute__((vector_size(16)));
typedef char V16I8 __attribute__((vector_size(16)));
}  // namespace bool_lanes_detail

// Lanes of the mask type for results computed on operands of `WIDTH` bytes
// (4 or 8): as wide as the comparisons' own masks.
template <size_t WIDTH>
using BoolLane = std::conditional_t<WIDTH == 4, int32_t, int64_t>;

// Stores 32 lanes, each 0 or -1, as 32 bools.
[[gnu::always_inline]] inline void store_bool_lanes(const int32_t* lanes, uint8_t* dst) {
  using namespace bool_lanes_detail;
#if defined(__AVX2__)
  V8I32 m[4];
  std::memcpy(m, lanes, sizeof(m));
  // Per 128-bit half: words of m0, m1, then bytes of m0, m1, m2, m3, four
  // elements each; the dword permute puts the groups back in order.
  const V16I16 a = __builtin_ia32_packssdw256(m[0], m[1]);
  const V16I16 b = __builtin_ia32_packssdw256(m[2], m[3]);
  const V8I32 p = reinterpret_cast<V8I32>(__builtin_ia32_packsswb256(a, b));
  const V32I8 r = reinterpret_cast<V32I8>(__builtin_shufflevector(p, p, 0, 4, 1, 5, 2, 6, 3, 7)) & 1;
  std::memcpy(dst, &r, sizeof(r));
#elif defined(__SSE2__)
  V4I32 m[8];
  std::memcpy(m, lanes, sizeof(m));
  for (int k = 0; k < 2; ++k) {
    const V8I16 a = __builtin_ia32_packssdw128(m[4 * k], m[4 * k + 1]);
    const V8I16 b = __builtin_ia32_packssdw128(m[4 * k + 2], m[4 * k + 3]);
    const V16I8 r = __builtin_ia32_packsswb128(a, b) & 1;
    std::memcpy(dst + 16 * k, &r, sizeof(r));
  }
#else
  for (int j = 0; j < 32; ++j) dst[j] = static_cast<uint8_t>(lanes[j] & 1);
#endif
}

// The same for lanes of 64 bits. A lane of 0 or -1 reads as two equal
// 32-bit halves, so the packs that narrow 32-bit lanes leave every result
// twice, as a 16-bit 0 or -1 that one more pack narrows again.
[[gnu::always_inline]] inline void store_bool_lanes(const int64_t* lanes, uint8_t* dst) {
  using namespace bool_lanes_detail;
#if defined(__AVX2__)
  V8I32 m[8];
  std::memcpy(m, lanes, sizeof(m));
  V16I16 w[4];
  for (int k = 0; k < 4; ++k) w[k] = __builtin_ia32_packssdw256(m[2 * k], m[2 * k + 1]);
  const V16I16 b0 = reinterpret_cast<V16I16>(__builtin_ia32_packsswb256(w[0], w[1]));
  const V16I16 b1 = reinterpret_cast<V16I16>(__builtin_ia32_packsswb256(w[2], w[3]));
  // Per 128-bit half, pairs of results: (0, 1) (4, 5) (8, 9) ... (28, 29),
  // then (2, 3) (6, 7) ... (30, 31). The quadword permute brings the pairs
  // of 0..15 into the low half (16..31 into the high one), and a byte
  // shuffle within each half puts them in order.
  const V4I64 p = reinterpret_cast<V4I64>(__builtin_ia32_packsswb256(b0, b1));
  const V32I8 q = reinterpret_cast<V32I8>(__builtin_shufflevector(p, p, 0, 2, 1, 3));
  const V32I8 r = __builtin_shufflevector(q, q, 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 16, 17, 24, 25,
                                          18, 19, 26, 27, 20, 21, 28, 29, 22, 23, 30, 31) &
                  1;
  std::memcpy(dst, &r, sizeof(r));
#elif defined(__SSE2__)
  V4I32 m[16];
  std::memcpy(m, lanes, sizeof(m));
  for (int k = 0; k < 2; ++k) {
    // Bytes of 0, 0, 1, 1, ..., 7, 7 twice over, then every second one.
    const V8I16 w0 = __builtin_ia32_packssdw128(m[8 * k], m[8 * k + 1]);
    const V8I16 w1 = __builtin_ia32_packssdw128(m[8 * k + 2], m[8 * k + 3]);
    const V8I16 w2 = __builtin_ia32_packssdw128(m[8 * k + 4], m[8 * k + 5]);
    const V8I16 w3 = __builtin_ia32_packssdw128(m[8 * k + 6], m[8 * k + 7]);
    const V8I16 b0 = reinterpret_cast<V8I16>(__builtin_ia32_packsswb128(w0, w1));
    const V8I16 b1 = reinterpret_cast<V8I16>(__builtin_ia32_packsswb128(w2, w3));
    const V16I8 r = __builtin_ia32_packsswb128(b0, b1) & 1;
    std::memcpy(dst + 16 * k, &r, sizeof(r));
  }
#else
  for (int j = 0; j < 32; ++j) dst[j] = static_cast<uint8_t>(lanes[j] & 1);
#endif
}

}  // namespace vek
