// Concatenate: arrays of one dtype and rank joined end to end along an
// existing dim. A read finds the inputs its range along that dim overlaps
// and has each write its part straight into the matching slice of the
// destination; the node copies nothing.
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

class Concatenate final : public ArrayStorage {
 public:
  // Errors, in this order: "cannot concatenate zero arrays" and "concat dim
  // {} out of bounds for arrays with ndim {}" (InvalidShapeOperation); then
  // per input "cannot stack arrays of different shapes: {} != {}"
  // (InvalidShapeOperation; the output shape so far, the input's shape) and
  // "cannot stack arrays of different dtypes: {} != {}" (UnsupportedDtype);
  // then the output's byte size overflowing, or its extent along `dim`
  // itself ("shape has overflowed u64 product with itemsize {}: {}", the
  // shape with the exact sum). On error every input is released.
  static Result<Concatenate> make(std::vector<ArrayStorageAny> arrays, size_t dim);

  // The region's rank and ranges, then check_out_buf.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return arrays_[0].meta().dtype; }
  ArraySpec spec() const override { return ArraySpec(arrays_[0].meta().spec.shared, spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override;
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  std::span<const ArrayStorageAny> arrays() const { return arrays_; }
  // Input i covers ends()[i - 1] (0 for the first) up to ends()[i] along dim.
  std::span<const uint64_t> ends() const { return ends_; }
  size_t dim() const { return dim_; }

 private:
  // Calls f(i, part, at) for each input i that the range of `region` along
  // `dim` (not empty) overlaps, in order: `part` is what a read of `region`
  // reads of input i, in its coordinates, and `at` where that piece starts
  // along `dim` within the region. Stops at the first error f returns.
  template <typename F>
  Status for_each_part(std::span<const Range> region, F&& f) const;

  Concatenate(std::vector<ArrayStorageAny> arrays, std::vector<uint64_t> ends, DimDyn shape, ArraySpecDynamic spec,
              uint8_t dim)
      : arrays_(std::move(arrays)), ends_(std::move(ends)), shape_(std::move(shape)), spec_(std::move(spec)), dim_(dim) {}

  std::vector<ArrayStorageAny> arrays_;
  std::vector<uint64_t> ends_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  uint8_t dim_;
};

}  // namespace vek
