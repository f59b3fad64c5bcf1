#include "vek/codec/filter/byte_shuffle.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vek/error.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vek {
namespace {

void check_filter_args(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size) {
  if (src.size() != dst.size()) [[unlikely]]
    panicf("assertion `left == right` failed: filter source and destination lengths differ\n  left: {}\n right: {}",
           src.size(), dst.size());
  VEK_ASSERT(item_size == 0 ? src.empty() : src.size() % item_size == 0);
  VEK_ASSERT(src.empty() || src.data() + src.size() <= dst.data() || dst.data() + dst.size() <= src.data());
}

// ---- Scalar loops: any item size, and the tails of the vector loops ----

// Items are taken in tiles so that the source bytes of one tile stay in L1
// while each plane receives its byte of every item of the tile.
constexpr size_t GENERIC_TILE_ITEMS = 64;

void encode_impl_generic(const uint8_t* src, uint8_t* dst, size_t n_items, size_t s) {
  for (size_t i0 = 0; i0 < n_items; i0 += GENERIC_TILE_ITEMS) {
    const size_t i1 = std::min(n_items, i0 + GENERIC_TILE_ITEMS);
    for (size_t k = 0; k < s; ++k) {
      uint8_t* plane = dst + k * n_items;
      for (size_t i = i0; i < i1; ++i) plane[i] = src[i * s + k];
    }
  }
}

void decode_impl_generic(const uint8_t* src, uint8_t* dst, size_t n_items, size_t s) {
  for (size_t i0 = 0; i0 < n_items; i0 += GENERIC_TILE_ITEMS) {
    const size_t i1 = std::min(n_items, i0 + GENERIC_TILE_ITEMS);
    for (size_t k = 0; k < s; ++k) {
      const uint8_t* plane = src + k * n_items;
      for (size_t i = i0; i < i1; ++i) dst[i * s + k] = plane[i];
    }
  }
}

// Items [first, n_items) with the item size fixed at compile time.
template <size_t S>
void encode_items_scalar(const uint8_t* src, uint8_t* dst, size_t n_items, size_t first) {
  for (size_t i = first; i < n_items; ++i)
    for (size_t k = 0; k < S; ++k) dst[k * n_items + i] = src[i * S + k];
}

template <size_t S>
void decode_items_scalar(const uint8_t* src, uint8_t* dst, size_t n_items, size_t first) {
  for (size_t i = first; i < n_items; ++i)
    for (size_t k = 0; k < S; ++k) dst[i * S + k] = src[k * n_items + i];
}

// ---- Vector loops for item sizes 2, 4, 8 and 16 ----
//
// One step moves a tile of 16 items (32 with AVX2) held in S registers. Number
// the tile's bytes by an address of 4 + log2(S) bits: in memory order that is
// (item, byte-in-item); in plane order it is (byte-in-item, item). A round
// that interleaves register v with register v + S/2 (unpacklo into 2v,
// unpackhi into 2v + 1) rotates that address left by one bit. Four rounds
// therefore turn memory order into plane order (encode) and log2(S) rounds
// turn plane order back into memory order (decode). AVX2 unpacks stay inside
// 128-bit lanes, so the lane bit stands outside the rotation: each lane holds
// its own 16 items, loaded and stored as 16-byte halves where needed.

#if defined(__SSE2__)

struct Vec128 {
  using Reg = __m128i;
  static constexpr size_t ITEMS = 16;
  static Reg lo(Reg a, Reg b) { return _mm_unpacklo_epi8(a, b); }
  static Reg hi(Reg a, Reg b) { return _mm_unpackhi_epi8(a, b); }
};

#if defined(__AVX2__)
struct Vec256 {
  using Reg = __m256i;
  static constexpr size_t ITEMS = 32;
  static Reg lo(Reg a, Reg b) { return _mm256_unpacklo_epi8(a, b); }
  static Reg hi(Reg a, Reg b) { return _mm256_unpackhi_epi8(a, b); }
};
#endif

template <typename V, size_t S, size_t Rounds>
inline void interleave_rounds(typename V::Reg (&r)[S]) {
#pragma GCC unroll 4
  for (size_t round = 0; round < Rounds; ++round) {
    typename V::Reg t[S];
#pragma GCC unroll 8
    for (size_t v = 0; v < S / 2; ++v) {
      t[2 * v] = V::lo(r[v], r[v + S / 2]);
      t[2 * v + 1] = V::hi(r[v], r[v + S / 2]);
    }
#pragma GCC unroll 16
    for (size_t v = 0; v < S; ++v) r[v] = t[v];
  }
}

inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store128(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

// 16 items from `in`; plane k of them goes to out + k * plane_stride.
template <size_t S>
inline void encode_step128(const uint8_t* in, uint8_t* out, size_t plane_stride) {
  __m128i r[S];
#pragma GCC unroll 16
  for (size_t v = 0; v < S; ++v) r[v] = load128(in + 16 * v);
  interleave_rounds<Vec128, S, 4>(r);
#pragma GCC unroll 16
  for (size_t k = 0; k < S; ++k) store128(out + k * plane_stride, r[k]);
}

template <size_t S>
inline void decode_step128(const uint8_t* src, uint8_t* dst, size_t n_items, size_t i) {
  __m128i r[S];
#pragma GCC unroll 16
  for (size_t k = 0; k < S; ++k) r[k] = load128(src + k * n_items + i);
  interleave_rounds<Vec128, S, std::countr_zero(S)>(r);
  uint8_t* out = dst + i * S;
#pragma GCC unroll 16
  for (size_t v = 0; v < S; ++v) store128(out + 16 * v, r[v]);
}

#if defined(__AVX2__)
// 32 items from `in`, the low lanes carrying the first 16, the high lanes the
// next 16; plane k of them goes to out + k * plane_stride.
template <size_t S>
inline void encode_step256(const uint8_t* in, uint8_t* out, size_t plane_stride) {
  __m256i r[S];
#pragma GCC unroll 16
  for (size_t v = 0; v < S; ++v)
    r[v] = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(in + 16 * v)), load128(in + 16 * (S + v)), 1);
  interleave_rounds<Vec256, S, 4>(r);
#pragma GCC unroll 16
  for (size_t k = 0; k < S; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k * plane_stride), r[k]);
}

