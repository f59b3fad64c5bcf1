// Block table: the 24-byte location entries (a stored format), the in-memory
// builder, and read_block, which must check every entry against the data it
// points into, since entries can come from a file.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "vek/codec/codec.hpp"
#include "vek/storage/block.hpp"
#include "vek/storage/read_context.hpp"

namespace test_block_table {

using namespace vek;

using Bytes = std::vector<uint8_t>;

DecoderCodecConfig f32_config(FilterList filters = {Filter::ByteShuffle}) {
  return {Dtype::plain(ScalarKind::F32), filters};
}

// Block b of `block_size` f32 items: b * 1000 + i.
Bytes block_values(uint64_t b, uint32_t block_size) {
  Bytes out(block_size * 4);
  for (uint32_t i = 0; i < block_size; ++i) {
    const float v = static_cast<float>(b * 1000 + i);
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

Bytes encode_block(uint64_t b, uint32_t block_size, const DecoderCodecConfig& config) {
  EncoderParams params;
  EXPECT_TRUE(params.filters(config.filters));
  Encoder enc = *Encoder::make(params, config.dtype);
  const Bytes src = block_values(b, block_size);
  Bytes frame(Encoder::encode_bound(src.size()));
  frame.resize(*enc.encode(src, frame));
  return frame;
}

// A table of `nblocks` blocks, written in `order`.
OwnedBlockTable build_table(uint64_t nblocks, uint32_t block_size, const std::vector<uint64_t>& order,
                            const DecoderCodecConfig& config = f32_config()) {
  OwnedBlockTableBuilder builder = OwnedBlockTableBuilder::start(nblocks, block_size, config);
  for (uint64_t b : order) EXPECT_TRUE(builder.write_compressed_block(b, encode_block(b, block_size, config)));
  EXPECT_TRUE(builder.finalize());
  return *std::move(builder).into_table();
}

template <typename Blocks>
Status read(const BlockTable<Blocks>& table, ReadContext& r, uint64_t index, Bytes& out) {
  return table.read_block(index, out, r);
}

template <typename Blocks>
void expect_blocks_decode(const BlockTable<Blocks>& table, ReadContext& r) {
  for (uint64_t b = 0; b < table.nblocks(); ++b) {
    Bytes out(table.block_size() * 4);
    const Status s = read(table, r, b, out);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(out, block_values(b, table.block_size())) << b;
  }
}

TEST(BlockTable, EntryByteLayoutIsPinned) {
  const BlockLocation2 e{{0x0807060504030201ull, 0x1817161514131211ull}, {0x24232221u, 0x34333231u}};
  uint8_t bytes[24];
  std::memcpy(bytes, &e, sizeof e);
  const uint8_t expected[24] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // slot 0 offset
                                0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // slot 1 offset
                                0x21, 0x22, 0x23, 0x24,                          // slot 0 length
                                0x31, 0x32, 0x33, 0x34};                         // slot 1 length
  EXPECT_EQ(0, std::memcmp(bytes, expected, 24));
  EXPECT_EQ(block_entry_count(0), 0u);
  EXPECT_EQ(block_entry_count(1), 1u);
  EXPECT_EQ(block_entry_count(5), 3u);
  EXPECT_EQ(block_entry_count(UINT64_MAX), uint64_t{1} << 63);
}

TEST(BlockTable, MakeChecksBlockSizeAndCounts) {
  auto zero = OwnedBlockTable::make({}, 5, 0, f32_config());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(zero.error().message(), "block_size must be > 0");

  auto t = OwnedBlockTable::make({{}, std::vector<BlockLocation2>(3)}, 5, 6, f32_config());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nitems(), 30u);
  EXPECT_EQ(t->nblocks(), 5u);
  EXPECT_EQ(t->block_size(), 6u);
  EXPECT_EQ(t->dtype(), Dtype::plain(ScalarKind::F32));

  auto overflow = OwnedBlockTable::make({}, uint64_t{1} << 40, 1u << 24, f32_config());
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), ErrorKind::InvalidArgument);
}

