// Archive framing, block-table sections and array archives over in-memory
// streams: positions and padding as stored, every validation failure by its
// text, and a mutation/truncation fuzz of the readers, which must answer
// any input with an error and never touch memory outside what they own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage_test_nodes.hpp"
#include "test_support.hpp"
#include "vek/archive/array.hpp"
#include "vek/archive/block.hpp"
#include "vek/archive/common.hpp"
#include "vek/archive/schema/dtype_message.hpp"
#include "vek/array/compaction.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/compact.hpp"

namespace test_archive {

using namespace vek;

using Bytes = std::vector<uint8_t>;
using vek::test::MemStream;
using vek::test::VecLeaf;

// Reads the eight bytes at `at` as a uint64_t in host byte order, the order the tests compare
// record fields and table entries in. memcpy avoids an unaligned load. There is no bounds check,
// so the caller must keep at + 8 within `b`.
uint64_t get_u64(const Bytes& b, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Builds a deterministic f32 leaf of the given shape. An empty shape gives one value (a scalar),
// and any zero extent gives none. Each value is a multiple of 0.25 below 250, so every value is
// exact in f32 and round trips compare byte for byte.
ArrayStorageAny f32_leaf(std::vector<uint64_t> shape, uint32_t seed = 1) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  std::vector<float> values(n);
  std::mt19937 rng(seed);
  for (float& v : values) v = static_cast<float>(rng() % 1000) * 0.25f;
  return ArrayStorageAny::make(VecLeaf::of<float>(std::move(shape), values));
}

// A failed block_shape is reported as a test failure, and the params are still returned.
ArrayParams with_block(std::vector<uint32_t> block) {
  ArrayParams p;
  expect_ok(p.block_shape(block), "block_shape");
  return p;
}

// Appends one archive of `array` to `stream` at its current position.
void write_archive(MemStream& stream, const ArrayStorageAny& array, ArrayParams params = {}) {
  // The ASSERT_TRUE below leaves only this helper on failure, so the calling test carries on with
  // whatever bytes were written.
  BufWriter w(stream);
  ReadContext ctx;
  Status ok = write_to_with(array, w, std::move(params), ctx);
  ASSERT_TRUE(ok) << ok.error().message();
}

// Opens a reader at byte `at` of `bytes`. `len` bounds the archive when set and leaves it
// unbounded when nullopt. `strict` picks full validation; false is the minimal mode the crafted
// cases compare against. `params` reach the read.
Result<Compact> read_back(const Bytes& bytes, uint64_t at = 0, std::optional<uint64_t> len = std::nullopt,
                          bool strict = true, const ArrayParams& params = {}) {
  MemStream s(bytes);
  s.pos = at;
  BufReader r(s);
  return read_from(r, len, params, strict);
}

// Reads the node's whole region and keeps the first itemsize × product(shape) bytes. A scalar
// gives itemsize bytes and a zero extent gives none, so decoded contents compare as plain byte
// vectors.
Bytes read_all(const ArrayStorage& node) {
  ReadContext ctx;
  Result<StridedBuf> buf = node.read_data(full_region(node.shape()), ctx, nullptr);
  EXPECT_TRUE(buf) << buf.error().message();
  if (!buf) return {};
  // Both the leaves and compact reads answer row-major buffers here.
  uint64_t n = node.dtype().dtype().itemsize();
  for (uint64_t e : node.shape()) n *= e;
  const std::span<const uint8_t> data = buf->data().bytes.first(n);
  return Bytes(data.begin(), data.end());
}

// Maps success to the text "<ok>", so one EXPECT_EQ checks either an expected error message or a
// read that must succeed.
std::string error_of(const Result<Compact>& r) { return r ? std::string("<ok>") : r.error().message(); }

// ---- Framing ---------------------------------------------------------------------

TEST(ArchiveFraming, OpeningFailures) {
  MemStream valid;
  write_archive(valid, f32_leaf({4}));
  // A length of 3 is shorter than the four-byte magic, so the reader refuses it before reading
  // anything.
  EXPECT_EQ(error_of(read_back(valid.bytes, 0, 3)), "vek file too short: length=3");
  EXPECT_EQ(error_of(read_back({})), "IO error: failed to fill whole buffer");
  EXPECT_EQ(error_of(read_back({0x50, 0x4B, 3, 4, 0})), "invalid vek file: invalid header magic [80, 75, 3, 4]");
  // The magic alone, with no byte left for the first message's length prefix.
  EXPECT_EQ(error_of(read_back({'v', 'e', 'k', '1'})), "IO error: unexpected end of file while reading message");
  // 0x80 has the varint continuation bit set, so the prefix needs another byte that is not there.
  EXPECT_EQ(error_of(read_back({'v', 'e', 'k', '1', 0x80})), "IO error: unexpected end of file");
  // A prefix declaring 2^40 bytes with ten bytes behind it: an end-of-input
  // error, without setting aside 2^40 bytes (the sanitizer build would
  // refuse such an allocation outright).
  Bytes huge = {'v', 'e', 'k', '1', 0x80, 0x80, 0x80, 0x80, 0x80, 0x20};
  // With the five prefix bytes, 0x20 in the sixth byte carries 0x20 << 35 = 2^40.
  huge.resize(huge.size() + 10, 0);
  EXPECT_EQ(error_of(read_back(huge)), "IO error: failed to fill whole buffer");
  // With a length, a message running past it ends there even when the
  // stream holds more.
  EXPECT_EQ(error_of(read_back(valid.bytes, 0, 6)), "IO error: failed to fill whole buffer");
  // The exact length reads. One byte less cuts into the data section, which the bounds check
  // refuses before any block is read.
  EXPECT_TRUE(read_back(valid.bytes, 0, valid.bytes.size()));
  EXPECT_EQ(error_of(read_back(valid.bytes, 0, valid.bytes.size() - 1)), "section is out of archive bounds");
}

// Checks offset + length against the archive's length. When no length is given, it checks against
// a ceiling that 2^63 - 1 with length 0 still passes.
TEST(ArchiveFraming, SectionBounds) {
  MemStream s(Bytes{'v', 'e', 'k', '1'});
  BufReader r(s);
  ArchiveReader bounded = *ArchiveReader::open(r, 1000);
  const uint64_t max = UINT64_MAX;
  EXPECT_TRUE(bounded.check_section_bounds(0, 1000));
  EXPECT_TRUE(bounded.check_section_bounds(1000, 0));
  // In order: (1000, 1) ends one byte past the bound. (2^63, 0) is refused even with a zero
  // length. (1, max) has a sum that wraps past 2^64.
  for (auto [o, l] : {std::pair<uint64_t, uint64_t>{1000, 1}, {uint64_t{1} << 63, 0}, {1, max}})
    test::expect_error(bounded.check_section_bounds(o, l), ErrorKind::InvalidArchive,
                       "section is out of archive bounds");
  MemStream s2(Bytes{'v', 'e', 'k', '1'});
  BufReader r2(s2);
  ArchiveReader open = *ArchiveReader::open(r2, std::nullopt);
  EXPECT_TRUE(open.check_section_bounds((uint64_t{1} << 63) - 1, 0));
  test::expect_error(open.check_section_bounds(1, max), ErrorKind::InvalidArchive, "section is out of archive bounds");
}

// The byte pattern varies with position, so a read from the wrong offset shows as a mismatch.
// MemStream counts the reads and seeks that reach the stream.
TEST(ArchiveFraming, RelativeSeekCountsReadAhead) {
  Bytes data(100'000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  MemStream s(data);
  BufReader r(s);
  uint8_t b[4];
  auto expect_at = [&](uint64_t at) {
    ASSERT_TRUE(r.read_exact(b));
    EXPECT_EQ(0, std::memcmp(b, data.data() + at, 4)) << "at " << at;
  };
  expect_at(0);  // fills the buffer with 8192 bytes
  EXPECT_EQ(s.reads, 1);
  // Moves relative to the logical position 4 left by the first read, not the stream position after
  // the buffer fill, so the next read is at 1004.
  ASSERT_TRUE(r.seek_relative(1000));
  expect_at(1004);
  ASSERT_TRUE(r.seek_relative(-1008));
  expect_at(0);
  EXPECT_EQ(s.seeks, 0);  // both moves stayed inside the read-ahead bytes
  // 50,000 bytes ahead lies past the buffered bytes, so the reader has to seek the stream.
  ASSERT_TRUE(r.seek_relative(50'000));
  EXPECT_EQ(s.seeks, 1);
  expect_at(50'004);
  ASSERT_TRUE(r.seek_relative(-50'008));
  expect_at(0);
}

// ---- Block-table sections ---------------------------------------------------------

struct Located {
  // Absolute offset in the buffer where the archive begins.
  uint64_t start;
  uint64_t record_pos;  // absolute
  // The four record fields as stored. They are relative to `start`, so an absolute position is
  // start plus the field.
  uint64_t table_offset, table_len, data_offset, data_len;
};

// Parses the framing of the archive at `start` of `bytes` up to its record.
Located locate(const Bytes& bytes, uint64_t start) {
  // Opens the archive at `start` and reads the file metadata, array header and block table header.
  // That leaves the reader on the 32-byte record of four u64s: table offset, table length, data
  // offset and data length. position() counts from the archive's start.
  MemStream s(bytes);
  s.pos = start;
  BufReader r(s);
  ArchiveReader a = *ArchiveReader::open(r, std::nullopt);
  EXPECT_TRUE(a.read_file_meta());
  EXPECT_TRUE(a.read_array_header());
  EXPECT_TRUE(a.read_block_table_header());
  Located l{start, start + a.position(), 0, 0, 0, 0};
  l.table_offset = get_u64(bytes, l.record_pos);
  l.table_len = get_u64(bytes, l.record_pos + 8);
  l.data_offset = get_u64(bytes, l.record_pos + 16);
  l.data_len = get_u64(bytes, l.record_pos + 24);
  return l;
}

// The starts cover an aligned archive and unaligned ones. The 0xEE prefix bytes sit before each
// archive. Twelve items in blocks of 4 make three blocks, and each 24-byte entry holds two blocks,
// so there are two entries and 48 table bytes.
TEST(ArchiveSection, PadsTheTableToAnAbsoluteMultipleOf8) {
  const ArrayStorageAny a = f32_leaf({12});
  for (uint64_t start : {0, 1000, 1001, 1005}) {
    MemStream s(Bytes(start, 0xEE));
    s.pos = start;
    write_archive(s, a, with_block({4}));  // three blocks: two entries
    const Located l = locate(s.bytes, start);
    const uint64_t table_abs = start + l.table_offset;
    EXPECT_EQ(table_abs % 8, 0u);
    // The table is aligned to an absolute multiple of 8, not one relative to `start`. For example,
    // a record ending at absolute 1069 puts the table at 1072, behind three zero bytes.
    EXPECT_EQ(table_abs, (l.record_pos + 32 + 7) / 8 * 8);
    EXPECT_EQ(l.table_len, 48u);
    EXPECT_EQ(l.data_offset, l.table_offset + 48);
    for (uint64_t p = l.record_pos + 32; p < table_abs; ++p) EXPECT_EQ(s.bytes[p], 0);
    // The writer stands at the archive's end.
    EXPECT_EQ(s.pos, start + l.data_offset + l.data_len);
    EXPECT_EQ(s.bytes.size(), s.pos);
    // Entries index frames in the data section; the odd block count leaves
    // slot 1 of the last entry at (0, 0).
    const uint64_t e1 = table_abs + 24;
    EXPECT_EQ(get_u64(s.bytes, e1 + 8), 0u);
    uint32_t len1;
    std::memcpy(&len1, s.bytes.data() + e1 + 20, 4);
    EXPECT_EQ(len1, 0u);
    Result<Compact> back = read_back(s.bytes, start);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(read_all(*back), read_all(a));
  }
}

// Shape [3, 0] has no items, so the table and the data section are both empty, yet the archive
// still reads.
TEST(ArchiveSection, ZeroBlocksAndZeroDims) {
  MemStream empty;
  write_archive(empty, f32_leaf({3, 0}));
  const Located l = locate(empty.bytes, 0);
  EXPECT_EQ(l.table_len, 0u);
  EXPECT_EQ(l.data_len, 0u);
  Result<Compact> e = read_back(empty.bytes);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->table().nitems(), 0u);
  EXPECT_EQ(e->block_shape()[1], 1u);  // a zero extent takes block extent 1

  // A scalar is one block, held in one entry whose second slot stays (0, 0).
  MemStream scalar;
  write_archive(scalar, f32_leaf({}));
  Result<Compact> s = read_back(scalar.bytes);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->table().nitems(), 1u);
  EXPECT_EQ(s->table().entries().size(), 1u);
  EXPECT_EQ(s->table().entries()[0].offsets[1], 0u);
  EXPECT_EQ(s->table().entries()[0].lengths[1], 0u);
  EXPECT_EQ(read_all(*s), read_all(f32_leaf({})));
}

// A compact node over a table whose frames lie out of order with garbage
// between them.
Compact scrambled_compact(uint64_t n, uint32_t block, const ArrayStorageAny& source, std::vector<Bytes>& frames) {
  // Compacts `source` in blocks of `block`, then copies out each block's encoded frame in block
  // order into `frames`. It then lays the frames out again in reverse, each behind three filler
  // bytes. Block k goes to entry k / 2, slot k % 2. The original codec is kept so the moved frames
  // still decode. `n` must be the block count of `source` at that block size.
  ReadContext ctx;
  ArrayParams p = with_block({block});
  Compact c = *compact_with(source, p, ctx);
  const OwnedBlockTable& t = c.table();
  OwnedBlocks blocks;
  blocks.entries.resize(block_entry_count(n));
  frames.clear();
  for (uint64_t i = 0; i < n; ++i) {
    const std::span<const uint8_t> frame = *block_frame(t.data(), t.entries(), i);
    frames.emplace_back(frame.begin(), frame.end());
  }
  // Walks k from n - 1 down to 0. With n = 5, block 4 is written first, at offset 3 behind the
  // first three filler bytes.
  for (uint64_t k = n; k-- > 0;) {
    blocks.data.insert(blocks.data.end(), {0xDE, 0xAD, 0xBE});
    blocks.entries[k / 2].offsets[k % 2] = blocks.data.size();
    blocks.entries[k / 2].lengths[k % 2] = static_cast<uint32_t>(frames[k].size());
    blocks.data.insert(blocks.data.end(), frames[k].begin(), frames[k].end());
  }
  OwnedBlockTable table = *OwnedBlockTable::make(std::move(blocks), n, block, t.codec());
  return *Compact::make(std::move(table), source.shape(), p);
}

TEST(ArchiveSection, CopyRepacksFramesWithoutDecoding) {
  // Twenty items in blocks of 4 give the five scrambled blocks.
  const ArrayStorageAny source = f32_leaf({20}, 7);
  std::vector<Bytes> frames;
  const ArrayStorageAny scrambled = ArrayStorageAny::make(scrambled_compact(5, 4, source, frames));
  MemStream s;
  // The params would change every frame if anything were encoded again.
  ArrayParams ignored = with_block({2});
  ASSERT_TRUE(ignored.level(19));
  // The writer gets block shape [2] and level 19, yet the stored block shape stays [4].
  write_archive(s, scrambled, ignored);
  const Located l = locate(s.bytes, 0);
  Bytes expected_data;
  for (const Bytes& f : frames) expected_data.insert(expected_data.end(), f.begin(), f.end());
  // The data section is exactly the original frames in block order. The filler is gone and the
  // order is restored.
  EXPECT_EQ(Bytes(s.bytes.begin() + l.data_offset, s.bytes.end()), expected_data);
  Result<Compact> back = read_back(s.bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->block_shape(), (BlockShape{4}));
  EXPECT_EQ(read_all(*back), read_all(source));
}

TEST(ArchiveSection, CopyRefusesAnEntryOutsideItsData) {
  // Eight items in blocks of 4 give two blocks in a single entry.
  const ArrayStorageAny source = f32_leaf({8});
  ReadContext ctx;
  ArrayParams p = with_block({4});
  Compact c = *compact_with(source, p, ctx);
  OwnedBlocks blocks{BlockBytes(c.table().data().begin(), c.table().data().end()),
                     std::vector<BlockLocation2>(c.table().entries().begin(), c.table().entries().end())};
  // Makes slot 1's length the whole data size. Offset plus length then ends past the data, so the
  // writer must refuse the copy before writing the section.
  blocks.entries[0].lengths[1] = static_cast<uint32_t>(blocks.data.size());  // one past the end
  Compact bad = *Compact::make(*OwnedBlockTable::make(std::move(blocks), 2, 4, c.table().codec()), source.shape(), p);
  MemStream s;
  BufWriter w(s);
  test::expect_error(write_to_with(ArrayStorageAny::make(std::move(bad)), w, {}, ctx), ErrorKind::InvalidArchive,
                     fmt::format("Block 1 lies outside the block data: offset {}, length {}, data length {}",
                                 c.table().entries()[0].offsets[1], c.table().data().size(), c.table().data().size()));
}

// Each refusal here is tied to a 32-bit size limit: the bytes of one block, the bytes of one
// frame, and the item count of one block.
TEST(ArchiveSection, WriterRefusesWhatReadersCouldNotHold) {
  MemStream s;
  BufWriter w(s);
  ArchiveWriter archive = *ArchiveWriter::start(w, v1::ArchiveType::ArrayV1);
  const DecoderCodecConfig f64{Dtype::plain(ScalarKind::F64), {}};
  // 2^30 items of 8 bytes make 2^33 bytes, over the 2^32 - 1 a block may hold.
  const Result<BlockArchiveWriter> too_big = BlockArchiveWriter::start(archive, 1, uint32_t{1} << 30, f64);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "block of 1073741824 items of 8 bytes is too large: a block holds at most 4294967295 bytes");
  BlockArchiveWriter blocks = *BlockArchiveWriter::start(archive, 2, 4, f64);
  // A frame of 2^32 bytes is refused before a byte of it is touched.
  const std::span<const uint8_t> huge(reinterpret_cast<const uint8_t*>(&s), uint64_t{1} << 32);
  test::expect_error(blocks.write_compressed_block(0, huge), ErrorKind::CodecError,
                     "Compressed block of 4294967296 bytes is too large: a frame holds at most 4294967295 bytes");

  // A block of 2^32 items or more is refused before the section starts.
  const ArrayStorageAny big = ArrayStorageAny::make(VecLeaf::of<uint8_t>({70000, 70000}, {}, false));
  MemStream t;
  BufWriter tw(t);
  ReadContext ctx;
  test::expect_error(write_to_with(big, tw, with_block({70000, 70000}), ctx), ErrorKind::InvalidArgument,
                     "block shape [70000, 70000] has too many items for a block");
}

// ---- Crafted archives ------------------------------------------------------------

// The parts of an array archive, written as given.
struct Parts {
  v1::FileMetadata meta{2, v1::LIB_VERSION_SEMVER};
  v1::ArrayHeader array;
  v1::BlockTableHeader table;
  std::vector<BlockLocation2> entries;
  Bytes data;
  // Replaces the record's fields when set.
  std::optional<std::array<uint64_t, 4>> record;
};

// A table header for f32 items compressed with zstd. section_record = true is what makes the
// reader expect the 32-byte record; the "no body" case clears it.
v1::BlockTableHeader f32_header(uint64_t nitems, uint64_t block_size) {
  v1::BlockTableHeader h;
  h.dtype = dtype_to_proto(Dtype::plain(ScalarKind::F32));
  h.nitems = nitems;
  h.block_size = block_size;
  h.codec = v1::Codec{v1::Codec::Kind::Zstd};
  h.section_record = true;
  return h;
}

// A valid one-dim f32 archive of `n` blocks of `block` items, as parts.
Parts valid_parts(uint64_t n, uint32_t block) {
  // Writes a real five-block archive and lifts out its raw 24-byte entries and its data section.
  // The archive starts at 0, so the stored offsets are also absolute. The headers are rebuilt by
  // hand so each crafted case can change any one field.
  MemStream s;
  write_archive(s, f32_leaf({n * block}, 3), with_block({block}));
  Parts p;
  p.array.shape = {n * block};
  p.array.block_shape = {block};
  p.table = f32_header(n * block, block);
  p.table.filters = {{v1::Filter::Kind::ByteShuffle}};
  const Located l = locate(s.bytes, 0);
  p.entries.resize(l.table_len / 24);
  std::memcpy(p.entries.data(), s.bytes.data() + l.table_offset, l.table_len);
  p.data.assign(s.bytes.begin() + l.data_offset, s.bytes.end());
  return p;
}

Bytes assemble(const Parts& p) {
  // Lays out the magic, the three length-delimited messages, the 32-byte record, zero padding up
  // to the next multiple of 8, the entries and the data. The default record points at these
  // positions. For example, record_pos 61 gives table_pos (61 + 32 + 7) / 8 × 8 = 96.
  Bytes out = {'v', 'e', 'k', '1'};
  v1::encode_length_delimited(p.meta, out);
  v1::encode_length_delimited(p.array, out);
  v1::encode_length_delimited(p.table, out);
  const uint64_t record_pos = out.size();
  const uint64_t table_pos = (record_pos + 32 + 7) / 8 * 8;
  const uint64_t table_len = p.entries.size() * 24;
  const std::array<uint64_t, 4> record = p.record.value_or(
      std::array<uint64_t, 4>{table_pos, table_len, table_pos + table_len, p.data.size()});
  // table_pos is at least record_pos + 32, so resizing to table_pos leaves room for the record and
  // zeroes the padding.
  out.resize(table_pos, 0);
  std::memcpy(out.data() + record_pos, record.data(), 32);
  out.resize(table_pos + table_len);
  if (table_len) std::memcpy(out.data() + table_pos, p.entries.data(), table_len);
  out.insert(out.end(), p.data.begin(), p.data.end());
  return out;
}

// One mutation of the valid parts, with the exact message the strict read must give.
struct Crafted {
  const char* name;
  std::function<void(Parts&)> mutate;
  const char* error;  // nullptr: reads
  // Under minimal validation when it differs (nullptr: reads).
  std::optional<const char*> minimal_error = std::nullopt;
};

class ArchiveCrafted : public testing::TestWithParam<Crafted> {};

// Every case starts from five blocks of 4. The bytes are read with their exact length in both
// modes, and the case name is printed on any mismatch.
TEST_P(ArchiveCrafted, ReportsTheFirstViolation) {
  const Crafted& c = GetParam();
  Parts p = valid_parts(5, 4);
  c.mutate(p);
  const Bytes bytes = assemble(p);
  for (bool strict : {true, false}) {
    // A case with no minimal_error expects the same outcome in both modes. An engaged nullptr
    // means the minimal read succeeds.
    const char* want = strict || !c.minimal_error ? c.error : *c.minimal_error;
    const Result<Compact> r = read_back(bytes, 0, bytes.size(), strict);
    EXPECT_EQ(error_of(r), want ? want : "<ok>") << c.name << (strict ? " strict" : " minimal");
  }
}

// 2^40. Two such extents alone overflow a 64-bit item count.
const uint64_t BIG = uint64_t{1} << 40;

// The base has shape [20], block [4], nitems 20 and three entries (ceil(5 / 2)). "block size 2^32"
// gives the same message as zero. 71 table bytes are not a multiple of 24. Both out-of-bounds
// entry cases fail only under strict, because minimal mode skips the entry scan. "unused slot
// ignored" changes slot 1 of the last entry, which five blocks leave unused.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveCrafted,
    testing::Values(
        Crafted{"valid", [](Parts&) {}, nullptr},
        Crafted{"block table type", [](Parts& p) { p.meta.archive_type = 1; },
                "unexpected vek file type: expected ArrayV1, actual Ok(BlockTable)"},
        Crafted{"undefined type", [](Parts& p) { p.meta.archive_type = 7; },
                "unexpected vek file type: expected ArrayV1, actual Err(UnknownEnumValue(7))"},
        Crafted{"nine dims", [](Parts& p) { p.array.shape.assign(9, 1); }, "Too many dimensions: 9 (max=8)"},
        Crafted{"block ndim", [](Parts& p) { p.array.block_shape = {4, 1}; },
                "array block_shape has different ndim 2 than shape 1"},
        Crafted{"block zero", [](Parts& p) { p.array.block_shape = {0}; }, "invalid block shape [0] for array shape [20]"},
        Crafted{"block past extent", [](Parts& p) { p.array.block_shape = {21}; },
                "invalid block shape [21] for array shape [20]"},
        Crafted{"block low 32 bits", [](Parts& p) { p.array.block_shape = {(uint64_t{1} << 32) + 4}; }, nullptr},
        Crafted{"padded overflow", [](Parts& p) { p.array.shape = {BIG, BIG, 3}; p.array.block_shape = {1, 1, 2}; },
                "array shape [1099511627776, 1099511627776, 3] with block shape [1, 1, 2] has too many items"},
        Crafted{"block items", [](Parts& p) { p.array.shape = {1 << 16, 1 << 16}; p.array.block_shape = {1 << 16, 1 << 16}; },
                "block shape [65536, 65536] has too many items for a block"},
        Crafted{"no codec", [](Parts& p) { p.table.codec.reset(); }, "unknown or missing codec in header"},
        Crafted{"empty codec", [](Parts& p) { p.table.codec->kind = v1::Codec::Kind::None; },
                "unknown or missing codec in header"},
        Crafted{"five filters", [](Parts& p) { p.table.filters.assign(5, {v1::Filter::Kind::BitShuffle}); },
                "too many filters in header"},
        Crafted{"empty filter", [](Parts& p) { p.table.filters = {{v1::Filter::Kind::None}}; }, "unknown filter in header"},
        Crafted{"no body", [](Parts& p) { p.table.section_record = false; },
                "missing or unknown body description in header"},
        Crafted{"data out of bounds", [](Parts& p) { p.record = {{64, 72, 136, BIG}}; }, "section is out of archive bounds"},
        Crafted{"table out of bounds", [](Parts& p) { p.record = {{BIG, 72, 64, 8}}; }, "section is out of archive bounds"},
        Crafted{"offset 2^63", [](Parts& p) { p.record = {{0, 0, uint64_t{1} << 63, 0}}; }, "section is out of archive bounds"},
        Crafted{"table not 24s", [](Parts& p) { p.record = {{64, 71, 64, 8}}; }, "section size is not a multiple of item size"},
        Crafted{"block size 0", [](Parts& p) { p.table.block_size = 0; }, "block_size must be > 0"},
        Crafted{"block size 2^32", [](Parts& p) { p.table.block_size = uint64_t{1} << 32; }, "block_size must be > 0"},
        Crafted{"nitems", [](Parts& p) { p.table.nitems = 10; p.table.block_size = 4; },
                "nitems 10 is not a multiple of block_size 4"},
        Crafted{"entries", [](Parts& p) { p.entries.resize(2); }, "block locations length 2 does not match expected 3 for 5 blocks"},
        Crafted{"past data by one", [](Parts& p) { p.entries[2].lengths[0] = static_cast<uint32_t>(p.data.size() - p.entries[2].offsets[0] + 1); },
                "invalid block location: an (offset, len) pair is out of bounds", nullptr},
        Crafted{"offset past data", [](Parts& p) { p.entries[0].offsets[1] = UINT64_MAX; },
                "invalid block location: an (offset, len) pair is out of bounds", nullptr},
        Crafted{"unused slot ignored", [](Parts& p) { p.entries[2].offsets[1] = UINT64_MAX; p.entries[2].lengths[1] = 7; }, nullptr},
        Crafted{"no dtype", [](Parts& p) { p.table.dtype.reset(); }, "missing dtype in header"},
        Crafted{"bad dtype", [](Parts& p) { p.table.dtype->alignment = 3; }, "invalid dtype alignment: 3"},
        Crafted{"block bytes", [](Parts& p) {
                  // One block of 2^31 f32 items is 2^33 bytes, over 2^32 - 1. nitems and
                  // block_size agree with the shape, and one entry suffices, so only the block's
                  // byte size is wrong.
                  p.array.shape = {uint64_t{1} << 31}; p.array.block_shape = {uint64_t{1} << 31};
                  p.table.nitems = p.table.block_size = uint64_t{1} << 31; p.entries.resize(1); },
                "block of 2147483648 items of 4 bytes is too large: a block holds at most 4294967295 bytes"},
        Crafted{"table block size", [](Parts& p) { p.table.block_size = 2; p.table.nitems = 20; p.entries.resize(5); },
                "array blocks have block size 2 that does not match expected 4 from block shape [4]"},
        Crafted{"table nitems", [](Parts& p) { p.table.nitems = 24; },
                "array blocks nitems 24 does not match shape product 20"},
        Crafted{"zero record", [](Parts& p) { p.record = {{0, 0, 0, 0}}; p.entries.clear(); p.data.clear(); }, "block locations length 0 does not match expected 3 for 5 blocks"}));

TEST(ArchiveCraftedExtra, TruncationsAndLength) {
  const Bytes full = assemble(valid_parts(5, 4));
  // Cut inside the record: the reader's end-of-input error.
  MemStream s(full);
  BufReader r(s);
  ArchiveReader a = *ArchiveReader::open(r, std::nullopt);
  ASSERT_TRUE(a.read_file_meta());
  ASSERT_TRUE(a.read_array_header());
  // Treats the table header's length prefix as a single varint byte, which holds while that
  // message is shorter than 128 bytes. So record_pos is the byte after that message.
  const uint64_t record_pos = a.position() + 1 + full[a.position()];
  // Cuts 10 bytes into the 32-byte record.
  const Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(record_pos + 10));
  EXPECT_EQ(error_of(read_back(cut)), "IO error: failed to fill whole buffer");
  // Sections past the end of a source of unknown length: end of input.
  const Bytes short_data(full.begin(), full.end() - 1);
  EXPECT_EQ(error_of(read_back(short_data)), "IO error: failed to fill whole buffer");
  // The minimal mode only skips the scan: a block outside its data is then
  // refused when it is read.
  Parts p = valid_parts(5, 4);
  // Entry 1, slot 0 is block 2. It now starts at the end of the data with length 1.
  p.entries[1].offsets[0] = p.data.size();
  p.entries[1].lengths[0] = 1;
  Result<Compact> minimal = read_back(assemble(p), 0, std::nullopt, false);
  ASSERT_TRUE(minimal);
  ReadContext ctx;
  // With blocks of 4, items [8, 12) are exactly block 2, the damaged one.
  const Range second[] = {Range{8, 12}};
  const Result<StridedBuf> bad = minimal->read_data(second, ctx, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArchive);
}

// ---- Appending and params --------------------------------------------------------------

TEST(ArchiveArray, AppendedArchivesReadByOffset) {
  // `a` takes the default params and `b` takes blocks of 2. `second` is where the first writer
  // stopped, which is where `b` begins.
  MemStream s;
  const ArrayStorageAny a = f32_leaf({7, 5}, 1), b = f32_leaf({3}, 2);
  write_archive(s, a);
  const uint64_t second = s.pos;
  write_archive(s, b, with_block({2}));
  // The second archive's offsets are relative to its own start.
  const Located l = locate(s.bytes, second);
  EXPECT_EQ(second + l.data_offset + l.data_len, s.bytes.size());
  // A length reaching 123 bytes into the second archive still reads the first. The length only
  // bounds the sections and is not required to match the archive's end.
  Result<Compact> first = read_back(s.bytes, 0, second + 123);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_all(*first), read_all(a));
  Result<Compact> next = read_back(s.bytes, second, s.bytes.size() - second);
  ASSERT_TRUE(next);
  EXPECT_EQ(read_all(*next), read_all(b));
  EXPECT_EQ(next->block_shape(), (BlockShape{2}));
}

// The block shape in the header decides the layout on read. Other params, like read_size, still
// reach the node's spec.
TEST(ArchiveArray, StoredBlockShapeWinsOverParams) {
  MemStream s;
  write_archive(s, f32_leaf({16, 16}), with_block({4, 8}));
  ArrayParams other = with_block({2, 2});
  other.read_size(1000, 2000);
  Result<Compact> r = read_back(s.bytes, 0, std::nullopt, true, other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block_shape(), (BlockShape{4, 8}));
  EXPECT_EQ(r->spec().read_size(), (ReadSize{1000, 2000}));
  // Fixing some dimensions of a requested block shape does not override the stored one either.
  // Only a fixed-dims list of the wrong length is refused.
  ArrayParams partly_fixed;
  const bool fixed[] = {true, false};
  ASSERT_TRUE(partly_fixed.block_shape(std::vector<uint32_t>{1, 1}));
  ASSERT_TRUE(partly_fixed.block_shape_fixed_dims(fixed));
  Result<Compact> fixed_read = read_back(s.bytes, 0, std::nullopt, true, partly_fixed);
  ASSERT_TRUE(fixed_read);
  EXPECT_EQ(fixed_read->block_shape(), (BlockShape{4, 8}));
  ArrayParams wrong_ndim;
  const bool three[] = {true, true, true};
  ASSERT_TRUE(wrong_ndim.block_shape(std::vector<uint32_t>{1, 1, 1}));
  ASSERT_TRUE(wrong_ndim.block_shape_fixed_dims(three));
  EXPECT_EQ(error_of(read_back(s.bytes, 0, std::nullopt, true, wrong_ndim)),
            "ndim does not match block_shape_fixed_dims length: expected 2, got 3");
}

// ---- Fuzz ---------------------------------------------------------------------

// Valid archives of several layouts to start mutations from.
std::vector<Bytes> fuzz_seeds() {
  // Covers one dimension, two dimensions with partial edge blocks (6×5 in 4×2 blocks), a scalar, a
  // zero extent, bit and byte shuffle on i16, and a struct dtype of itemsize 4 with alignment 2,
  // whose fields sit at offsets 0 and 2.
  std::vector<Bytes> seeds;
  auto add = [&](const ArrayStorageAny& a, ArrayParams p) {
    MemStream s;
    write_archive(s, a, std::move(p));
    seeds.push_back(std::move(s.bytes));
  };
  add(f32_leaf({20}), with_block({4}));
  add(f32_leaf({6, 5}), with_block({4, 2}));
  add(f32_leaf({}), {});
  add(f32_leaf({2, 0, 3}), {});
  ArrayParams bits = with_block({3, 3});
  const Filter bit[] = {Filter::BitShuffle, Filter::ByteShuffle};
  EXPECT_TRUE(bits.filters(bit));
  add(ArrayStorageAny::make(VecLeaf::of<int16_t>({5, 7}, std::vector<int16_t>(35, 9))), bits);
  std::vector<Field> fields{{"a", 0, Dtype::plain(ScalarKind::U8)}, {"b", 2, Dtype::plain(ScalarKind::I16)}};
  Dtype rec = *Dtype::new_struct(std::move(fields), {}, 4, *Alignment::make(2));
  // 3 × 2 records of 4 bytes each make the 24 bytes.
  add(ArrayStorageAny::make(VecLeaf({3, 2}, rec, Bytes(24, 5))), with_block({2, 2}));
  return seeds;
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  // Makes one to four edits. The `!b.empty()` guard stops further edits once a truncation leaves
  // nothing, and it also keeps `rng() % b.size()` from dividing by zero.
  const unsigned edits = 1 + rng() % 4;
  for (unsigned e = 0; e < edits && !b.empty(); ++e) {
    const size_t at = rng() % b.size();
    switch (rng() % 8) {
      case 0:  // flip one bit
        b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // random byte
        b[at] = static_cast<uint8_t>(rng());
        break;
      case 2:  // an interesting byte
        b[at] = std::array<uint8_t, 8>{0, 1, 0x7F, 0x80, 0xFF, 0x08, 0x10, 0x18}[rng() % 8];
        break;
      case 3:  // truncate
        b.resize(at);
        break;
      case 4:  // delete a run
        // Deletes one to eight bytes from `at`, clipped at the end of the buffer.
        b.erase(b.begin() + static_cast<ptrdiff_t>(at),
                b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), at + 1 + rng() % 8)));
        break;
      case 5:  // insert bytes
        for (unsigned k = 1 + rng() % 4; k-- > 0;) b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
      case 6: {  // overwrite an aligned u64 (record fields, table entries) with a boundary value
        // Rounds down to a multiple of 8 from the buffer's start. The seeds all begin at 0, so
        // this can land on record fields and table entries.
        const size_t p = at & ~size_t{7};
        if (p + 8 <= b.size()) {
          // (rng() % 3) - 1 adds -1, 0 or +1 in unsigned arithmetic. So 0 can become UINT64_MAX,
          // and UINT64_MAX + 1 wraps to 0.
          const uint64_t v = std::array<uint64_t, 6>{0, 1, UINT32_MAX, uint64_t{1} << 32, UINT64_MAX, b.size()}[rng() % 6] + (rng() % 3) - 1;
          std::memcpy(b.data() + p, &v, 8);
        }
        break;
      }
      default:  // nudge a byte by one
        b[at] = static_cast<uint8_t>(b[at] + (rng() % 2 ? 1 : -1));
        break;
    }
  }
  return b;
}

