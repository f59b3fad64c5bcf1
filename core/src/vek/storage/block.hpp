// The block table of one compact array: the concatenated zstd frames of its
// blocks, the location entries that say where each block's frame lies, and
// what a reader needs to decode them. Tables know blocks only by linear
// index; block shapes and grids belong to the storage node.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vek/codec/codec.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/util/buf_pool.hpp"

namespace vek {

// One location entry, describing blocks 2i (slot 0) and 2i + 1 (slot 1).
// This is also the stored layout of the location table in archive files, and
// a memory-mapped table is used in place, so the in-memory layout is binding:
//
//   offset 0:  u64  frame offset of slot 0
//   offset 8:  u64  frame offset of slot 1
//   offset 16: u32  frame length of slot 0
//   offset 20: u32  frame length of slot 1
//
// all little-endian, offsets counted from the start of the table's data
// bytes. An unused slot (slot 1 of the last entry of an odd block count, or
// a block never written) is (0, 0).
struct BlockLocation2 {
  uint64_t offsets[2];
  uint32_t lengths[2];
  friend bool operator==(const BlockLocation2&, const BlockLocation2&) = default;
};
static_assert(std::endian::native == std::endian::little, "block entries are stored little-endian");
static_assert(sizeof(BlockLocation2) == 24 && alignof(BlockLocation2) == 8);
static_assert(std::is_standard_layout_v<BlockLocation2> && std::is_trivially_copyable_v<BlockLocation2>);
static_assert(offsetof(BlockLocation2, offsets) == 0 && offsetof(BlockLocation2, lengths) == 16);

// Entries needed for `nblocks` blocks: ceil(nblocks / 2).
constexpr uint64_t block_entry_count(uint64_t nblocks) { return nblocks / 2 + nblocks % 2; }

// The length of a frame as an entry stores it. A frame of 4 GiB or more
// cannot be described by the 32-bit field and is refused (CodecError), never
// truncated. Every sink of compressed blocks records lengths through this.
Result<uint32_t> frame_length_u32(uint64_t len);

// ---- How a table holds its bytes ---------------------------------------------

// A byte vector whose growth leaves new bytes uninitialised: frames are
// compressed straight into its tail, and zero-filling that space first
// would touch every page twice.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using BlockBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// Frames and entries owned in memory.
struct OwnedBlocks {
  BlockBytes data;
  std::vector<BlockLocation2> entries;
};

// Frames and entries inside a read-only memory map, kept mapped by `map` (an
// opaque shared owner: the map is released when its last holder goes). The
// entries must be 8-byte aligned in memory.
struct MmapBlocks {
  std::shared_ptr<const void> map;
  std::span<const uint8_t> data;
  std::span<const BlockLocation2> entries;
};

// Frames and entries of another table, which must outlive this one.
struct BorrowedBlocks {
  std::span<const uint8_t> data;
  std::span<const BlockLocation2> entries;
};

// The frame of block `index`. Entries may come from a file that was only
// minimally validated, so the entry is checked against the data: an index
// without an entry, or an entry reaching outside `data`, is InvalidArchive.
Result<std::span<const uint8_t>> block_frame(std::span<const uint8_t> data, std::span<const BlockLocation2> entries,
                                             uint64_t index);

namespace detail {
// The one decoding routine behind every kind of table.
Status read_block(const DecoderCodecConfig& codec, std::span<const uint8_t> data,
                  std::span<const BlockLocation2> entries, uint32_t block_size, uint64_t index,
                  std::span<uint8_t> dst, ZSTD_DCtx* dctx, BufferPool& pool);
}  // namespace detail

// Immutable once made. Invariants: block_size >= 1 and nitems = nblocks x
// block_size. The entry count and the entries themselves are NOT trusted:
// read_block checks the entry it uses against the data bytes.
template <typename Blocks>
class BlockTable {
 public:
  // Fails with InvalidArgument "block_size must be > 0", or when nblocks x
  // block_size does not fit in 64 bits. Nothing else is checked here.
  static Result<BlockTable> make(Blocks blocks, uint64_t nblocks, uint32_t block_size, DecoderCodecConfig codec)
    requires(!std::is_same_v<Blocks, BorrowedBlocks>);

  // A view of the same frames and entries, with copies of the dtype and
  // filters; it must not outlive this table.
  BlockTable<BorrowedBlocks> as_ref() const;

  // The element type the storage node reports: a copy of the codec's dtype.
  const TypeDyn& element_type() const { return element_type_; }
  const Dtype& dtype() const { return element_type_.dtype(); }
  const DecoderCodecConfig& codec() const { return codec_; }
  std::span<const uint8_t> data() const { return std::span<const uint8_t>(blocks_.data); }
  std::span<const BlockLocation2> entries() const { return std::span<const BlockLocation2>(blocks_.entries); }
  const Blocks& blocks() const { return blocks_; }
  // Items stored, edge padding included.
  uint64_t nitems() const { return nitems_; }
  // Items per block.
  uint32_t block_size() const { return block_size_; }
  uint64_t nblocks() const { return nitems_ / block_size_; }

