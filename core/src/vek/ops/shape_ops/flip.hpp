// Flip: a view of its source with the order of elements reversed along some
// dims. A read asks the source for the mirrored region in natural order and
// copies it into the destination with the flipped dims walked backwards;
// strides are never negated in what the node returns.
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

class Flip final : public ArrayStorage {
 public:
  // Walking `dims` in order, InvalidShapeOperation "flip dim {} is out of
  // bounds for array with ndim {}" or "duplicate dim {} in flip" (range
  // before repetition). On error the source is released.
  static Result<Flip> make(ArrayStorageAny source, std::span<const size_t> dims);

  // The region's rank and ranges, then check_out_buf. One source read
  // without a destination, then the copy into the caller's destination or
  // a pool buffer in the source's layout order.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  // Shape, dtype and dynamic spec are the source's.
  std::span<const uint64_t> shape() const override { return source_.meta().shape; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  ArraySpec spec() const override {
    return ArraySpec(source_.meta().spec.shared, source_.meta().spec.dynamic, SPEC_KIND_OP);
  }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Flip", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  std::span<const bool> flipped() const { return flipped_; }

 private:
  // What a read of `region` reads of the source: a flipped dim's range
  // mirrored.
  Region source_region(std::span<const Range> region) const;

  Flip(ArrayStorageAny source, ArrayVec<bool, NDIM_MAX> flipped) : source_(std::move(source)), flipped_(flipped) {}

  ArrayStorageAny source_;
  ArrayVec<bool, NDIM_MAX> flipped_;
};

}  // namespace vek