// Five blocks: three entries, block 4 in entry 2 slot 0, slot 1 unused.
// Frames lie in arrival order; entries name each block's frame.
TEST(BlockTable, BuilderRecordsFramesInArrivalOrder) {
  ReadContext r;
  const OwnedBlockTable five = build_table(5, 16, {0, 1, 2, 3, 4});
  ASSERT_EQ(five.entries().size(), 3u);
  EXPECT_EQ(five.entries()[2].offsets[1], 0u);
  EXPECT_EQ(five.entries()[2].lengths[1], 0u);
  EXPECT_GT(five.entries()[2].offsets[0], 0u);
  EXPECT_EQ(five.entries()[2].offsets[0] + five.entries()[2].lengths[0], five.data().size());
  expect_blocks_decode(five, r);

  const OwnedBlockTable shuffled = build_table(4, 16, {3, 0, 2, 1});
  const auto& e = shuffled.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].offsets[1], 0u);            // block 3 came first
  EXPECT_EQ(e[0].offsets[0], e[1].lengths[1]);  // block 0 right after it
  EXPECT_EQ(e[1].offsets[0], e[0].offsets[0] + e[0].lengths[0]);
  EXPECT_EQ(e[0].offsets[1], e[1].offsets[0] + e[1].lengths[0]);
  expect_blocks_decode(shuffled, r);

  // A 0-d array: one block of one item.
  const OwnedBlockTable scalar = build_table(1, 1, {0});
  ASSERT_EQ(scalar.entries().size(), 1u);
  EXPECT_EQ(scalar.entries()[0].lengths[1], 0u);
  expect_blocks_decode(scalar, r);

  // No blocks at all.
  const OwnedBlockTable empty = build_table(0, 4, {});
  EXPECT_TRUE(empty.entries().empty());
  EXPECT_EQ(empty.nitems(), 0u);
}

TEST(BlockTable, BuilderRewriteAndBadIndex) {
  ReadContext r;
  const DecoderCodecConfig config = f32_config();
  OwnedBlockTableBuilder builder = OwnedBlockTableBuilder::start(3, 8, config);
  const Bytes wrong = encode_block(9, 8, config);
  ASSERT_TRUE(builder.write_compressed_block(1, wrong));
  ASSERT_TRUE(builder.write_compressed_block(1, encode_block(1, 8, config)));
  EXPECT_EQ(builder.entries()[0].offsets[1], wrong.size());
  // Slot 1 of the last entry is past the block count: not a block.
  EXPECT_THROW((void)builder.write_compressed_block(3, wrong), Panic);
  EXPECT_THROW((void)builder.write_compressed_block(UINT64_MAX, wrong), Panic);
  ASSERT_TRUE(builder.write_compressed_block(0, encode_block(0, 8, config)));
  ASSERT_TRUE(builder.write_compressed_block(2, encode_block(2, 8, config)));
  expect_blocks_decode(*std::move(builder).into_table(), r);
}

// A frame of 4 GiB or more does not fit the 32-bit length field: refused,
// never truncated. The frame is a reserved, inaccessible 4 GiB mapping, so
// any attempt to read it would crash the test.
TEST(BlockTable, FramesOf4GiBOrMoreAreRefused) {
  constexpr uint64_t four_gib = uint64_t{1} << 32;
  EXPECT_EQ(frame_length_u32(four_gib - 1).value_or(0), UINT32_MAX);
  for (uint64_t len : {four_gib, four_gib + 1, UINT64_MAX}) {
    auto r = frame_length_u32(len);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind(), ErrorKind::CodecError);
  }

  void* map = mmap(nullptr, four_gib, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  OwnedBlockTableBuilder builder = OwnedBlockTableBuilder::start(2, 1, f32_config());
  const Status s = builder.write_compressed_block(1, std::span(static_cast<const uint8_t*>(map), four_gib));
  munmap(map, four_gib);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::CodecError);
  EXPECT_EQ(s.error().message(),
            "Compressed block of 4294967296 bytes is too large: a frame holds at most 4294967295 bytes");
  EXPECT_TRUE(builder.data().empty());
  EXPECT_EQ(builder.entries()[0], BlockLocation2{});
}

