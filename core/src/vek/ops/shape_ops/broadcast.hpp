// Broadcast: a view that stretches length-1 dims of its source to any
// length without copying. A read narrows every stretched dim to its one
// source element, reads the source once and either returns that buffer with
// stride 0 on the stretched dims or copies it into the caller's destination.
//
// Two instances: over a shared handle (`vek.broadcast`, and operand
// broadcasting of a full-rank operand) and over an InsertDim held by value
// (operand broadcasting of a lower-rank operand, which needs leading unit
// dims first).
#pragma once

#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/error.hpp"
#include "vek/ops/shape_ops/insert_dim.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"

namespace vek {

template <typename S>
class Broadcast final : public ArrayStorage {
 public:
  // `shape` has the source's ndim; each extent equals the source's or
  // stretches a source extent of 1 (to any length, 0 included). Errors, all
  // InvalidShapeOperation, in this order: "broadcast new_shape has {} dims
  // but array has {} dims"; the shape's element count times the itemsize
  // overflowing u64 ("shape has overflowed u64 product with itemsize {}:
  // {}"); "cannot broadcast dim {} from length {} to length {}" for the
  // lowest dim that fits neither rule. On error the source is released.
  static Result<Broadcast> make(S source, std::span<const uint64_t> shape);

  // The region's rank and ranges, then check_out_buf. The source is read
  // once, even for an empty region.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return source_.dtype(); }
  // The shared part of the handle at the bottom of the source, this node's
  // dynamic part, kind 0.
  ArraySpec spec() const override { return ArraySpec(source_.spec().shared(), spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Broadcast", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const S& source() const { return source_; }
  // Per dim: whether it stretches a source extent of 1.
  std::span<const bool> expanded() const { return expanded_; }
  const ArraySpecDynamic& dynamic_spec() const { return spec_; }

 private:
  // What a read of `region` reads of the source: a stretched dim its one
  // element.
  Region source_region(std::span<const Range> region) const;

  Broadcast(S source, DimDyn shape, ArraySpecDynamic spec, ArrayVec<bool, NDIM_MAX> expanded)
      : source_(std::move(source)), shape_(std::move(shape)), spec_(std::move(spec)), expanded_(expanded) {}

  S source_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  ArrayVec<bool, NDIM_MAX> expanded_;
};

extern template class Broadcast<ArrayStorageAny>;
extern template class Broadcast<InsertDim>;

}  // namespace vek
