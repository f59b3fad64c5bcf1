// How an array is cut into blocks, compressed and read.
//
// ArrayParams is what a user asked for (every field optional); `tune`
// completes it for one shape and item size from the CPU cache sizes. An
// ArraySpec is what every storage node reports: the resolved layout and codec
// settings plus read hints. Its immutable part (read size, block size, codec)
// is created once by a leaf and shared by every operation node above it; the
// per-node part (block shape, hints) is a small value each node derives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vek/codec/encoder_params.hpp"
#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/util/bitmap.hpp"
#include "vek/util/cpu_cache.hpp"
#include "vek/util/scale.hpp"

namespace vek {

using BlockShape = ArrayVec<uint32_t, NDIM_MAX>;
using DimOrder = ArrayVec<uint8_t, NDIM_MAX>;
using ScaleWeights = ArrayVec<ScaleWeight, NDIM_MAX>;

// Values of the spec's kind byte (a byte of flags). Readers test for
// SPEC_KIND_IN_MEMORY; InsertDim clears SPEC_KIND_BLOCK_COMPRESSED.
inline constexpr uint8_t SPEC_KIND_OP = 0;
inline constexpr uint8_t SPEC_KIND_BLOCK_COMPRESSED = 1;
inline constexpr uint8_t SPEC_KIND_IN_MEMORY = 2;

// Byte range of one preferred read region; 1 <= min <= max once stored.
struct ReadSize {
  uint64_t min = 1;
  uint64_t max = 1;
  friend bool operator==(const ReadSize&, const ReadSize&) = default;
};

struct ArraySpecShared {
  ReadSize read_size;
  uint64_t block_size = 1;  // bytes, at least 1
  EncoderParams encoder;
  friend bool operator==(const ArraySpecShared&, const ArraySpecShared&) = default;
};

// Immutable once built; copies share it through an atomic count.
using ArraySpecSharedRef = std::shared_ptr<const ArraySpecShared>;

// The per-node part of a spec.
struct ArraySpecDynamic {
  BlockShape block_shape;  // 1 <= extent <= max(dim extent, 1)
  float elementwise_cost = 1.0f;
  DimBitmap block_shape_fixed_dims;
  ScaleWeights scale_weights;
  // read_layout_order stably sorted by ascending weight.
  DimOrder scale_order;
  // Preferred memory order of the dims, outermost first (a permutation).
  DimOrder read_layout_order;

  // The given fields, with scale_order derived from the weights and the
  // layout order.
  static ArraySpecDynamic make(std::span<const uint32_t> block_shape, DimBitmap block_shape_fixed_dims,
                               std::span<const ScaleWeight> scale_weights, std::span<const uint8_t> read_layout_order,
                               float elementwise_cost);

  // One more element-wise stage of cost `cost` on top of this node: the
  // weights are diluted by old cost / new cost (a non-zero weight stays
  // non-zero) and the scale order is derived again.
  void add_elementwise_cost(float cost);

  friend bool operator==(const ArraySpecDynamic&, const ArraySpecDynamic&) = default;
};

class ArraySpecOwned;

// The borrowed spec a node reports; valid while the node (or the owned spec
// it lends from) lives.
class ArraySpec {
 public:
  ArraySpec(const ArraySpecSharedRef& shared, const ArraySpecDynamic& dynamic, uint8_t kind)
      : shared_(&shared), dynamic_(&dynamic), kind_(kind) {}

  const ArraySpecSharedRef& shared() const { return *shared_; }
  const ArraySpecDynamic& dynamic() const { return *dynamic_; }
  uint8_t kind() const { return kind_; }

  const BlockShape& block_shape() const { return dynamic_->block_shape; }
  uint64_t block_size() const { return (*shared_)->block_size; }
  const ReadSize& read_size() const { return (*shared_)->read_size; }
  const EncoderParams& encoder() const { return (*shared_)->encoder; }
  const DimBitmap& block_shape_fixed_dims() const { return dynamic_->block_shape_fixed_dims; }
  float elementwise_cost() const { return dynamic_->elementwise_cost; }
  const ScaleWeights& scale_weights() const { return dynamic_->scale_weights; }
  const DimOrder& scale_order() const { return dynamic_->scale_order; }
  const DimOrder& read_layout_order() const { return dynamic_->read_layout_order; }

  // Shares the immutable part (one more count), copies the rest.
  ArraySpecOwned to_owned() const;

  // Tile shape for reading a region of extents `region` from a node of
  // shape `shape`: the spec's block shape scaled by scale_read_shape within
  // the read-size range (in elements of `itemsize` bytes, at least 1). The
  // block shape must have at least region.size() dims; itemsize is not 0.
  DimDyn read_shape_heuristic(std::span<const uint64_t> region, std::span<const uint64_t> shape,
                              uint16_t itemsize) const;