// Reads every element of a successfully opened archive when the array is
// small, else one element: any outcome but an error is a bug only when it
// touches memory it does not own, which the sanitizers catch.
void exercise(const Compact& c) {
  // `small` holds while the running byte count stays at or under 1 MiB without overflowing. Once
  // it turns false, the short circuit stops updating `bytes`.
  ReadContext ctx;
  uint64_t bytes = c.dtype().dtype().itemsize();
  bool small = true;
  for (uint64_t e : c.shape()) small = small && !__builtin_mul_overflow(bytes, e, &bytes) && bytes <= (1u << 20);
  Region region;
  bool empty = false;
  // Reads the full extent when small, else index 0 of each dimension. A zero extent gives an empty
  // range in either case.
  for (uint64_t e : c.shape()) {
    region.push_back(small ? Range{0, e} : Range{0, std::min<uint64_t>(e, 1)});
    empty = empty || e == 0;
  }
  if (!small && !empty) {
    // One element, in the last block, whose scratch is one block.
    uint64_t block_bytes = c.dtype().dtype().itemsize();
    for (uint32_t b : c.block_shape()) block_bytes *= b;
    // Leaves the node unread when a single block would need more than 64 MiB.
    if (block_bytes > (64u << 20)) return;
  }
  (void)c.read_data(region, ctx, nullptr);
}

