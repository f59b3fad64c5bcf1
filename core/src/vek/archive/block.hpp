// The block-table section of an archive: one block table on disk.
//
//   header      varint length + BlockTableHeader
//   record      32 bytes: u64 table_offset, table_len, data_offset, data_len
//   padding     0 to 7 zero bytes: the table starts at an absolute stream
//               position that is a multiple of 8, so a memory-mapped table
//               can be used in place
//   table       ceil(n / 2) BlockLocation2 entries (24 bytes each)
//   data        the n zstd frames, back to back
//
// Offsets in the record are relative to the archive start; offsets in the
// entries are relative to the data section. Integers are little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vek/archive/common.hpp"
#include "vek/archive/io.hpp"
#include "vek/codec/codec.hpp"
#include "vek/error.hpp"
#include "vek/storage/block.hpp"

namespace vek {

inline constexpr size_t SECTION_RECORD_SIZE = 32;

// The most bytes one decoded block may hold. A reader allocates a whole
// block to decode one, so a block size read from a file must be bounded;
// writers refuse what readers would.
inline constexpr uint64_t BLOCK_BYTES_MAX = UINT32_MAX;

// Checks a block of `block_size` items of `itemsize` bytes against
// BLOCK_BYTES_MAX; `kind` is the kind of the error.
Status check_block_bytes(uint64_t block_size, uint64_t itemsize, ErrorKind kind);

// Streams one section into an archive while the blocks are produced: only
// the location entries stay in memory; each frame is written as it arrives.
// Borrows the archive writer from start to finalize; nothing else may
// write to it in between. A failure leaves the partial section in the target.
class BlockArchiveWriter final : public BlockTableBuilder {
 public:
  // Writes the header, a zero record and the padding, then seeks past the
  // space of the location table, where the first frame goes. Refuses
  // (InvalidArgument) blocks of more than BLOCK_BYTES_MAX bytes and dtypes
  // nested deeper than an archive holds, before writing anything.
  static Result<BlockArchiveWriter> start(ArchiveWriter& archive, uint64_t nblocks, uint32_t block_size,
                                          const DecoderCodecConfig& codec);

  // Appends the frame and records it under `index` (< nblocks, else a
  // panic). A frame of 2^32 bytes or more is refused, never truncated.
  Status write_compressed_block(uint64_t index, std::span<const uint8_t> frame) override;
  // Writes the location table and the record, then leaves the target at the
  // end of the archive. Call once.
  Status finalize() override;

 private:
  friend Status write_content(const BorrowedBlockTable& table, ArchiveWriter& archive);
  // Records the next `len` bytes of the data section as block `index`'s
  // frame, without writing them.
  Status record_frame(uint64_t index, uint64_t len);

  BlockArchiveWriter(ArchiveWriter& archive, uint64_t nblocks, uint64_t record_pos, uint64_t table_pos,
                     uint64_t data_pos);

  std::vector<BlockLocation2> locations_;
  ArchiveWriter* archive_;
  uint64_t nblocks_;
  uint64_t record_pos_;
  uint64_t table_pos_;
  uint64_t data_pos_;
  uint64_t data_len_ = 0;
};

// Copies a table into a new section without decoding a frame: frames in
// index order, packed from offset 0, codec settings unchanged. Frames that
// lie back to back in the source go out in one write. An entry that points
// outside the table's data (possible for a minimally validated file) fails
// with InvalidArchive instead of being read.
Status write_content(const BorrowedBlockTable& table, ArchiveWriter& archive);

// Where the data and the table of a section read by memory map live: the
// map of the whole file and the archive start's offset in it.
struct MmapSource {
  std::shared_ptr<const MemoryMap> map;
  uint64_t base;
};

// Parses and validates a section at the reader's position. Always checks
// the header, both sections' bounds (the archive length, and for a map the
// map itself), block size, item count, entry count and dtype; `strict`
// adds the scan of every block's (offset, len) against the data section.
// The owned form copies both sections; the mapped form views them in the map.
Result<OwnedBlockTable> read_content(ArchiveReader& reader, bool strict);
Result<MmapBlockTable> read_content(ArchiveReader& reader, const MmapSource& source, bool strict);

// InvalidArchive "invalid block location: an (offset, len) pair is out of
// bounds" unless every block 0..n-1 lies inside `data_len` bytes.
Status check_block_locations(std::span<const BlockLocation2> entries, uint64_t nblocks, uint64_t data_len);

}  // namespace vek
