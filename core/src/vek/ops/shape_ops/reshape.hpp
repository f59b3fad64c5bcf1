// Reshape: the elements of its source, taken in row-major order, under a
// new shape with the same number of elements.
//
// A read matches the leading output dims that coincide with source dims
// (same row-major stride and extent); the remaining output dims address the
// rest of the source by their row-major offset. Along them the read goes in
// runs: the trailing output dims whose requested ranges and destination
// strides are contiguous in that order form one range of offsets per
// position of the dims before them, and each range is the few boxes of the
// source it covers (at most 2 per source dim). Long runs that fill the
// destination contiguously are read box by box straight into it; otherwise
// the source is read once over the box covering the region (when that box is
// at most twice the region) and the region is taken from that buffer: as a
// view of it when no destination is given and its strides allow, else by
// strided copies. A flatten of a whole array is one source read, not one per
// element.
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

class Reshape final : public ArrayStorage {
 public:
  // TooManyDimensions "Too many dimensions: {} (max={})" for more than
  // NDIM_MAX entries; InvalidShapeOperation "cannot reshape array of shape
  // {} into shape {}" when the element counts differ (or the requested one
  // overflows). On error the source is released. An array with a zero extent
  // has no elements, whatever its other extents.
  static Result<Reshape> make(ArrayStorageAny source, std::span<const uint64_t> shape);

  // The region's rank and ranges, then check_out_buf.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  ArraySpec spec() const override { return ArraySpec(source_.meta().spec.shared, spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Reshape", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  // Per output dim the source dim it reads along (a leading run of output
  // dims), NO_CHILD_DIM for the rest.
  std::span<const uint8_t> read_matching() const { return matched_; }

 private:
  // The leading output dims that read along a source dim (`count`), and the
  // source dim after the last of them (`suffix`): the source dims from there
  // on are addressed by row-major offset.
  struct Matching {
    size_t count;
    size_t suffix;
  };
  Matching matching() const;
  // The box of the source a read of `region` (no range empty) lies in.
  Region cover_region(std::span<const Range> region, Matching match) const;

  Reshape(ArrayStorageAny source, DimDyn shape, ArraySpecDynamic spec, DimMap matched)
      : source_(std::move(source)), shape_(std::move(shape)), spec_(std::move(spec)), matched_(matched) {}

  ArrayStorageAny source_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  DimMap matched_;
};

}  // namespace vek
