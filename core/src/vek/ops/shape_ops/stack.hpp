// Stack: arrays of one shape and dtype joined along a new dim: output index
// k along it shows input k. A read has each selected input write its part
// straight into the matching slice of the destination; the node copies
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vek/dimension.hpp"
#include "vek/error.hpp"
#include "vek/ops/shape_ops/view.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"

namespace vek {

class Stack final : public ArrayStorage {
 public:
  // Errors, in this order: "cannot stack zero arrays"
  // (InvalidShapeOperation); per input after the first "cannot stack arrays
  // of different shapes: {} != {}" (InvalidShapeOperation) and "cannot
  // stack arrays of different dtypes: {} != {}" (UnsupportedDtype); "dim out
  // of bounds: dim {} >= array ndim {}" (InvalidShapeOperation) for dim >
  // ndim; TooManyDimensions for 8-dim inputs; the output's byte size
  // overflowing. On error every input is released.
  static Result<Stack> make(std::vector<ArrayStorageAny> arrays, size_t dim);

  // The region's rank and ranges, then check_out_buf.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return arrays_[0].meta().dtype; }
  ArraySpec spec() const override { return ArraySpec(arrays_[0].meta().spec.shared, spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override;
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  std::span<const ArrayStorageAny> arrays() const { return arrays_; }
  size_t dim() const { return dim_; }

 private:
  // What a read of `region` reads of each input it covers along `dim`: the
  // region without that dim.
  Region part_region(std::span<const Range> region) const;

  Stack(std::vector<ArrayStorageAny> arrays, DimDyn shape, ArraySpecDynamic spec, uint8_t dim)
      : arrays_(std::move(arrays)), shape_(std::move(shape)), spec_(std::move(spec)), dim_(dim) {}

  std::vector<ArrayStorageAny> arrays_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  uint8_t dim_;
};

}  // namespace vek
