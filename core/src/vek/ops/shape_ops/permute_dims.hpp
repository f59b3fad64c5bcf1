// PermuteDims: a view of its source with the dims reordered (a transpose).
// Output dim i shows source dim dims[i], as in numpy.transpose. Reads copy
// nothing: the permutation lives in the strides, of the source's buffer or
// of the destination handed to the source.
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

class PermuteDims final : public ArrayStorage {
 public:
  // Errors, all InvalidShapeOperation: "dims length {} does not match array
  // ndim {}"; then, walking `dims` in order, "dim {} out of bounds for array
  // of ndim {}" or "duplicate dim {} in dims {}" (range before repetition).
  // On error the source is released.
  static Result<PermuteDims> make(ArrayStorageAny source, std::span<const size_t> dims);

  // The region's rank, then check_out_buf; the ranges are the source's to
  // check, so a bad range names the source's dim. One source read, no copy.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  ArraySpec spec() const override { return ArraySpec(source_.meta().spec.shared, spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("PermuteDims", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  std::span<const uint8_t> dims() const { return dims_; }
  // inverse()[dims()[i]] == i.
  std::span<const uint8_t> inverse() const { return inverse_; }

 private:
  // What a read of `region` reads of the source: its ranges in source order.
  Region source_region(std::span<const Range> region) const;

  PermuteDims(ArrayStorageAny source, DimDyn shape, ArraySpecDynamic spec, DimMap dims, DimMap inverse)
      : source_(std::move(source)), shape_(std::move(shape)), spec_(std::move(spec)), dims_(dims), inverse_(inverse) {}

  ArrayStorageAny source_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  DimMap dims_;
  DimMap inverse_;
};

}  // namespace vek
