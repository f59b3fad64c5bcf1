// Byte- and bit-shuffle filters: their bytes are stored in files, so forward
// output is checked against direct, obviously-correct references of the
// layout, over item sizes and lengths that cross every vector-loop boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "vek/codec/filter/bit_shuffle.hpp"
#include "vek/codec/filter/byte_shuffle.hpp"
#include "vek/error.hpp"
#include "test_support.hpp"

namespace test_filters {

using namespace vek;
using vek::test::random_bytes;

using Bytes = std::vector<uint8_t>;

// The (N, s) byte matrix transposed, as NumPy's x.reshape(N, s).T gives it.
Bytes byte_shuffle_reference(const Bytes& x, size_t s) {
  const size_t n = x.size() / s;
  Bytes out(x.size());
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < s; ++k) out[k * n + i] = x[i * s + k];
  return out;
}

// Bit (8b + k) * N8 + e of the bulk is bit k of byte b of item e; the last
// N mod 8 items follow unchanged.
Bytes bit_shuffle_reference(const Bytes& x, size_t s) {
  const size_t n8 = x.size() / s / 8 * 8;
  Bytes out(x.size(), 0);
  for (size_t e = 0; e < n8; ++e)
    for (size_t b = 0; b < s; ++b)
      for (size_t k = 0; k < 8; ++k) {
        const unsigned bit = (x[e * s + b] >> k) & 1u;
        const size_t q = (8 * b + k) * n8 + e;
        out[q / 8] |= static_cast<uint8_t>(bit << (q % 8));
      }
  for (size_t p = n8 * s; p < x.size(); ++p) out[p] = x[p];
  return out;
}

// The filters run on caller buffers at any address; an odd offset makes every
// access unaligned so a typed misaligned access would trip the sanitizer.
struct OffsetBuf {
  Bytes storage;
  size_t offset;
  OffsetBuf(size_t len, size_t offset) : storage(len + offset, 0xEE), offset(offset) {}
  std::span<uint8_t> span() { return {storage.data() + offset, storage.size() - offset}; }
  Bytes bytes() const { return Bytes(storage.begin() + static_cast<std::ptrdiff_t>(offset), storage.end()); }
};

Bytes byte_encode(const Bytes& x, size_t s) {
  Bytes out(x.size());
  byte_shuffle_encode(x, out, s);
  return out;
}
Bytes bit_encode(const Bytes& x, size_t s) {
  Bytes out(x.size());
  Bytes scratch(bit_shuffle_scratch_size(x.size(), s));
  bit_shuffle_encode(x, out, s, scratch);
  return out;
}

// ---- Both filters against the references, and round trips ----

class ShuffleFilters : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(ShuffleFilters, MatchReferenceAndRoundTrip) {
  const auto [s, n_items] = GetParam();
  const size_t len = s * n_items;
  const Bytes x = random_bytes(len, static_cast<uint32_t>(s * 7919 + n_items));
  OffsetBuf in(len, 1);
  std::copy(x.begin(), x.end(), in.span().begin());

  {
    OffsetBuf enc(len, 3), dec(len, 5);
    byte_shuffle_encode(in.span(), enc.span(), s);
    ASSERT_EQ(enc.bytes(), byte_shuffle_reference(x, s));
    byte_shuffle_decode(enc.span(), dec.span(), s);
    ASSERT_EQ(dec.bytes(), x);
  }
  {
    OffsetBuf enc(len, 3), dec(len, 5);
    OffsetBuf scratch(bit_shuffle_scratch_size(len, s), 7);
    bit_shuffle_encode(in.span(), enc.span(), s, scratch.span());
    ASSERT_EQ(enc.bytes(), bit_shuffle_reference(x, s));
    bit_shuffle_decode(enc.span(), dec.span(), s, scratch.span());
    ASSERT_EQ(dec.bytes(), x);
  }
}

// Item sizes: every size up to 17 (the vectorised 2/4/8/16 and their
// neighbours), and larger struct-like sizes. Counts: around the 16- and
// 32-item vector steps, the 8-item groups of the bit shuffle and its 64-item
// gather, with and without tails.
INSTANTIATE_TEST_SUITE_P(
    SizesAndCounts, ShuffleFilters,
    ::testing::Combine(::testing::Values<size_t>(1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 24, 32, 64, 100),
                       ::testing::Values<size_t>(0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                                                 255, 257, 520, 1003)),
    [](const auto& info) {
      return "s" + std::to_string(std::get<0>(info.param)) + "_n" + std::to_string(std::get<1>(info.param));
    });

// ---- Known vectors ----