TEST(ArchiveFuzz, MutatedAndTruncatedArchivesOnlyFail) {
  // VEK_ARCHIVE_FUZZ_CASES sets the case count when present, and 100,000 are run otherwise. The
  // fixed RNG seed makes every run mutate identically.
  const char* env = std::getenv("VEK_ARCHIVE_FUZZ_CASES");
  const uint64_t cases = env ? std::strtoull(env, nullptr, 10) : 100'000;
  const std::vector<Bytes> seeds = fuzz_seeds();
  std::mt19937_64 rng(20240611);
  uint64_t opened = 0;
  for (uint64_t i = 0; i < cases; ++i) {
    // Seeds are taken in turn, so each layout gets an equal share of the cases.
    const Bytes& seed = seeds[i % seeds.size()];
    // Every 16th case is a strict prefix of its seed, since rng() % size is always less than size.
    // These i are even, so truncations are always read strictly.
    const Bytes input = i % 16 == 0 ? Bytes(seed.begin(), seed.begin() + static_cast<ptrdiff_t>(rng() % seed.size()))
                                    : mutate(seed, rng);
    const bool strict = i % 2 == 0;
    // With and without a length: sections are bounded by the data either way.
    const std::optional<uint64_t> len = i % 3 == 0 ? std::optional<uint64_t>(input.size()) : std::nullopt;
    Result<Compact> r = read_back(input, 0, len, strict);
    // A failed read is an accepted outcome. Only reads that open go on to exercise the block data.
    if (!r) continue;
    ++opened;
    exercise(*r);
  }
  // Enough mutations keep the archive valid to exercise the block reads.
  EXPECT_GT(opened, cases / 50);
}

}  // namespace test_archive
