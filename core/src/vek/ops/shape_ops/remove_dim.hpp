// RemoveDim: a view of its source without some of its length-1 dims.
// Building it touches no data; a read asks the source for the region with
// 0..1 put back at every removed dim and hands the source's buffer back
// without those dims (or has the source write into the destination).
//
// Built by `remove_dim` / `squeeze` and by basic indexing, which drops the
// dims an integer selected.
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

class RemoveDim final : public ArrayStorage {
 public:
  // `dims` are source dims, at most NDIM_MAX, in any order. Checked entry by
  // entry in the order given, each failing with InvalidShapeOperation:
  // "dim {} out of bounds for array of ndim {} (dim indices must be in
  // 0..{})", "duplicate dim {}", "cannot remove dim {} with size {} (only
  // size-1 dims can be removed)". On error the source is released.
  static Result<RemoveDim> make(ArrayStorageAny source, std::span<const size_t> dims);

  // check_out_buf, then the region's rank; its ranges are the source's to
  // check (so a bad range names the source's dim). One source read, no
  // copy.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  // Like InsertDim: the source's kind without its block-compressed bit.
  ArraySpec spec() const override {
    return ArraySpec(source_.meta().spec.shared, spec_,
                     static_cast<uint8_t>(source_.meta().spec.kind & ~SPEC_KIND_BLOCK_COMPRESSED));
  }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("RemoveDim", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  // For each output dim, in order, the source dim it shows.
  std::span<const uint8_t> kept_dims() const { return kept_dims_; }

 private:
  // What a read of `region` reads of the source: a removed dim its one
  // element.
  Region source_region(std::span<const Range> region) const;

  RemoveDim(ArrayStorageAny source, DimDyn shape, ArraySpecDynamic spec, DimMap kept_dims)
      : source_(std::move(source)), shape_(std::move(shape)), spec_(std::move(spec)), kept_dims_(kept_dims) {}

  ArrayStorageAny source_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  DimMap kept_dims_;  // strictly rising
};

}  // namespace vek
