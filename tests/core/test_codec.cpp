// Block codec: filters in list order, then one zstd frame per block. The frame
// content is checked against the filters applied one by one (their own tests
// pin their layouts), and the frame header against the stored format: content
// size present, no checksum, no dictionary.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include "alloc_counter.hpp"
#include "vek/codec/codec.hpp"
#include "vek/codec/filter/bit_shuffle.hpp"
#include "vek/codec/filter/byte_shuffle.hpp"
#include "vek/storage/read_context.hpp"

namespace test_codec {

using namespace vek;

using Bytes = std::vector<uint8_t>;
constexpr Filter BY = Filter::ByteShuffle;
constexpr Filter BI = Filter::BitShuffle;

// Item sizes without a scalar kind of that width are carried as opaque
// byte items, as struct dtypes are.
Dtype dtype_of_size(uint16_t s) {
  switch (s) {
    case 1: return Dtype::plain(ScalarKind::U8);
    case 2: return Dtype::plain(ScalarKind::U16);
    case 4: return Dtype::plain(ScalarKind::F32);
    case 8: return Dtype::plain(ScalarKind::I64);
    case 16: return Dtype::plain(ScalarKind::ComplexF64);
    default: return Dtype::scalar(ScalarKind::U8, s, *Alignment::make(1));
  }
}

// Slowly varying little-endian counters with noisy low bytes: compressible,
// but every filter changes the bytes.
Bytes sample_block(size_t items, size_t s, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(items * s);
  for (size_t i = 0; i < items; ++i)
    for (size_t b = 0; b < s; ++b)
      out[i * s + b] = b == 0 ? static_cast<uint8_t>(gen()) : static_cast<uint8_t>((i >> (4 * b)) + b);
  return out;
}

Bytes filter_chain_model(const Bytes& src, size_t s, const FilterList& filters) {
  Bytes cur = src;
  for (Filter f : filters) {
    Bytes next(cur.size());
    if (f == BY) {
      byte_shuffle_encode(cur, next, s);
    } else {
      Bytes scratch(bit_shuffle_scratch_size(cur.size(), s));
      bit_shuffle_encode(cur, next, s, scratch);
    }
    cur = std::move(next);
  }
  return cur;
}

Encoder make_encoder(const FilterList& filters, const Dtype& dtype, int32_t level = 3) {
  EncoderParams p;
  EXPECT_TRUE(p.level(level));
  EXPECT_TRUE(p.filters(filters));
  auto enc = Encoder::make(p, dtype);
  EXPECT_TRUE(enc.has_value());
  return std::move(*enc);
}

Bytes encode(Encoder& enc, const Bytes& src) {
  Bytes frame(Encoder::encode_bound(src.size()));
  auto n = enc.encode(src, frame);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
  frame.resize(n.value_or(0));
  return frame;
}

std::string zstd_error_text(ZSTD_ErrorCode code) { return ZSTD_getErrorString(code); }

const std::vector<FilterList> CHAINS = {
    {},           {BY},         {BI},         {BY, BY},         {BY, BI},         {BI, BY},
    {BI, BI, BI}, {BY, BI, BY}, {BI, BY, BY}, {BY, BI, BY, BI}, {BI, BI, BI, BI}, {BY, BY, BY, BY},
};

// Every chain and item size: the frame holds exactly the filters' output in
// list order, and decoding (through dst or the pooled buffer, by parity)
// gives the block back bit for bit.
TEST(Codec, RoundTripEveryChainAndItemSize) {
  ReadContext ctx;
  for (const FilterList& chain : CHAINS) {
    for (uint16_t s : {1, 2, 3, 4, 8, 12, 16}) {
      const Dtype dtype = dtype_of_size(s);
      Encoder enc = make_encoder(chain, dtype);
      for (size_t items : {0, 1, 7, 8, 9, 129, 1000}) {
        SCOPED_TRACE(testing::Message() << "filters " << chain.size() << " first " << (chain.empty() ? -1 : int(chain[0]))
                                        << " s=" << s << " items=" << items);
        const Bytes src = sample_block(items, s, static_cast<uint32_t>(items * 31 + s));
        const Bytes frame = encode(enc, src);

        Bytes content(src.size());
        ASSERT_EQ(ZSTD_decompress(content.data(), content.size(), frame.data(), frame.size()), src.size());
        EXPECT_EQ(content, filter_chain_model(src, s, chain));

        Bytes out(src.size(), 0xCD);
        auto got = Decoder(ctx.dctx(), ctx.pool(), dtype, chain).decode(frame, out);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, src.size());
        EXPECT_EQ(out, src);
        EXPECT_EQ(ctx.pool().on_loan(), 0u);
      }
    }
  }
}