TEST(ByteShuffle, KnownLayouts) {
  Bytes x16(16);
  for (size_t i = 0; i < 16; ++i) x16[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(byte_encode(x16, 2), (Bytes{0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x01, 0x03, 0x05, 0x07, 0x09,
                                        0x0B, 0x0D, 0x0F}));
  EXPECT_EQ(byte_encode({0xa0, 0xa1, 0xa2, 0xb0, 0xb1, 0xb2}, 3), (Bytes{0xa0, 0xb0, 0xa1, 0xb1, 0xa2, 0xb2}));
  EXPECT_EQ(byte_encode(x16, 1), x16);
  // Plane 0 of little-endian 32-bit integers holds their low bytes.
  EXPECT_EQ(byte_encode({0x01, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x40}, 4),
            (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x80, 0x40}));
}

TEST(ByteShuffle, EmptyBlockWithAnyItemSize) {
  Bytes empty;
  for (size_t s : {0, 1, 2, 3, 16}) {
    byte_shuffle_encode(empty, empty, s);
    byte_shuffle_decode(empty, empty, s);
  }
}

TEST(BitShuffle, KnownLayouts) {
  // Row k of a 1-byte item block is bit k of items 0..7.
  EXPECT_EQ(bit_encode({0x01, 0, 0, 0, 0, 0, 0, 0x80}, 1), (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(bit_encode(Bytes(8, 0xFF), 1), Bytes(8, 0xFF));
  EXPECT_EQ(bit_encode(Bytes(8, 0x00), 1), Bytes(8, 0x00));

  // Item size 2, only item 3 has bit 0 of byte 1 set: row 8 is 0x08.
  Bytes x(16, 0);
  x[3 * 2 + 1] = 0x01;
  Bytes expected(16, 0);
  expected[8] = 0x08;
  EXPECT_EQ(bit_encode(x, 2), expected);

  // Item 0 = 0x03 and item 9 = 0x80 of 16 bytes: rows are 2 bytes long, so
  // bit 0 and bit 1 of item 0 land at bytes 0 and 2, bit 7 of item 9 at byte
  // 7 * 2 + 1, bit 1.
  Bytes y(16, 0);
  y[0] = 0x03;
  y[9] = 0x80;
  Bytes y_expected(16, 0);
  y_expected[0] = 0x01;
  y_expected[2] = 0x01;
  y_expected[15] = 0x02;
  EXPECT_EQ(bit_encode(y, 1), y_expected);
}

TEST(BitShuffle, FewerThanEightItemsAreCopied) {
  for (size_t s : {1, 3, 4, 16}) {
    const Bytes x = random_bytes(7 * s, 11);
    EXPECT_EQ(bit_shuffle_scratch_size(x.size(), s), 0u);
    EXPECT_EQ(bit_encode(x, s), x);
  }
}

TEST(BitShuffle, TailOfNineteenFourByteItems) {
  const Bytes x = random_bytes(19 * 4, 5);
  EXPECT_EQ(bit_shuffle_scratch_size(x.size(), 4), 64u);
  const Bytes enc = bit_encode(x, 4);
  EXPECT_EQ(Bytes(enc.begin() + 64, enc.end()), Bytes(x.begin() + 64, x.end()));
  EXPECT_EQ(enc, bit_shuffle_reference(x, 4));
}

TEST(BitShuffle, TransposeBits) {
  // Bit j of byte i moves to bit i of byte j.
  for (unsigned i = 0; i < 8; ++i)
    for (unsigned j = 0; j < 8; ++j)
      EXPECT_EQ(transpose_bits_8x8(uint64_t{1} << (8 * i + j)), uint64_t{1} << (8 * j + i)) << i << "," << j;
  EXPECT_EQ(transpose_bits_8x8(transpose_bits_8x8(0x0123456789ABCDEFULL)), 0x0123456789ABCDEFULL);
}

// ---- Broken invariants panic ----

TEST(ShuffleFilterInvariants, Panic) {
  Bytes a(12), b(12), short_dst(8), scratch(64);
  EXPECT_THROW(byte_shuffle_encode(a, short_dst, 4), Panic);
  EXPECT_THROW(byte_shuffle_decode(a, b, 5), Panic);
  EXPECT_THROW(byte_shuffle_encode(a, b, 0), Panic);
  EXPECT_THROW(byte_shuffle_encode(std::span(a).first(8), std::span(a).subspan(4, 8), 4), Panic);  // overlap
  EXPECT_THROW(bit_shuffle_decode(a, short_dst, 4, scratch), Panic);
  EXPECT_THROW(bit_shuffle_encode(a, b, 5, scratch), Panic);
  // 16 items of 2 bytes need 32 bytes of scratch.
  Bytes c(32), d(32), small(31);
  EXPECT_THROW(bit_shuffle_encode(c, d, 2, small), Panic);
  try {
    bit_shuffle_encode(a, short_dst, 4, scratch);
    ADD_FAILURE();
  } catch (const Panic& e) {
    EXPECT_NE(std::string(e.what()).find("left: 12"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("right: 8"), std::string::npos) << e.what();
  }
}

}  // namespace test_filters