  // The dim along which a destination with byte strides `dest_strides`
  // (one per region dim) runs, its smallest |stride| among the dims the
  // region spans, when that is not the dim the source runs along, the last
  // such dim of the read layout order; none when they agree or the region
  // spans fewer than two dims. Copying a region between the two layouts is
  // then a transpose.
  std::optional<size_t> transposed_dest_dim(std::span<const uint64_t> region,
                                            std::span<const int64_t> dest_strides) const;

  // The tile shape of read_shape_heuristic for tiles written into such a
  // destination. Where it is transposed, the tile is widened along the
  // destination's dim (widen_read_shape) to runs of TRANSPOSED_TILE_ROW_BYTES
  // within the read-size maximum, cutting the dims other than the two
  // innermost ones first: every tile is then a block in both layouts instead
  // of a sliver one element wide along the destination's lines.
  DimDyn read_shape_into(std::span<const uint64_t> region, std::span<const uint64_t> shape, uint16_t itemsize,
                         std::span<const int64_t> dest_strides) const;
  static constexpr uint64_t TRANSPOSED_TILE_ROW_BYTES = 256;

 private:
  const ArraySpecSharedRef* shared_;
  const ArraySpecDynamic* dynamic_;
  uint8_t kind_;
};

class ArraySpecOwned {
 public:
  ArraySpecOwned(ArraySpecSharedRef shared, ArraySpecDynamic dynamic, uint8_t kind)
      : shared(std::move(shared)), dynamic(std::move(dynamic)), kind(kind) {}

  ArraySpec as_spec() const { return ArraySpec(shared, dynamic, kind); }

  ArraySpecSharedRef shared;
  ArraySpecDynamic dynamic;
  uint8_t kind;
};

inline ArraySpecOwned ArraySpec::to_owned() const { return ArraySpecOwned(*shared_, *dynamic_, kind_); }

// User block-layout and codec parameters. Getters and setters share the
// field's name; setters that can fail leave the params unchanged on error.
class ArrayParams {
 public:
  ArrayParams() = default;

  const std::optional<uint64_t>& block_size() const { return block_size_; }
  const std::optional<ReadSize>& read_size() const { return read_size_; }
  const std::optional<BlockShape>& block_shape() const { return block_shape_; }
  const std::optional<DimBitmap>& block_shape_fixed_dims() const { return block_shape_fixed_dims_; }
  const std::optional<EncoderParams>& encoder() const { return encoder_; }

  // Target bytes per block, stored as given.
  void block_size(uint64_t bytes) { block_size_ = bytes; }
  // At most NDIM_MAX extents; the values are checked by tune.
  Status block_shape(std::span<const uint32_t> extents);
  // At most NDIM_MAX flags, one per dim.
  Status block_shape_fixed_dims(std::span<const bool> flags);
  // Stored as min = max(min, 1), max = max(max, min).
  void read_size(uint64_t min, uint64_t max);
  // Selects zstd, the only codec: sets the default encoder if none is set.
  void codec();
  // Both set the default encoder first if none is set; it stays even when
  // the new value is refused.
  Status level(int32_t level);
  Status filters(std::span<const Filter> filters);

  // Validates the params against `shape` and the dtype's item size and fills
  // every unset layout field (block shape, pinned dims, block size, read
  // size) from the cache sizes. The encoder is not touched. Unchanged on
  // error.
  Status tune(std::span<const uint64_t> shape, const Dtype& dtype);
  Status tune(std::span<const uint64_t> shape, const Dtype& dtype, const CacheSizes& caches);

  // Block extents for an array of `shape` holding about `target` elements:
  // dims not `scalable` keep their `start` extent; scalable dims grow from
  // the last dim outward, each taking what the dims after it left of the
  // budget, rounded so that the edge padding stays small. `start` and
  // `scalable` have at least shape.size() entries; shape.size() <= NDIM_MAX.
  static BlockShape scale_block_shape(std::span<const uint32_t> start, std::span<const bool> scalable,
                                      uint64_t target, std::span<const uint64_t> shape);

  // The spec of a leaf: a tuned copy of these params (these stay as they
  // are), default encoder if none is set, neutral read hints.
  Result<ArraySpecOwned> into_spec(std::span<const uint64_t> shape, const Dtype& dtype, uint8_t kind) const;
  Result<ArraySpecOwned> into_spec(std::span<const uint64_t> shape, const Dtype& dtype, uint8_t kind,
                                   const CacheSizes& caches) const;

  // Fills unset fields from the spec of a source node; an inherited block
  // shape brings the source's pinned dims with it, replacing any set here.
  void override_from_storage(const ArraySpec& spec);

  friend bool operator==(const ArrayParams&, const ArrayParams&) = default;

 private:
  std::optional<uint64_t> block_size_;
  std::optional<ReadSize> read_size_;
  std::optional<BlockShape> block_shape_;
  std::optional<DimBitmap> block_shape_fixed_dims_;
  std::optional<EncoderParams> encoder_;
};

}  // namespace vek
