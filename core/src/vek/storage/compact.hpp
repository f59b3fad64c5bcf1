// Compact storage: the leaf that holds an array as zstd-compressed blocks.
//
// The array is cut into blocks of one block shape (the block shape of the
// node's spec); the block table holds one frame per block, numbered
// row-major over the block grid (last dim fastest), each decoding to a whole
// block in row-major order, zero-padded where it sticks out of the array.
// A read decodes only the blocks its region overlaps, each once.
//
// One node template covers the ways of holding the table: `Compact` owns its
// frames, `CompactMmap` keeps a memory map of an archive alive. Both offer
// their frames undecoded through as_compact(), so an archive writer can copy
// them as they are.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/block.hpp"
#include "vek/storage/buf.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"
#include "vek/storage/read_context.hpp"

namespace vek {

// The element-wise cost compact nodes report: decoding a block costs about
// as much as several element-wise stages, so reads above a compact leaf size
// their regions as if it were a deeper tree.
inline constexpr float COMPACT_ELEMENTWISE_COST = 8.0f;

// A borrowed view of a compact node's frames and layout: what as_compact()
// answers. Valid while the node (and, for a mapped node, its map) lives.
class CompactBorrowed {
 public:
  CompactBorrowed(BorrowedBlockTable table, ArraySpecOwned spec, DimDyn shape)
      : table_(std::move(table)), spec_(std::move(spec)), shape_(std::move(shape)) {}

  // The frames and location entries, undecoded, with the codec settings
  // needed to decode them.
  const BorrowedBlockTable& table() const { return table_; }
  // The node's spec: block shape, codec settings, read hints.
  ArraySpec spec() const { return spec_.as_spec(); }
  const BlockShape& block_shape() const { return spec_.dynamic.block_shape; }
  std::span<const uint64_t> shape() const { return shape_; }

 private:
  BorrowedBlockTable table_;
  ArraySpecOwned spec_;
  DimDyn shape_;
};

template <typename Blocks>
class ArrayBlockTableStorageBase final : public ArrayStorage {
 public:
  // The node over `table` for an array of `shape`. Its spec is
  // params.into_spec(shape, the table's dtype, block-compressed) with the
  // element-wise cost set to COMPACT_ELEMENTWISE_COST; callers pass params
  // that reproduce the table's block shape. Errors of into_spec unchanged,
  // and InvalidArgument when the block grid has more than 2^64 - 1 blocks.
  // The block shape is not compared with the table's block_size here: a
  // mismatch is refused by every read.
  static Result<ArrayBlockTableStorageBase> make(BlockTable<Blocks> table, std::span<const uint64_t> shape,
                                                 const ArrayParams& params);

  ArrayBlockTableStorageBase(ArrayBlockTableStorageBase&& other);
  ArrayBlockTableStorageBase& operator=(ArrayBlockTableStorageBase&&) = delete;
  ArrayBlockTableStorageBase(const ArrayBlockTableStorageBase&) = delete;
  ArrayBlockTableStorageBase& operator=(const ArrayBlockTableStorageBase&) = delete;

  // Checks the region's rank, its ranges, then `out`. Without `out` the
  // result is a Pooled row-major buffer. Decoding errors: CodecError of the
  // codec, InvalidBufferSize when the block shape does not match the table's
  // block size, InvalidArchive for a block without a valid location entry.
  // A failed read may leave part of `out` written.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return table_.element_type(); }
  ArraySpec spec() const override { return spec_.as_spec(); }
  // "Compact", no children, for every way of holding the table.
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Compact"); }
  const CompactBorrowed* as_compact() const override { return &view_; }

  const BlockTable<Blocks>& table() const { return table_; }
  const BlockShape& block_shape() const { return spec_.dynamic.block_shape; }

 private:
  ArrayBlockTableStorageBase(BlockTable<Blocks> table, ArraySpecOwned spec, DimDyn shape);
  CompactBorrowed make_view() const;

  BlockTable<Blocks> table_;
  ArraySpecOwned spec_;
  DimDyn shape_;
  // Borrows table_'s frames, which stay in place when the node moves.
  CompactBorrowed view_;
};

extern template class ArrayBlockTableStorageBase<OwnedBlocks>;
extern template class ArrayBlockTableStorageBase<MmapBlocks>;

using Compact = ArrayBlockTableStorageBase<OwnedBlocks>;
using CompactMmap = ArrayBlockTableStorageBase<MmapBlocks>;

// ---- The read engine -----------------------------------------------------------

// The frames a read decodes from, by their parts (any kind of table).
struct CompactBlockSource {
  const DecoderCodecConfig* codec;
  std::span<const uint8_t> data;
  std::span<const BlockLocation2> entries;
  uint32_t block_size;  // items per block as the table records it

  template <typename Blocks>
  static CompactBlockSource of(const BlockTable<Blocks>& table) {
    return {&table.codec(), table.data(), table.entries(), table.block_size()};
  }
};

// Reads `region` (already validated against `shape`, non-empty) of the
// compact array of `shape` and `block_shape` into `dst`, which must cover the
// region at its strides (a panic otherwise). Decodes each overlapped block
// once: a region that is exactly one block landing contiguously is decoded
// straight into `dst`; otherwise fully covered blocks whose bytes land
// contiguously are decoded in place and every other block goes through one
// pooled scratch block from which the overlap is copied.
Status read_compact_region(std::span<const uint64_t> shape, std::span<const uint32_t> block_shape,
                           const CompactBlockSource& source, std::span<const Range> region, StridedBuf& dst,
                           ReadContext& ctx);

// ---- Read statistics -------------------------------------------------------------

// How compact reads on this thread decoded their blocks, counted while a
// CompactReadStatsScope is active (tests and benchmarks; reads without one
// only test a thread-local pointer).
struct CompactReadStats {
  uint64_t fast = 0;      // reads of exactly one block, decoded straight into the destination
  uint64_t in_place = 0;  // fully covered blocks decoded straight into the destination
  uint64_t scratch = 0;   // blocks decoded into the scratch block, overlap copied out
  std::vector<uint64_t> decoded;  // every decoded block index, in decode order

  uint64_t total() const { return fast + in_place + scratch; }
};

// Directs the counts of compact reads on this thread to `stats` for its
// lifetime; scopes nest (the outer one resumes afterwards).
class CompactReadStatsScope {
 public:
  explicit CompactReadStatsScope(CompactReadStats& stats);
  ~CompactReadStatsScope();
  CompactReadStatsScope(const CompactReadStatsScope&) = delete;
  CompactReadStatsScope& operator=(const CompactReadStatsScope&) = delete;

 private:
  CompactReadStats* previous_;
};

}  // namespace vek
