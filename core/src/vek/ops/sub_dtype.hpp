// SubDtype: a lazy view of one named field of a struct array. Same shape as
// the parent, the field's dtype; a read hands back the parent's buffer moved
// to the field (no copy), or copies the field of every element into `out`.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"

namespace vek {

class SubDtype final : public ArrayStorage {
 public:
  // The first field of the parent's struct dtype named exactly `name`.
  // UnsupportedDtype for a parent dtype with a sub-array shape, one without
  // such a field (plain scalars included), and a zero-sized field. On error
  // the parent handle is released.
  static Result<SubDtype> make(ArrayStorageAny inner, std::string_view name);

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return inner_.meta().shape; }
  const TypeDyn& dtype() const override { return dtype_; }
  // The parent's ArraySpec parts unchanged, as an operation node.
  ArraySpec spec() const override { return ArraySpec(inner_.meta().spec.shared, inner_.meta().spec.dynamic, SPEC_KIND_OP); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("SubDtype", inner_); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override { visit(inner_, region); }

  uint16_t offset() const { return offset_; }

 private:
  SubDtype(TypeDyn dtype, ArrayStorageAny inner, uint16_t offset)
      : dtype_(std::move(dtype)), inner_(std::move(inner)), offset_(offset) {}

  TypeDyn dtype_;
  ArrayStorageAny inner_;
  uint16_t offset_;
};

}  // namespace vek
