/*
 * Writes and reads the block-table section of an archive. On disk the section is a
 * BlockTableHeader message, a fixed-size record, zero padding up to an 8-byte absolute position, a
 * table of BlockLocation2 entries holding two blocks each, and then the frames back to back.
 * Writing must go in order: start reserves the record and the table, frames are appended while
 * their offsets and lengths are kept in memory, and finalize seeks back to fill in table and
 * record before moving to the end. Reading parses header and record, then fetches data and table
 * either by copy (OwnedSections) or as views into a map (MappedSections), and checks them against
 * the header's counts.
 */
#include "vek/archive/block.hpp"

#include <array>
#include <cstring>
#include <new>

#include "vek/archive/schema/dtype_message.hpp"

namespace vek {

namespace {

constexpr uint64_t LOCATION_SIZE = sizeof(BlockLocation2);

std::unexpected<Error> position_overflow() {
  return fail(ErrorKind::Io, "IO error: archive position past 2^64 - 1");
}

void put_u64_le(uint8_t* out, uint64_t v) { std::memcpy(out, &v, 8); }
uint64_t get_u64_le(const uint8_t* in) {
  uint64_t v;
  std::memcpy(&v, in, 8);
  return v;
}

}  // namespace

// The caller picks the error kind: InvalidArgument while writing, InvalidArchive while reading.
// Both the 64-bit overflow and a result above BLOCK_BYTES_MAX fail.
Status check_block_bytes(uint64_t block_size, uint64_t itemsize, ErrorKind kind) {
  uint64_t bytes;
  if (__builtin_mul_overflow(block_size, itemsize, &bytes) || bytes > BLOCK_BYTES_MAX) [[unlikely]]
    return fail(kind, "block of {} items of {} bytes is too large: a block holds at most {} bytes", block_size,
                itemsize, BLOCK_BYTES_MAX);
  return {};
}

// ---- Writing -------------------------------------------------------------------

BlockArchiveWriter::BlockArchiveWriter(ArchiveWriter& archive, uint64_t nblocks, uint64_t record_pos,
                                       uint64_t table_pos, uint64_t data_pos)
    : archive_(&archive), nblocks_(nblocks), record_pos_(record_pos), table_pos_(table_pos), data_pos_(data_pos) {}

Result<BlockArchiveWriter> BlockArchiveWriter::start(ArchiveWriter& archive, uint64_t nblocks, uint32_t block_size,
                                                     const DecoderCodecConfig& codec) {
  // Every size limit is checked before anything is written, so a rejected table leaves no bytes
  // behind from this call.
  VEK_TRY(check_block_bytes(block_size, codec.dtype.itemsize(), ErrorKind::InvalidArgument));
  if (const uint32_t depth = dtype_struct_depth(codec.dtype); depth > ARCHIVE_DTYPE_DEPTH_MAX) [[unlikely]]
    return fail(ErrorKind::UnsupportedDtype, "dtype nests structs {} levels deep; an archive holds at most {}", depth,
                ARCHIVE_DTYPE_DEPTH_MAX);
  uint64_t nitems;
  if (__builtin_mul_overflow(nblocks, uint64_t{block_size}, &nitems)) [[unlikely]]
    return fail(ErrorKind::InvalidArgument, "Block table of {} blocks of {} items holds more than 2^64 items",
                nblocks, block_size);
  const uint64_t entries = block_entry_count(nblocks);
  uint64_t table_len;
  if (__builtin_mul_overflow(entries, LOCATION_SIZE, &table_len)) [[unlikely]]
    return position_overflow();

  v1::BlockTableHeader header;
  header.dtype = dtype_to_proto(codec.dtype);
  header.nitems = nitems;
  header.block_size = block_size;
  // The codec is always Zstd. Any filter other than ByteShuffle is written as BitShuffle.
  header.codec = v1::Codec{v1::Codec::Kind::Zstd};
  for (Filter f : codec.filters)
    header.filters.push_back(
        v1::Filter{f == Filter::ByteShuffle ? v1::Filter::Kind::ByteShuffle : v1::Filter::Kind::BitShuffle});
  // This flag tells the reader that a record follows the header, and read_content_impl rejects a
  // header without it.
  header.section_record = true;

  BufWriter& w = archive.writer();
  auto io = [](const IoError& e) { return std::unexpected(io_error(e)); };
  if (IoStatus ok = archive.write_message(header); !ok) return io(ok.error());
  // The record's position is kept so that finalize can seek back and overwrite the zeros reserved
  // here.
  const IoResult<uint64_t> record_pos = w.position();
  if (!record_pos) return io(record_pos.error());
  static constexpr std::array<uint8_t, SECTION_RECORD_SIZE> ZERO_RECORD{};
  if (IoStatus ok = w.write_all(ZERO_RECORD); !ok) return io(ok.error());

  // The padding aligns the absolute position, so that the table of an
  // archive appended at any offset of a file can be mapped in place.
  const IoResult<uint64_t> p = w.position();
  if (!p) return io(p.error());
  // For example, position 37 gives (8 - 5) % 8 = 3 bytes of padding, putting the table at 40.
  // Position 40 gives (8 - 0) % 8 = 0.
  const uint64_t pad = (8 - *p % 8) % 8;
  static constexpr std::array<uint8_t, 8> ZERO_PAD{};
  if (IoStatus ok = w.write_all(std::span<const uint8_t>(ZERO_PAD).first(pad)); !ok) return io(ok.error());
  uint64_t table_pos, data_pos;
  // The positions are the table start and the first frame, which sits right after the table's
  // entries × LOCATION_SIZE bytes.
  if (__builtin_add_overflow(*p, pad, &table_pos) || __builtin_add_overflow(table_pos, table_len, &data_pos))
    [[unlikely]]
    return position_overflow();
  // The table's space is reserved by the seek; finalize fills it.
  if (IoResult<uint64_t> at = w.seek(SeekFrom::from_start(data_pos)); !at) return io(at.error());

  BlockArchiveWriter writer(archive, nblocks, *record_pos, table_pos, data_pos);
  // An entry count too large for the vector is reported as an allocation failure before the resize
  // is tried.
  if (entries > writer.locations_.max_size()) [[unlikely]]
    throw std::bad_alloc();
  // Entries start zeroed, so a block that is never recorded stays at offset 0 with length 0.
  writer.locations_.resize(static_cast<size_t>(entries), BlockLocation2{});
  return writer;
}

// Offsets are relative to the start of the data section and follow the order in which frames are
// recorded. For example, frames of 100 and 50 bytes for blocks 0 and 1 give (0, 100) and (100,
// 50), both stored in entry 0.
Status BlockArchiveWriter::record_frame(uint64_t index, uint64_t len) {
  if (index >= nblocks_) [[unlikely]]
    panicf("block index {} out of range for a table of {} blocks", index, nblocks_);
  // The table stores each length in 32 bits, so a larger frame fails here, before data_len_ or any
  // entry changes.
  VEK_ASSIGN(const uint32_t len32, frame_length_u32(len));
  uint64_t data_end;
  if (__builtin_add_overflow(data_len_, len, &data_end)) [[unlikely]]
    return position_overflow();
  BlockLocation2& entry = locations_[index / 2];
  entry.offsets[index % 2] = data_len_;
  entry.lengths[index % 2] = len32;
  data_len_ = data_end;
  return {};
}

Status BlockArchiveWriter::write_compressed_block(uint64_t index, std::span<const uint8_t> frame) {
  // Checked and recorded first: a frame that cannot be recorded is not written.
  const uint64_t before = data_len_;
  VEK_TRY(record_frame(index, frame.size()));
  if (IoStatus ok = archive_->writer().write_all(frame); !ok) {
    // Only the running data length is rolled back, so that a failed frame does not shift the
    // offsets of later frames.
    data_len_ = before;
    return std::unexpected(io_error(ok.error()));
  }
  return {};
}

Status BlockArchiveWriter::finalize() {
  BufWriter& w = archive_->writer();
  const uint64_t start = archive_->start_pos();
  uint64_t archive_end;
  if (__builtin_add_overflow(data_pos_, data_len_, &archive_end)) [[unlikely]]
    return position_overflow();
  std::array<uint8_t, SECTION_RECORD_SIZE> record{};
  // Table and data offsets in the record count from the archive start, not from the file start.
  // The two lengths are the table's reserved size and the total frame bytes.
  put_u64_le(record.data() + 0, table_pos_ - start);
  put_u64_le(record.data() + 8, data_pos_ - table_pos_);
  put_u64_le(record.data() + 16, data_pos_ - start);
  put_u64_le(record.data() + 24, data_len_);

  auto io = [](const IoError& e) { return std::unexpected(io_error(e)); };
  if (auto at = w.seek(SeekFrom::from_start(table_pos_)); !at) return io(at.error());
  // The entries are written as their raw in-memory bytes, which is the same layout MappedSections
  // views in place when reading.
  const auto table = std::as_bytes(std::span<const BlockLocation2>(locations_));
  if (IoStatus ok = w.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(table.data()), table.size()));
      !ok)
    return io(ok.error());
  if (auto at = w.seek(SeekFrom::from_start(record_pos_)); !at) return io(at.error());
  if (IoStatus ok = w.write_all(record); !ok) return io(ok.error());
  // Seeking past the last frame leaves the writer at the end of the archive after the earlier
  // seeks back.
  if (auto at = w.seek(SeekFrom::from_start(archive_end)); !at) return io(at.error());
  // Frees the in-memory table once it has been written.
  locations_ = {};
  return {};
}

