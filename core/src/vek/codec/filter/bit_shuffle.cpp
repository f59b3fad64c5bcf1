#include "vek/codec/filter/bit_shuffle.hpp"

#include <bit>
#include <cstring>

#include "vek/codec/filter/byte_shuffle.hpp"
#include "vek/error.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vek {

// Words are read from and written to memory as raw bytes, and the movemask
// bit order is the memory order of the items, only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

namespace {

struct BulkShape {
  size_t n_items8;  // items in the bulk, a multiple of 8
  size_t row_len;   // L = n_items8 / 8
  size_t bulk_len;  // m = n_items8 * item_size
};

BulkShape bulk_shape(size_t len, size_t item_size) {
  const size_t n_items8 = len / item_size / 8 * 8;
  return {n_items8, n_items8 / 8, n_items8 * item_size};
}

void check_filter_args(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size,
                       std::span<uint8_t> scratch) {
  if (src.size() != dst.size()) [[unlikely]]
    panicf("assertion `left == right` failed: filter source and destination lengths differ\n  left: {}\n right: {}",
           src.size(), dst.size());
  VEK_ASSERT(item_size == 0 ? src.empty() : src.size() % item_size == 0);
  VEK_ASSERT(src.empty() || src.data() + src.size() <= dst.data() || dst.data() + dst.size() <= src.data());
  VEK_ASSERT(scratch.size() >= bit_shuffle_scratch_size(src.size(), item_size));
}

#if defined(__SSE2__)
inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store128(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

// transpose_bits_8x8 on each 64-bit lane.
inline __m128i transpose_bits_8x8_x2(__m128i x) {
  __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)), _mm_set1_epi64x(0x00AA00AA00AA00AALL));
  x = _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 7));
  t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)), _mm_set1_epi64x(0x0000CCCC0000CCCCLL));
  x = _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 14));
  t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)), _mm_set1_epi64x(0x00000000F0F0F0F0LL));
  x = _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 28));
  return x;
}
#endif

#if defined(__AVX2__)
inline __m256i transpose_bits_8x8_x4(__m256i x) {
  __m256i t =
      _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 7)), _mm256_set1_epi64x(0x00AA00AA00AA00AALL));
  x = _mm256_xor_si256(_mm256_xor_si256(x, t), _mm256_slli_epi64(t, 7));
  t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 14)), _mm256_set1_epi64x(0x0000CCCC0000CCCCLL));
  x = _mm256_xor_si256(_mm256_xor_si256(x, t), _mm256_slli_epi64(t, 14));
  t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 28)), _mm256_set1_epi64x(0x00000000F0F0F0F0LL));
  x = _mm256_xor_si256(_mm256_xor_si256(x, t), _mm256_slli_epi64(t, 28));
  return x;
}
#endif

// One byte plane (byte b of 8 * L items) into its 8 bit rows of L bytes, row k
// at rows + k * L. The vector loops read bit k of 16 or 32 items at once as the
// sign bits of their bytes (movemask), doubling the bytes to bring up the next
// bit; movemask bit p is item p, exactly the row's bit order.
void plane_to_bit_rows(const uint8_t* plane, uint8_t* rows, size_t row_len) {
  size_t j = 0;
#if defined(__AVX2__)
  for (; j + 4 <= row_len; j += 4) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + 8 * j));
    for (size_t k = 8; k-- > 0;) {
      const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(x));
      std::memcpy(rows + k * row_len + j, &bits, 4);
      x = _mm256_add_epi8(x, x);
    }
  }
#endif
#if defined(__SSE2__)
  for (; j + 2 <= row_len; j += 2) {
    __m128i x = load128(plane + 8 * j);
    for (size_t k = 8; k-- > 0;) {
      const uint16_t bits = static_cast<uint16_t>(_mm_movemask_epi8(x));
      std::memcpy(rows + k * row_len + j, &bits, 2);
      x = _mm_add_epi8(x, x);
    }
  }
#endif
  for (; j < row_len; ++j) {
    uint64_t x;
    std::memcpy(&x, plane + 8 * j, 8);
    x = transpose_bits_8x8(x);
    for (size_t k = 0; k < 8; ++k) rows[k * row_len + j] = static_cast<uint8_t>(x >> (8 * k));
  }
}

