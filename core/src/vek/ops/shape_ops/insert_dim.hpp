// InsertDim: a view of its source with new length-1 dims. Building it
// touches no data; a read asks the source for the same region without the
// new dims and hands its buffer back with a zero stride on each of them.
//
// Built by `insert_dim` / `unsqueeze`, by operand broadcasting (leading unit
// dims in front of a lower-rank operand), by reductions that keep their
// reduced dims, and by `stack` of a single array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/error.hpp"
#include "vek/ops/shape_ops/view.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"

namespace vek {

class InsertDim final : public ArrayStorage {
 public:
  // `gaps` are gap indices of the source, not output positions: gap g
  // (0 <= g <= source ndim) puts a length-1 dim in front of source dim g,
  // g = ndim after the last one. Several may share a gap, in any order.
  // Errors, in this order: TooManyDimensions "Too many dimensions: {}
  // (max={})" when the output would exceed NDIM_MAX dims; then, for the
  // first gap above ndim, InvalidShapeOperation "dim {} out of bounds for
  // array of ndim {} (gap indices must be in 0..={})". On error the source
  // is released.
  static Result<InsertDim> make(ArrayStorageAny source, std::span<const size_t> gaps);
  static Result<InsertDim> make(ArrayStorageAny source, size_t gap) {
    return make(std::move(source), std::span<const size_t>(&gap, 1));
  }

  // check_out_buf, then the region's rank and ranges. An empty region reads
  // nothing. Otherwise one source read over the region without the new
  // dims: into a view of `out` when given, else the source's own buffer
  // is returned (ownership included) with stride 0 on the new dims.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  // The source's shared part and this node's own dynamic part; the kind is
  // the source's without its block-compressed bit, so a view of an
  // in-memory leaf still reads as one.
  ArraySpec spec() const override {
    return ArraySpec(source_.meta().spec.shared, spec_,
                     static_cast<uint8_t>(source_.meta().spec.kind & ~SPEC_KIND_BLOCK_COMPRESSED));
  }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("InsertDim", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  // For each source dim, in order, the output dim that shows it.
  std::span<const uint8_t> source_positions() const { return source_positions_; }
  const ArraySpecDynamic& dynamic_spec() const { return spec_; }

 private:
  // What a read of `region` reads of the source: the ranges of the source's
  // dims (those of the new dims are all 0..1 and drop out).
  Region source_region(std::span<const Range> region) const;

  InsertDim(ArrayStorageAny source, DimDyn shape, ArraySpecDynamic spec, DimMap map, DimOrder source_positions)
      : source_(std::move(source)),
        shape_(std::move(shape)),
        spec_(std::move(spec)),
        map_(map),
        source_positions_(source_positions) {}

  ArrayStorageAny source_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  DimMap map_;                 // per output dim its source dim, NO_CHILD_DIM where inserted
  DimOrder source_positions_;  // strictly rising
};

}  // namespace vek