Status write_content(const BorrowedBlockTable& table, ArchiveWriter& archive) {
  const uint64_t nblocks = table.nblocks();
  // The source table's block size and codec go into the new header unchanged, and the frames are
  // copied without being decoded.
  VEK_ASSIGN(BlockArchiveWriter writer, BlockArchiveWriter::start(archive, nblocks, table.block_size(), table.codec()));
  // Frames that follow one another in the source (the usual case for a
  // table built by compaction) are written as one run: the same bytes in
  // fewer, larger writes.
  const std::span<const uint8_t> data = table.data();
  const uint8_t* run = nullptr;
  size_t run_len = 0;
  auto write_run = [&]() -> Status {
    if (run_len == 0) return {};
    if (IoStatus ok = archive.writer().write_all(std::span<const uint8_t>(run, run_len)); !ok)
      return std::unexpected(io_error(ok.error()));
    run_len = 0;
    return {};
  };
  // Frames are recorded in block-index order, so the new offsets are recomputed from zero in that
  // order, whatever their positions in the source data.
  for (uint64_t i = 0; i < nblocks; ++i) {
    VEK_ASSIGN(const std::span<const uint8_t> frame, block_frame(data, table.entries(), i));
    VEK_TRY(writer.record_frame(i, frame.size()));
    // For example, a frame at data + 0 of 10 bytes followed by one at data + 10 of 20 bytes
    // becomes one 30-byte write. A frame at any other address flushes the current run first.
    if (run_len != 0 && run + run_len == frame.data()) {
      run_len += frame.size();
      continue;
    }
    VEK_TRY(write_run());
    run = frame.data();
    run_len = frame.size();
  }
  // The last run is flushed before finalize seeks away from the end of the data.
  VEK_TRY(write_run());
  return writer.finalize();
}