// The inverse: 8 bit rows of L bytes back into one byte plane of 8 * L items.
// The vector loop gathers 8 groups at once with an 8 x 8 byte transpose, so
// that word g holds byte j + g of rows 0..7, then transposes the bits of each
// word.
void bit_rows_to_plane(const uint8_t* rows, uint8_t* plane, size_t row_len) {
  size_t j = 0;
#if defined(__SSE2__)
  for (; j + 8 <= row_len; j += 8) {
    __m128i r[8];
    for (size_t k = 0; k < 8; ++k) r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows + k * row_len + j));
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]);
    const __m128i a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]);
    const __m128i a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1);  // groups 0..3, rows 0..3
    const __m128i b1 = _mm_unpackhi_epi16(a0, a1);  // groups 4..7, rows 0..3
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3);  // groups 0..3, rows 4..7
    const __m128i b3 = _mm_unpackhi_epi16(a2, a3);  // groups 4..7, rows 4..7
    const __m128i w01 = _mm_unpacklo_epi32(b0, b2);
    const __m128i w23 = _mm_unpackhi_epi32(b0, b2);
    const __m128i w45 = _mm_unpacklo_epi32(b1, b3);
    const __m128i w67 = _mm_unpackhi_epi32(b1, b3);
    uint8_t* out = plane + 8 * j;
#if defined(__AVX2__)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), transpose_bits_8x8_x4(_mm256_set_m128i(w23, w01)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), transpose_bits_8x8_x4(_mm256_set_m128i(w67, w45)));
#else
    store128(out, transpose_bits_8x8_x2(w01));
    store128(out + 16, transpose_bits_8x8_x2(w23));
    store128(out + 32, transpose_bits_8x8_x2(w45));
    store128(out + 48, transpose_bits_8x8_x2(w67));
#endif
  }
#endif
  for (; j < row_len; ++j) {
    uint64_t x = 0;
    for (size_t k = 0; k < 8; ++k) x |= uint64_t{rows[k * row_len + j]} << (8 * k);
    x = transpose_bits_8x8(x);
    std::memcpy(plane + 8 * j, &x, 8);
  }
}

}  // namespace

size_t bit_shuffle_scratch_size(size_t len, size_t item_size) {
  if (item_size < 2) return 0;
  return bulk_shape(len, item_size).bulk_len;
}

// The bulk is byte-shuffled into planes of N8 bytes; plane b then becomes rows
// 8b..8b+7, which occupy the same byte range [b * N8, (b + 1) * N8) of the
// output. So the bytes come out as the byte shuffle followed by the 8 x 8 bit
// transpose of every 8-item group, with the rows of bit k of byte b placed at
// 8b + k.
void bit_shuffle_encode(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size,
                        std::span<uint8_t> scratch) {
  check_filter_args(src, dst, item_size, scratch);
  if (src.empty()) return;
  const BulkShape shape = bulk_shape(src.size(), item_size);
  const size_t n8 = shape.n_items8;
  if (n8 > 0) {
    const uint8_t* planes = src.data();
    if (item_size > 1) {
      byte_shuffle_encode(src.first(shape.bulk_len), scratch.first(shape.bulk_len), item_size);
      planes = scratch.data();
    }
    for (size_t b = 0; b < item_size; ++b) plane_to_bit_rows(planes + b * n8, dst.data() + b * n8, shape.row_len);
  }
  std::memcpy(dst.data() + shape.bulk_len, src.data() + shape.bulk_len, src.size() - shape.bulk_len);
}

void bit_shuffle_decode(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t item_size,
                        std::span<uint8_t> scratch) {
  check_filter_args(src, dst, item_size, scratch);
  if (src.empty()) return;
  const BulkShape shape = bulk_shape(src.size(), item_size);
  const size_t n8 = shape.n_items8;
  if (n8 > 0) {
    uint8_t* planes = item_size > 1 ? scratch.data() : dst.data();
    for (size_t b = 0; b < item_size; ++b) bit_rows_to_plane(src.data() + b * n8, planes + b * n8, shape.row_len);
    if (item_size > 1) byte_shuffle_decode(scratch.first(shape.bulk_len), dst.first(shape.bulk_len), item_size);
  }
  std::memcpy(dst.data() + shape.bulk_len, src.data() + shape.bulk_len, src.size() - shape.bulk_len);
}

}  // namespace vek