  // Decodes block `index` into `dst`, which must be exactly block_size x
  // item size bytes long (else InvalidBufferSize "Buffer size does not match
  // block size: got {}, expected {}", nothing decoded). An index without an
  // entry, or an entry outside the data bytes, is an InvalidArchive error;
  // frames zstd or a filter rejects, or that decode to another size, give the
  // codec's CodecError. Decodes with the context's zstd context; scratch
  // comes from its pool.
  Status read_block(uint64_t index, std::span<uint8_t> dst, ReadContext& ctx) const {
    return detail::read_block(codec_, data(), entries(), block_size_, index, dst, ctx.dctx(), ctx.pool());
  }

 private:
  template <typename>
  friend class BlockTable;
  BlockTable(Blocks blocks, uint64_t nitems, uint32_t block_size, DecoderCodecConfig codec)
      : element_type_(codec.dtype), codec_(std::move(codec)), blocks_(std::move(blocks)), nitems_(nitems),
        block_size_(block_size) {}

  TypeDyn element_type_;
  DecoderCodecConfig codec_;
  Blocks blocks_;
  uint64_t nitems_;
  uint32_t block_size_;
};

using OwnedBlockTable = BlockTable<OwnedBlocks>;
using MmapBlockTable = BlockTable<MmapBlocks>;
using BorrowedBlockTable = BlockTable<BorrowedBlocks>;

extern template class BlockTable<OwnedBlocks>;
extern template class BlockTable<MmapBlocks>;
extern template class BlockTable<BorrowedBlocks>;

// ---- Sinks of compressed blocks ------------------------------------------------

// Where compaction hands its frames: the in-memory builder below, or an
// archive being written. Blocks arrive once each, in any order.
class BlockTableBuilder {
 public:
  virtual ~BlockTableBuilder() = default;
  // Takes the complete frame of block `index`.
  virtual Status write_compressed_block(uint64_t index, std::span<const uint8_t> frame) = 0;
  // A sink that stores frames in memory may lend the space where the next
  // frame goes, `bound` bytes, so that it is compressed in place; the frame
  // is then handed over with commit_block. Empty: the sink lends none, and
  // frames arrive through write_compressed_block.
  virtual std::span<uint8_t> frame_space(uint64_t bound) { return {}; }
  // Takes the first `len` bytes of the space frame_space lent last, as the
  // frame of block `index`. Only called after frame_space lent space.
  virtual Status commit_block(uint64_t index, uint64_t len) { panic("commit_block on a sink that lends no space"); }
  // Called once after the last block.
  virtual Status finalize() = 0;
};

// Collects frames in arrival order and records each one's location under its
// block index. A block never written keeps (0, 0); a block written twice
// names the second frame and leaves the first one unreferenced.
class OwnedBlockTableBuilder final : public BlockTableBuilder {
 public:
  // Empty data and ceil(nblocks / 2) zeroed entries. `expected_bytes`, when
  // not 0, is how much frame data is likely to arrive: reserved up front so
  // the data never moves while it grows (if that much cannot be had, the
  // data grows as it comes).
  static OwnedBlockTableBuilder start(uint64_t nblocks, uint32_t block_size, DecoderCodecConfig codec,
                                      uint64_t expected_bytes = 0);

  // A frame of 4 GiB or more is refused (see frame_length_u32) and nothing
  // is recorded. An index >= nblocks is a broken invariant (panic).
  Status write_compressed_block(uint64_t index, std::span<const uint8_t> frame) override;
  // The tail of the data, grown to `bound` free bytes.
  std::span<uint8_t> frame_space(uint64_t bound) override;
  Status commit_block(uint64_t index, uint64_t len) override;
  Status finalize() override { return {}; }

  // The finished table (BlockTable::make over the collected parts).
  Result<OwnedBlockTable> into_table() &&;

  uint64_t nblocks() const { return nblocks_; }
  uint32_t block_size() const { return block_size_; }
  const DecoderCodecConfig& codec() const { return codec_; }
  std::span<const uint8_t> data() const { return std::span<const uint8_t>(blocks_.data).first(used_); }
  std::span<const BlockLocation2> entries() const { return blocks_.entries; }

 private:
  OwnedBlockTableBuilder(OwnedBlocks blocks, uint64_t nblocks, uint32_t block_size, DecoderCodecConfig codec)
      : blocks_(std::move(blocks)), codec_(std::move(codec)), nblocks_(nblocks), block_size_(block_size) {}

  // Records the frame of `len` bytes at `offset` under `index`.
  Status record(uint64_t index, uint64_t offset, uint64_t len);

  OwnedBlocks blocks_;
  DecoderCodecConfig codec_;
  uint64_t nblocks_;
  uint32_t block_size_;
  // Bytes of data holding committed frames; the data beyond is lent space.
  uint64_t used_ = 0;
};

}  // namespace vek