// ---- Reading -------------------------------------------------------------------

Status check_block_locations(std::span<const BlockLocation2> entries, uint64_t nblocks, uint64_t data_len) {
  VEK_ASSERT(entries.size() >= block_entry_count(nblocks));
  for (uint64_t i = 0; i < nblocks; ++i) {
    const uint64_t o = entries[i / 2].offsets[i % 2];
    const uint64_t l = entries[i / 2].lengths[i % 2];
    // Written as l > data_len - o so that o + l cannot overflow. For example, data_len 100, o 90
    // and l 20 fails because 20 > 10.
    if (o > data_len || l > data_len - o) [[unlikely]]
      return fail(ErrorKind::InvalidArchive, "invalid block location: an (offset, len) pair is out of bounds");
  }
  return {};
}

namespace {

// Sections copied into memory.
struct OwnedSections {
  using Blocks = OwnedBlocks;

  // Frames in an uninitialised buffer (no zeroing before the read), entries
  // in a plain vector.
  template <typename T>
  using Vec = std::conditional_t<std::is_same_v<T, uint8_t>, BlockBytes, std::vector<T>>;

  template <typename T>
  Result<Vec<T>> read(ArchiveReader& reader, uint64_t offset, uint64_t len) const {
    // The bounds are checked before the seek and before any allocation, so a section reaching past
    // the source fails without reading.
    VEK_TRY(reader.check_section_bounds(offset, len));
    if (len % sizeof(T) != 0) return fail(ErrorKind::InvalidArchive, "section size is not a multiple of item size");
    Vec<T> out;
    if (IoStatus ok = reader.seek(offset); !ok) return std::unexpected(io_error(ok.error()));
    if (IoStatus ok = read_exact_growing(reader, len, out); !ok) return std::unexpected(io_error(ok.error()));
    return out;
  }