TEST(BlockTable, ReadBlockDestinationSize) {
  ReadContext r;
  const OwnedBlockTable t = build_table(2, 16, {0, 1});
  Bytes out(40, 0xEE);
  const Status s = read(t, r, 0, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidBufferSize);
  EXPECT_EQ(s.error().message(), "Buffer size does not match block size: got 40, expected 64");
  EXPECT_EQ(out, Bytes(40, 0xEE));
}

// Entries from a file are untrusted: an index without an entry, or an
// (offset, length) outside the data (including a sum that wraps 64 bits), is
// an InvalidArchive error, never a read outside the data.
TEST(BlockTable, ReadBlockChecksEntriesAgainstData) {
  ReadContext r;
  const OwnedBlockTable good = build_table(3, 16, {0, 1, 2});
  const uint64_t size = good.data().size();
  const uint32_t len0 = good.entries()[0].lengths[0];

  struct Case {
    uint64_t offset;
    uint32_t length;
    const char* message;
  };
  const Case cases[] = {
      {size + 1, 0, "Block 0 lies outside the block data: offset {}, length {}, data length {}"},
      {size - len0 + 1, len0, "Block 0 lies outside the block data: offset {}, length {}, data length {}"},
      {0, static_cast<uint32_t>(size + 1), "Block 0 lies outside the block data: offset {}, length {}, data length {}"},
      {UINT64_MAX - 3, 8, "Block 0 lies outside the block data: offset {}, length {}, data length {}"},
      {UINT64_MAX, UINT32_MAX, "Block 0 lies outside the block data: offset {}, length {}, data length {}"},
  };
  for (const Case& c : cases) {
    OwnedBlocks blocks{BlockBytes(good.data().begin(), good.data().end()),
                       std::vector<BlockLocation2>(good.entries().begin(), good.entries().end())};
    blocks.entries[0].offsets[0] = c.offset;
    blocks.entries[0].lengths[0] = c.length;
    const OwnedBlockTable bad = *OwnedBlockTable::make(std::move(blocks), 3, 16, f32_config());
    Bytes out(64);
    const Status s = read(bad, r, 0, out);
    ASSERT_FALSE(s) << c.offset;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArchive);
    EXPECT_EQ(s.error().message(), fmt::format(fmt::runtime(c.message), c.offset, c.length, size));
    // The other blocks are unaffected.
    ASSERT_TRUE(read(bad, r, 2, out));
  }

  // Fewer entries than blocks (a file that lied about its count).
  OwnedBlocks short_blocks{BlockBytes(good.data().begin(), good.data().end()),
                           std::vector<BlockLocation2>(good.entries().begin(), good.entries().begin() + 1)};
  const OwnedBlockTable short_table = *OwnedBlockTable::make(std::move(short_blocks), 3, 16, f32_config());
  Bytes out(64);
  Status s = read(short_table, r, 2, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArchive);
  EXPECT_EQ(s.error().message(), "Block 2 has no location entry: the table has 1 entries");
  EXPECT_FALSE(read(short_table, r, UINT64_MAX, out));
  EXPECT_TRUE(read(short_table, r, 1, out));

  // An entry inside the data that names the wrong bytes, or a block never
  // written (0, 0): codec errors.
  OwnedBlockTableBuilder partial = OwnedBlockTableBuilder::start(2, 16, f32_config());
  ASSERT_TRUE(partial.write_compressed_block(0, encode_block(0, 16, f32_config())));
  const OwnedBlockTable holes = *std::move(partial).into_table();
  s = read(holes, r, 1, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::CodecError);

  OwnedBlocks shifted{BlockBytes(good.data().begin(), good.data().end()),
                      std::vector<BlockLocation2>(good.entries().begin(), good.entries().end())};
  shifted.entries[0].offsets[0] += 1;
  shifted.entries[0].lengths[0] -= 1;
  s = read(*OwnedBlockTable::make(std::move(shifted), 3, 16, f32_config()), r, 0, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::CodecError);
  EXPECT_EQ(r.pool().on_loan(), 0u);
}