TEST(Codec, LevelExtremesRoundTrip) {
  ReadContext ctx;
  const Dtype dtype = dtype_of_size(4);
  const Bytes src = sample_block(500, 4, 9);
  for (int32_t level : {-128, -1, 0, 1, 19, 127}) {
    Encoder enc = make_encoder({BY}, dtype, level);
    const Bytes frame = encode(enc, src);
    Bytes out(src.size());
    ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), dtype, std::vector<Filter>{BY}).decode(frame, out)) << level;
    EXPECT_EQ(out, src) << level;
  }
}

// The stored frame format: one frame, content size recorded, no checksum,
// no dictionary id (frame header descriptor bits 0-1 and 2 clear).
TEST(Codec, FrameHeaderHasContentSizeNoChecksumNoDictionary) {
  for (size_t items : {0, 1, 100, 70000}) {
    const Bytes src = sample_block(items, 2, 5);
    Encoder enc = make_encoder({BY}, dtype_of_size(2));
    const Bytes frame = encode(enc, src);
    ASSERT_GE(frame.size(), 5u);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), src.size());
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    ZSTD_frameHeader h;
    ASSERT_EQ(ZSTD_getFrameHeader(&h, frame.data(), frame.size()), 0u);
    EXPECT_EQ(h.frameType, ZSTD_frame);
    EXPECT_EQ(h.checksumFlag, 0u);
    EXPECT_EQ(h.dictID, 0u);
    const uint8_t fhd = frame[4];  // after the 4-byte magic number
    EXPECT_EQ(fhd & 0x03, 0) << "dictionary id present";
    EXPECT_EQ(fhd & 0x04, 0) << "checksum flag set";
    EXPECT_TRUE((fhd & 0xC0) != 0 || (fhd & 0x20) != 0) << "no content size field";
  }
}