  Blocks make(BlockBytes data, std::vector<BlockLocation2> entries) const {
    return OwnedBlocks{std::move(data), std::move(entries)};
  }
};

// Sections viewed in a map of the whole file.
struct MappedSections {
  using Blocks = MmapBlocks;
  // A borrowed pointer, so the MmapSource must outlive every read through these sections.
  const MmapSource* source;

  template <typename T>
  Result<std::span<const T>> read(ArchiveReader& reader, uint64_t offset, uint64_t len) const {
    VEK_TRY(reader.check_section_bounds(offset, len));
    if (len % sizeof(T) != 0) return fail(ErrorKind::InvalidArchive, "section size is not a multiple of item size");
    const std::span<const uint8_t> map = source->map->bytes();
    // The check uses the real address inside the map, so a table whose entries need more than byte
    // alignment is rejected unless it lands on a multiple of that alignment.
    const uintptr_t address = reinterpret_cast<uintptr_t>(map.data()) + source->base + offset;
    if (alignof(T) > 1 && address % alignof(T) != 0)
      return fail(ErrorKind::InvalidArchive, "data section offset is not properly aligned");
    // The archive length the caller gave may reach past the file: a view
    // must stay inside the map.
    uint64_t begin, end;
    // base + offset + len is computed with overflow checks and must end inside the map. This holds
    // even when the archive length given by the caller is larger than the file.
    if (__builtin_add_overflow(source->base, offset, &begin) || __builtin_add_overflow(begin, len, &end) ||
        end > map.size())
      return fail(ErrorKind::InvalidArchive, "section is out of the bounds of the mapped file");
    // An empty section yields an empty span with no pointer into the map.
    if (len == 0) return std::span<const T>();
    return std::span<const T>(reinterpret_cast<const T*>(map.data() + begin), len / sizeof(T));
  }

