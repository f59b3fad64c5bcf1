// Roll: a view of its source shifted cyclically along one dim: output
// position i shows source position (i - shift) mod n. A read that does not
// cross the wrap point is one source read over the shifted range (the
// caller's destination handed through, nothing copied); one that crosses it
// is two source reads written straight into the destination.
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

class Roll final : public ArrayStorage {
 public:
  // InvalidShapeOperation "roll dim {} is out of bounds for array with ndim
  // {}" (the source released). The shift is kept as its Euclidean remainder
  // by the extent n along `dim` (0 when n is 0), in 0..n-1 for every
  // extent up to 2^64 - 1.
  static Result<Roll> make(ArrayStorageAny source, int64_t shift, size_t dim);

  // The region's rank and ranges, then check_out_buf.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  // Shape, dtype and dynamic spec are the source's.
  std::span<const uint64_t> shape() const override { return source_.meta().shape; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  ArraySpec spec() const override {
    return ArraySpec(source_.meta().spec.shared, source_.meta().spec.dynamic, SPEC_KIND_OP);
  }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Roll", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  uint64_t shift() const { return shift_; }
  size_t dim() const { return dim_; }

 private:
  // What a read of range `r` along `dim` reads of the source along it: one
  // shifted range, or, when `r` crosses the wrap point, the end of the
  // source and then its start.
  ArrayVec<Range, 2> source_ranges(Range r) const;

  Roll(ArrayStorageAny source, uint64_t shift, uint8_t dim) : source_(std::move(source)), shift_(shift), dim_(dim) {}

  ArrayStorageAny source_;
  uint64_t shift_;  // 0 <= shift < extent along dim (0 for an empty dim)
  uint8_t dim_;
};

}  // namespace vek