TEST(Codec, EncodeErrors) {
  Encoder enc = make_encoder({BY, BI}, dtype_of_size(4));
  Bytes dst(Encoder::encode_bound(64));

  auto r = enc.encode(Bytes(10), dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "Data length is not a multiple of item size");

  const Bytes src = sample_block(16, 4, 1);
  Bytes tiny(3);
  r = enc.encode(src, tiny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
  EXPECT_EQ(r.error().message(),
            "Failed to compress data with Zstd: " + zstd_error_text(ZSTD_error_dstSize_tooSmall));

  // Still usable after a failure.
  EXPECT_FALSE(encode(enc, src).empty());
  EXPECT_EQ(Encoder::encode_bound(12345), ZSTD_compressBound(12345));
}

// An item size of 0 admits only the empty block, which passes unfiltered.
TEST(Codec, ZeroItemSize) {
  const Dtype dtype = Dtype::scalar(ScalarKind::U8, 0, *Alignment::make(1));
  Encoder enc = make_encoder({BI, BY}, dtype);
  const Bytes frame = encode(enc, {});
  ReadContext ctx;
  Bytes out;
  EXPECT_EQ(Decoder(ctx.dctx(), ctx.pool(), dtype, std::vector<Filter>{BI, BY}).decode(frame, out).value_or(99), 0u);
  Bytes dst(64);
  auto r = enc.encode(Bytes(1), dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Data length is not a multiple of item size");
}

// Frames that do not hold exactly one block of the expected size are errors:
// too large, too small (never stale buffer bytes reported as success),
// truncated, garbage. The pooled buffer always goes back.
TEST(Codec, CorruptFramesAreErrors) {
  ReadContext ctx;
  const Dtype dtype = dtype_of_size(4);
  const Bytes src = sample_block(64, 4, 3);
  for (const FilterList& chain : {FilterList{}, FilterList{BY}, FilterList{BY, BI}}) {
    Encoder enc = make_encoder(chain, dtype);
    const Bytes frame = encode(enc, src);
    auto decode = [&](std::span<const uint8_t> f, size_t dst_len) {
      Bytes out(dst_len, 0xAB);
      auto r = Decoder(ctx.dctx(), ctx.pool(), dtype, chain).decode(f, out);
      EXPECT_EQ(ctx.pool().on_loan(), 0u);
      return r;
    };
    const std::string prefix = "Failed to decompress data with Zstd: ";

    auto larger = decode(frame, src.size() - 4);
    ASSERT_FALSE(larger);
    EXPECT_EQ(larger.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(larger.error().message(), prefix + zstd_error_text(ZSTD_error_dstSize_tooSmall));

    auto smaller = decode(frame, src.size() + 4);
    ASSERT_FALSE(smaller);
    EXPECT_EQ(smaller.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(smaller.error().message(), prefix + "frame holds 256 bytes, expected 260");

    for (size_t cut = 0; cut < frame.size(); ++cut) {
      auto r = decode(std::span(frame).first(cut), src.size());
      ASSERT_FALSE(r) << cut;
      EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
      EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    }

    Bytes trailing = frame;
    trailing.push_back(0x42);
    EXPECT_FALSE(decode(trailing, src.size()));

    // Without a checksum a flipped byte may still decode; it must not crash
    // and must either fail or fill exactly the block.
    for (size_t i = 0; i < frame.size(); ++i) {
      Bytes bad = frame;
      bad[i] ^= 0x5A;
      auto r = decode(bad, src.size());
      if (r) {
        EXPECT_EQ(*r, src.size());
      }
    }
  }
  std::mt19937 gen(77);
  for (int trial = 0; trial < 200; ++trial) {
    Bytes junk(gen() % 64);
    for (auto& b : junk) b = static_cast<uint8_t>(gen());
    if (trial % 2 == 0 && junk.size() >= 4) {  // a valid magic number, garbage after it
      junk[0] = 0x28, junk[1] = 0xB5, junk[2] = 0x2F, junk[3] = 0xFD;
    }
    Bytes out(256);
    auto r = Decoder(ctx.dctx(), ctx.pool(), dtype, std::vector<Filter>{BI}).decode(junk, out);
    if (r) {
      EXPECT_EQ(*r, out.size());
    }
  }
  EXPECT_EQ(ctx.pool().on_loan(), 0u);
}

// After the first block of a size, encoding and decoding allocate nothing.
TEST(Codec, SteadyStateAllocatesNothing) {
  ReadContext ctx;
  const Dtype dtype = dtype_of_size(8);
  const FilterList chain{BI, BY, BI};
  Encoder enc = make_encoder(chain, dtype);
  const Bytes src = sample_block(4096, 8, 2);
  Bytes frame(Encoder::encode_bound(src.size()));
  Bytes out(src.size());
  auto round = [&] {
    auto n = enc.encode(src, frame);
    ASSERT_TRUE(n);
    ASSERT_TRUE(Decoder(ctx.dctx(), ctx.pool(), dtype, chain).decode(std::span(frame).first(*n), out));
  };
  round();
  {
    test::CountAllocations count;
    round();
    round();
    EXPECT_EQ(count.count(), 0u);
  }
  EXPECT_EQ(out, src);
}

}  // namespace test_codec