  Blocks make(std::span<const uint8_t> data, std::span<const BlockLocation2> entries) const {
    return MmapBlocks{source->map, data, entries};
  }
};

template <typename Sections>
Result<BlockTable<typename Sections::Blocks>> read_content_impl(ArchiveReader& reader, const Sections& sections,
                                                                bool strict) {
  IoResult<v1::BlockTableHeader> read_header = reader.read_block_table_header();
  if (!read_header) return std::unexpected(io_error(read_header.error()));
  const v1::BlockTableHeader& header = *read_header;
  // Each header field is checked before the record is read: the codec must be Zstd, the filter
  // count must be within FILTERS_MAX, and no filter may be None.
  if (!header.codec || header.codec->kind != v1::Codec::Kind::Zstd)
    return fail(ErrorKind::InvalidArchive, "unknown or missing codec in header");
  if (header.filters.size() > FILTERS_MAX) return fail(ErrorKind::InvalidArchive, "too many filters in header");
  FilterList filters;
  for (const v1::Filter& f : header.filters) {
    if (f.kind == v1::Filter::Kind::None) return fail(ErrorKind::InvalidArchive, "unknown filter in header");
    filters.push_back(f.kind == v1::Filter::Kind::ByteShuffle ? Filter::ByteShuffle : Filter::BitShuffle);
  }
  if (!header.section_record)
    return fail(ErrorKind::InvalidArchive, "missing or unknown body description in header");

  // The record directly follows the header, and its four fields are read in the order finalize
  // writes them.
  std::array<uint8_t, SECTION_RECORD_SIZE> record;
  if (IoStatus ok = reader.read_exact(record); !ok) return std::unexpected(io_error(ok.error()));
  const uint64_t table_offset = get_u64_le(record.data() + 0);
  const uint64_t table_len = get_u64_le(record.data() + 8);
  const uint64_t data_offset = get_u64_le(record.data() + 16);
  const uint64_t data_len = get_u64_le(record.data() + 24);

  // The data first, although the table lies in front of it.
  VEK_ASSIGN(auto data, sections.template read<uint8_t>(reader, data_offset, data_len));
  VEK_ASSIGN(auto entries, sections.template read<BlockLocation2>(reader, table_offset, table_len));

  const auto block_size = static_cast<uint32_t>(header.block_size);
  if (block_size == 0) return fail(ErrorKind::InvalidArchive, "block_size must be > 0");
  // For example, nitems 84 with block_size 28 gives nblocks 3. nitems 85 is rejected.
  if (header.nitems % block_size != 0)
    return fail(ErrorKind::InvalidArchive, "nitems {} is not a multiple of block_size {}", header.nitems, block_size);
  const uint64_t nblocks = header.nitems / block_size;
  const uint64_t expected_entries = block_entry_count(nblocks);
  // The entry count must match exactly. A longer or shorter table fails even when the extra
  // entries would never be read.
  if (entries.size() != expected_entries)
    return fail(ErrorKind::InvalidArchive, "block locations length {} does not match expected {} for {} blocks",
                entries.size(), expected_entries, nblocks);
  // Without strict, the frame locations are not checked against the data size here.
  if (strict) VEK_TRY(check_block_locations(entries, nblocks, data.size()));
  if (!header.dtype) return fail(ErrorKind::InvalidArchive, "missing dtype in header");
  VEK_ASSIGN(Dtype dtype, dtype_from_proto(*header.dtype));
  // Checked again on read because the dtype and block size come from the file, this time with
  // InvalidArchive as the error kind.
  VEK_TRY(check_block_bytes(block_size, dtype.itemsize(), ErrorKind::InvalidArchive));

  // Sections::make wraps the data and entries as owned buffers or as map views together with the
  // shared map, and the table takes nblocks, block size and codec.
  return BlockTable<typename Sections::Blocks>::make(sections.make(std::move(data), std::move(entries)), nblocks,
                                                     block_size, DecoderCodecConfig{std::move(dtype), filters});
}

}  // namespace

Result<OwnedBlockTable> read_content(ArchiveReader& reader, bool strict) {
  // Copy path: the sections are read into memory owned by the returned table.
  return read_content_impl(reader, OwnedSections{}, strict);
}

Result<MmapBlockTable> read_content(ArchiveReader& reader, const MmapSource& source, bool strict) {
  // Map path: the returned table's data and entries are views into source's map.
  return read_content_impl(reader, MappedSections{&source}, strict);
}

}  // namespace vek