// A frame that is valid but holds fewer bytes than a block (a table whose
// block size disagrees with its frames) is an error, not a partly stale block.
TEST(BlockTable, ShortFrameIsAnError) {
  ReadContext r;
  const OwnedBlockTable small = build_table(2, 8, {0, 1});
  OwnedBlocks blocks{BlockBytes(small.data().begin(), small.data().end()),
                     std::vector<BlockLocation2>(small.entries().begin(), small.entries().end())};
  const OwnedBlockTable mislabelled = *OwnedBlockTable::make(std::move(blocks), 2, 16, f32_config());
  Bytes out(64);
  const Status s = read(mislabelled, r, 1, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::CodecError);
  EXPECT_EQ(s.error().message(), "Failed to decompress data with Zstd: frame holds 32 bytes, expected 64");
}

// Owned, memory-mapped and borrowed tables over the same bytes agree; a
// mapped table keeps its owner alive, a borrowed one does not take it.
TEST(BlockTable, OwnedMmapAndBorrowedAgree) {
  ReadContext r;
  const DecoderCodecConfig config = f32_config({Filter::BitShuffle, Filter::ByteShuffle, Filter::BitShuffle});
  const OwnedBlockTable owned = build_table(7, 24, {6, 5, 4, 3, 2, 1, 0}, config);

  // The "map": one region holding the entries (8-byte aligned) and the data.
  auto region = std::make_shared<std::vector<uint64_t>>(
      (owned.entries().size() * sizeof(BlockLocation2) + owned.data().size() + 7) / 8);
  auto* base = reinterpret_cast<uint8_t*>(region->data());
  std::memcpy(base, owned.entries().data(), owned.entries().size_bytes());
  std::memcpy(base + owned.entries().size_bytes(), owned.data().data(), owned.data().size());
  MmapBlocks mapped{region,
                    {base + owned.entries().size_bytes(), owned.data().size()},
                    {reinterpret_cast<const BlockLocation2*>(base), owned.entries().size()}};
  const long before = region.use_count();
  std::weak_ptr<std::vector<uint64_t>> alive = region;
  region.reset();

  auto mmap_table = MmapBlockTable::make(std::move(mapped), 7, 24, config);
  ASSERT_TRUE(mmap_table);
  EXPECT_EQ(before, 2);
  EXPECT_FALSE(alive.expired());

  const BorrowedBlockTable a = owned.as_ref();
  const BorrowedBlockTable b = mmap_table->as_ref();
  EXPECT_EQ(alive.use_count(), 1);
  for (const BorrowedBlockTable* t : {&a, &b}) {
    EXPECT_TRUE(std::ranges::equal(t->data(), owned.data()));
    EXPECT_TRUE(std::ranges::equal(t->entries(), owned.entries()));
    EXPECT_EQ(t->codec(), config);
    EXPECT_EQ(t->element_type(), owned.element_type());
    EXPECT_EQ(t->nitems(), 7u * 24u);
    EXPECT_EQ(t->block_size(), 24u);
    expect_blocks_decode(*t, r);
  }
  expect_blocks_decode(*mmap_table, r);
  mmap_table = std::unexpected(Error(ErrorKind::Io, "dropped"));
  EXPECT_TRUE(alive.expired());
}

TEST(BlockTable, RepeatedReadsAllocateNothing) {
  ReadContext r;
  const OwnedBlockTable t = build_table(4, 256, {0, 1, 2, 3}, f32_config({Filter::BitShuffle}));
  Bytes out(256 * 4);
  ASSERT_TRUE(read(t, r, 0, out));
  test::CountAllocations count;
  for (uint64_t b = 0; b < 4; ++b) ASSERT_TRUE(read(t, r, b, out));
  EXPECT_EQ(count.count(), 0u);
}

}  // namespace test_block_table
