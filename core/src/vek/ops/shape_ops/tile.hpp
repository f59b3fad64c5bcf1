// Tile: the whole source repeated `repeats` times along one dim: output
// position i along it shows source position i mod n. A region inside one
// period is one source read (nothing copied); one crossing a single period
// boundary is two source reads into the destination; a longer one reads one
// period and copies it out, all whole periods in one copy whose source
// stride along an extra dim is 0 (which is why the source has at most 7
// dims).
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

class Tile final : public ArrayStorage {
 public:
  // Errors, InvalidShapeOperation, in this order: "tile requires ndim <
  // NDIM_MAX ({}); got {} (one extra dim is used internally during
  // reads)"; "tile dim {} is out of bounds for array with ndim {}"; "tile
  // overflow: shape[{}] ({}) * repeats ({}) exceeds u64"; the output shape's
  // byte size overflowing ("shape has overflowed u64 product with itemsize
  // {}: {}"). On error the source is released.
  static Result<Tile> make(ArrayStorageAny source, uint64_t repeats, size_t dim);

  // The region's rank and ranges, then check_out_buf.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  ArraySpec spec() const override { return ArraySpec(source_.meta().spec.shared, spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Tile", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  uint64_t repeats() const { return repeats_; }
  size_t dim() const { return dim_; }

 private:
  // What a read of range `r` (not empty) along `dim` reads of the source
  // along it: the range inside one period; the end of a period, then the
  // start of the next, when `r` crosses one boundary; or a whole period when
  // `r` is longer than one.
  ArrayVec<Range, 2> source_ranges(Range r) const;

  Tile(ArrayStorageAny source, uint64_t repeats, DimDyn shape, ArraySpecDynamic spec, uint8_t dim)
      : source_(std::move(source)), repeats_(repeats), shape_(std::move(shape)), spec_(std::move(spec)), dim_(dim) {}

  ArrayStorageAny source_;
  uint64_t repeats_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  uint8_t dim_;
};

}  // namespace vek