template <size_t S>
inline void decode_step256(const uint8_t* src, uint8_t* dst, size_t n_items, size_t i) {
  __m256i r[S];
#pragma GCC unroll 16
  for (size_t k = 0; k < S; ++k)
    r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k * n_items + i));
  interleave_rounds<Vec256, S, std::countr_zero(S)>(r);
  uint8_t* out = dst + i * S;
#pragma GCC unroll 16
  for (size_t v = 0; v < S; ++v) {
    store128(out + 16 * v, _mm256_castsi256_si128(r[v]));
    store128(out + 16 * (S + v), _mm256_extracti128_si256(r[v], 1));
  }
}
#endif  // __AVX2__

#endif  // __SSE2__

template <size_t S>
void encode_impl(const uint8_t* src, uint8_t* dst, size_t n_items) {
  static_assert(S == 2 || S == 4 || S == 8 || S == 16);
  size_t i = 0;
#if defined(__SSE2__)
  if constexpr (S == 16) {
    // Sixteen planes a power-of-two distance apart share one L1 set, so
    // 16-byte stores into them keep evicting each other's lines. Staging 64
    // items in a tile lets every plane take a whole line at once.
    alignas(64) uint8_t tile[S * 64];
    for (; i + 64 <= n_items; i += 64) {
#if defined(__AVX2__)
      for (size_t t = 0; t < 64; t += 32) encode_step256<S>(src + (i + t) * S, tile + t, 64);
#else
      for (size_t t = 0; t < 64; t += 16) encode_step128<S>(src + (i + t) * S, tile + t, 64);
#endif
      for (size_t k = 0; k < S; ++k) std::memcpy(dst + k * n_items + i, tile + 64 * k, 64);
    }
  }
#endif
#if defined(__AVX2__)
  for (; i + 32 <= n_items; i += 32) encode_step256<S>(src + i * S, dst + i, n_items);
#endif
#if defined(__SSE2__)
  for (; i + 16 <= n_items; i += 16) encode_step128<S>(src + i * S, dst + i, n_items);
#endif
  encode_items_scalar<S>(src, dst, n_items, i);
}

template <size_t S>
void decode_impl(const uint8_t* src, uint8_t* dst, size_t n_items) {
  static_assert(S == 2 || S == 4 || S == 8 || S == 16);
  size_t i = 0;
#if defined(__AVX2__)
  for (; i + 32 <= n_items; i += 32) decode_step256<S>(src, dst, n_items, i);
#endif
#if defined(__SSE2__)
  for (; i + 16 <= n_items; i += 16) decode_step128<S>(src, dst, n_items, i);
#endif
  decode_items_scalar<S>(src, dst, n_items, i);
}

}  // namespace

void byte_shuffle_encode(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size) {
  check_filter_args(src, dst, item_size);
  if (src.empty()) return;
  const size_t n_items = src.size() / item_size;
  switch (item_size) {
    case 1: std::memcpy(dst.data(), src.data(), src.size()); break;
    case 2: encode_impl<2>(src.data(), dst.data(), n_items); break;
    case 4: encode_impl<4>(src.data(), dst.data(), n_items); break;
    case 8: encode_impl<8>(src.data(), dst.data(), n_items); break;
    case 16: encode_impl<16>(src.data(), dst.data(), n_items); break;
    default: encode_impl_generic(src.data(), dst.data(), n_items, item_size); break;
  }
}

void byte_shuffle_decode(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size) {
  check_filter_args(src, dst, item_size);
  if (src.empty()) return;
  const size_t n_items = src.size() / item_size;
  switch (item_size) {
    case 1: std::memcpy(dst.data(), src.data(), src.size()); break;
    case 2: decode_impl<2>(src.data(), dst.data(), n_items); break;
    case 4: decode_impl<4>(src.data(), dst.data(), n_items); break;
    case 8: decode_impl<8>(src.data(), dst.data(), n_items); break;
    case 16: decode_impl<16>(src.data(), dst.data(), n_items); break;
    default: decode_impl_generic(src.data(), dst.data(), n_items, item_size); break;
  }
}

}  // namespace vek
