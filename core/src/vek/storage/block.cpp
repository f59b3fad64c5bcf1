/*
 * Locates a block's frame through its two-slot location entry, checking it against the data bytes,
 * and decodes it into a caller buffer of exactly one block's size. It also builds an owned table
 * from the frames compaction hands over. The builder's used_ marks the end of committed frames:
 * write_compressed_block appends a whole frame, while frame_space lends the tail for in-place
 * compression and commit_block keeps the first len bytes of it, so each commit_block needs a
 * frame_space before it. into_table trims whatever lent space is left and validates through
 * BlockTable::make.
 */
#include "vek/storage/block.hpp"

#include <limits>
#include <new>

namespace vek {

Result<uint32_t> frame_length_u32(uint64_t len) {
  if (len > std::numeric_limits<uint32_t>::max()) [[unlikely]]
    return fail(ErrorKind::CodecError, "Compressed block of {} bytes is too large: a frame holds at most {} bytes",
                len, std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(len);
}

Result<std::span<const uint8_t>> block_frame(std::span<const uint8_t> data, std::span<const BlockLocation2> entries,
                                             uint64_t index) {
  // Each entry covers two blocks: index 5 reads entry 2, slot 1.
  const uint64_t entry = index / 2;
  const unsigned slot = static_cast<unsigned>(index % 2);
  if (entry >= entries.size()) [[unlikely]]
    return fail(ErrorKind::InvalidArchive, "Block {} has no location entry: the table has {} entries", index,
                entries.size());
  const uint64_t offset = entries[entry].offsets[slot];
  const uint64_t len = entries[entry].lengths[slot];
  // Testing len against size - offset only after offset <= size means no sum can wrap; offset 90,
  // len 20, size 100 fails because 20 > 10.
  if (offset > data.size() || len > data.size() - offset) [[unlikely]]
    return fail(ErrorKind::InvalidArchive,
                "Block {} lies outside the block data: offset {}, length {}, data length {}", index, offset, len,
                data.size());
  return data.subspan(offset, len);
}

namespace detail {

Status read_block(const DecoderCodecConfig& codec, std::span<const uint8_t> data,
                  std::span<const BlockLocation2> entries, uint32_t block_size, uint64_t index,
                  std::span<uint8_t> dst, ZSTD_DCtx* dctx, BufferPool& pool) {
  // u32 x u16: cannot overflow 64 bits.
  const uint64_t expected = uint64_t{block_size} * codec.dtype.itemsize();
  // The size is checked before the frame is looked up, so a wrong buffer is reported even when the
  // index is also bad.
  if (dst.size() != expected) [[unlikely]]
    return fail(ErrorKind::InvalidBufferSize, "Buffer size does not match block size: got {}, expected {}",
                dst.size(), expected);

  VEK_ASSIGN(const std::span<const uint8_t> frame, block_frame(data, entries, index));
  Decoder decoder(dctx, pool, codec.dtype, codec.filters);
  VEK_TRY(decoder.decode(frame, dst));
  return {};
}

}  // namespace detail

template <typename Blocks>
Result<BlockTable<Blocks>> BlockTable<Blocks>::make(Blocks blocks, uint64_t nblocks, uint32_t block_size,
                                                    DecoderCodecConfig codec)
  requires(!std::is_same_v<Blocks, BorrowedBlocks>)
{
  if (block_size == 0) [[unlikely]]
    return fail(ErrorKind::InvalidArgument, "block_size must be > 0");
  uint64_t nitems;
  // For example, 2^40 blocks of 2^25 items would need 2^65 items and are refused.
  if (__builtin_mul_overflow(nblocks, uint64_t{block_size}, &nitems)) [[unlikely]]
    return fail(ErrorKind::InvalidArgument, "Block table of {} blocks of {} items holds more than 2^64 items",
                nblocks, block_size);
  return BlockTable(std::move(blocks), nitems, block_size, std::move(codec));
}

template <typename Blocks>
BlockTable<BorrowedBlocks> BlockTable<Blocks>::as_ref() const {
  return BlockTable<BorrowedBlocks>(BorrowedBlocks{data(), entries()}, nitems_, block_size_, codec_);
}

// These three instantiations match the extern declarations in the header, so the members defined
// here are compiled only in this file.
template class BlockTable<OwnedBlocks>;
template class BlockTable<MmapBlocks>;
template class BlockTable<BorrowedBlocks>;

OwnedBlockTableBuilder OwnedBlockTableBuilder::start(uint64_t nblocks, uint32_t block_size,
                                                     DecoderCodecConfig codec, uint64_t expected_bytes) {
  const uint64_t count = block_entry_count(nblocks);
  std::vector<BlockLocation2> entries;
  // A count beyond what a vector can hold is an allocation failure like any other.
  if (count > entries.max_size()) [[unlikely]]
    throw std::bad_alloc();
  // Entries start zeroed, so a block that is never recorded reads as (0, 0).
  entries.resize(count, BlockLocation2{});
  BlockBytes data;
  // Only address space: pages are touched as frames land in them.
  if (expected_bytes > 0 && expected_bytes <= data.max_size()) {
    try {
      data.reserve(expected_bytes);
    } catch (const std::bad_alloc&) {
    }
  }
  return OwnedBlockTableBuilder(OwnedBlocks{std::move(data), std::move(entries)}, nblocks, block_size,
                                std::move(codec));
}

Status OwnedBlockTableBuilder::record(uint64_t index, uint64_t offset, uint64_t len) {
  if (index >= nblocks_) [[unlikely]]
    panicf("block index {} out of range for a table of {} blocks", index, nblocks_);
  VEK_ASSIGN(const uint32_t len32, frame_length_u32(len));
  BlockLocation2& entry = blocks_.entries[index / 2];
  entry.offsets[index % 2] = offset;
  entry.lengths[index % 2] = len32;
  return {};
}

Status OwnedBlockTableBuilder::write_compressed_block(uint64_t index, std::span<const uint8_t> frame) {
  if (index >= nblocks_) [[unlikely]]
    panicf("block index {} out of range for a table of {} blocks", index, nblocks_);
  // The length is checked before the append, so a refused frame leaves the data untouched and the
  // later record cannot fail on length.
  VEK_TRY(frame_length_u32(frame.size()));
  // Drops lent space that was never committed, so the frame lands directly after the committed
  // ones.
  blocks_.data.resize(used_);
  blocks_.data.insert(blocks_.data.end(), frame.begin(), frame.end());
  VEK_TRY(record(index, used_, frame.size()));
  used_ = blocks_.data.size();
  return {};
}

std::span<uint8_t> OwnedBlockTableBuilder::frame_space(uint64_t bound) {
  // Written as a subtraction so that used_ + bound cannot overflow.
  if (bound > blocks_.data.max_size() - used_) [[unlikely]]
    throw std::bad_alloc();
  // Growth may move the data, so a span from an earlier call is invalid after this one.
  blocks_.data.resize(used_ + bound);  // left uninitialised
  return std::span<uint8_t>(blocks_.data).subspan(used_);
}

Status OwnedBlockTableBuilder::commit_block(uint64_t index, uint64_t len) {
  VEK_ASSERT(used_ + len <= blocks_.data.size());
  VEK_TRY(record(index, used_, len));
  used_ += len;
  // Cuts off the unused rest of the lent space; later frames start at the new used_.
  blocks_.data.resize(used_);
  return {};
}

Result<OwnedBlockTable> OwnedBlockTableBuilder::into_table() && {
  blocks_.data.resize(used_);
  return OwnedBlockTable::make(std::move(blocks_), nblocks_, block_size_, std::move(codec_));
}

}  // namespace vek
