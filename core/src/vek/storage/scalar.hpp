// One value of element type T presented as an array of any shape whose
// elements all equal it: how Python scalars and 0-d inputs enter a tree. The
// broadcast array is never materialised: reads return a view of the value
// with every stride 0, or fill the caller's destination.
#pragma once

#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/storage/params.hpp"

namespace vek {

template <Element T>
class Scalar final : public ArrayStorage {
 public:
  // TooManyDimensions above NDIM_MAX dims; errors of ArrayParams::into_spec
  // unchanged. The params are completed by the in-memory leaf rule.
  static Result<Scalar> make(std::span<const uint64_t> shape, ArrayParams params, T value);

  T value() const { return value_; }

  // Checks the region's rank, its ranges, then `out`.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return shape_; }
  const TypeDyn& dtype() const override { return Ty<T>::type_dyn(); }
  ArraySpec spec() const override { return spec_.as_spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Scalar"); }

 private:
  Scalar(ArraySpecOwned spec, T value, DimDyn shape)
      : spec_(std::move(spec)), value_(value), shape_(std::move(shape)) {}

  ArraySpecOwned spec_;
  T value_;
  DimDyn shape_;
};

#define VEK_X(K, T, NAME) extern template class Scalar<T>;
VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X

}  // namespace vek
