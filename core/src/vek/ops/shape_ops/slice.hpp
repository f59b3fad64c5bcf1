// Slice: a strided box of its source, per dim a start, an end and a step of
// at least 1. `vek.slice` builds it with step 1 (basic indexing refuses
// other steps); the node reads any step.
//
// A unit-step read forwards the shifted region (and the caller's
// destination) to the source and adds nothing, so a compact source decodes
// only the blocks the box overlaps. A stepped read of an in-memory leaf is a
// strided view of its memory; other stepped reads make one source read per
// stepped position, each written straight into the destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vek/dimension.hpp"
#include "vek/error.hpp"
#include "vek/ops/shape_ops/view.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"

namespace vek {

// The request for one dim. An absent start is 0, an absent end the dim's
// size; negative values count from the end. The step must be at least 1.
struct SliceItem {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  int64_t step = 1;
};

// One SliceItem per dim, in dim order.
using SliceSpec = ArrayVec<SliceItem, NDIM_MAX>;

// One dim resolved against its size: 0 <= start <= end <= size, step >= 1.
struct DimSlice {
  uint64_t start = 0;
  uint64_t end = 0;
  int64_t step = 1;

  // Errors, InvalidIndex, in this order: "slice {} {} is out of bounds for
  // dim with size {}" (the word start or end, the value as given, the size);
  // "slice start {} must be <= end {}" (both resolved); "slice step {} is not
  // supported (must be >= 1)".
  static Result<DimSlice> resolve(const SliceItem& item, uint64_t size);

  // ceil((end - start) / step).
  uint64_t len() const;
};

class Slice final : public ArrayStorage {
 public:
  // "slice has {} items but array has {} dims" (InvalidIndex) for a spec of
  // another length, then the first error of resolving the items in dim
  // order. On error the source is released.
  static Result<Slice> make(ArrayStorageAny source, std::span<const SliceItem> spec);
  // A unit-step box already resolved, as basic indexing gives it (extents
  // may exceed what a signed SliceItem holds). The region's rank and ranges
  // are checked as a read checks them.
  static Result<Slice> from_region(ArrayStorageAny source, std::span<const Range> region);

  // The region's rank and ranges, then check_out_buf.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  ArraySpec spec() const override { return ArraySpec(source_.meta().spec.shared, spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Slice", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  std::span<const DimSlice> slices() const { return slices_; }

 private:
  Slice(ArrayStorageAny source, ArrayVec<DimSlice, NDIM_MAX> slices, DimDyn shape, ArraySpecDynamic spec,
        bool unit_step)
      : source_(std::move(source)),
        slices_(slices),
        shape_(std::move(shape)),
        spec_(std::move(spec)),
        unit_step_(unit_step) {}

  static Slice build(ArrayStorageAny source, ArrayVec<DimSlice, NDIM_MAX> slices);
  // The box of the source from the first position a read of `region` reads
  // to the last: what it reads when every step is 1.
  Region cover_region(std::span<const Range> region) const;
  Result<StridedBuf> read_stepped(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const;

  ArrayStorageAny source_;
  ArrayVec<DimSlice, NDIM_MAX> slices_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  bool unit_step_;
};

}  // namespace vek
