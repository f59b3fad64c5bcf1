// Repeat: each element of the source repeated `repeats` times in place
// along one dim: output position j along it shows source position
// j div repeats. A read reads the touched source elements once and fills the
// destination with at most three copies in which the repeat index is an
// extra dim of source stride 0 (which is why the source has at most 7 dims).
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

class Repeat final : public ArrayStorage {
 public:
  // Errors, InvalidShapeOperation, in this order: "repeat requires ndim <
  // NDIM_MAX ({}); got {} (one extra dim is used internally during
  // reads)"; "repeat dim {} is out of bounds for array with ndim {}";
  // "repeat overflow: shape[{}] ({}) * repeats ({}) exceeds u64"; the output
  // shape's byte size overflowing. On error the source is released.
  static Result<Repeat> make(ArrayStorageAny source, uint64_t repeats, size_t dim);

  // The region's rank and ranges, then check_out_buf.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return source_.meta().dtype; }
  ArraySpec spec() const override { return ArraySpec(source_.meta().spec.shared, spec_, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Repeat", source_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override;

  const ArrayStorageAny& source() const { return source_; }
  uint64_t repeats() const { return repeats_; }
  size_t dim() const { return dim_; }

 private:
  // What a read of `region` (no range empty) reads of the source: along
  // `dim` every source element one of its positions shows.
  Region source_region(std::span<const Range> region) const;

  Repeat(ArrayStorageAny source, uint64_t repeats, DimDyn shape, ArraySpecDynamic spec, uint8_t dim)
      : source_(std::move(source)), repeats_(repeats), shape_(std::move(shape)), spec_(std::move(spec)), dim_(dim) {}

  ArrayStorageAny source_;
  uint64_t repeats_;
  DimDyn shape_;
  ArraySpecDynamic spec_;
  uint8_t dim_;
};

}  // namespace vek
