// A type-erased storage seen at a rank fixed at compile time: the read path
// picks a rank-specialised reader from the rank cached in the handle and
// wraps the storage in the matching IntoDim, after checking that the rank
// really is that one.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

#include "vek/dimension.hpp"
#include "vek/error.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"

namespace vek {

// InvalidShapeOperation "Cannot convert array with shape {} to dimension
// with ndim={}".
std::unexpected<Error> into_dim_fail(std::span<const uint64_t> shape, size_t ndim);

template <typename S, typename D>
class IntoDim;

// Borrows the handle (no count is taken): valid while the caller holds it.
// D is Dim<N> (N = 1..4) or DimDyn.
template <typename D>
class IntoDim<View<ArrayStorageAny>, D> {
 public:
  // The adapter over `storage` when its cached shape has D's rank (any rank
  // for DimDyn); the node itself is not asked.
  static Result<IntoDim> make(View<ArrayStorageAny> storage) {
    if constexpr (!std::is_same_v<D, DimDyn>) {
      const DimDyn& shape = storage.get().meta().shape;
      if (shape.size() != D::ndim()) return into_dim_fail(shape, D::ndim());
    }
    return IntoDim(storage);
  }

  const View<ArrayStorageAny>& storage() const { return storage_; }
  const ArrayStorageAny& handle() const { return storage_.get(); }
  D shape() const {
    if constexpr (std::is_same_v<D, DimDyn>)
      return handle().meta().shape;
    else
      return D::from(handle().meta().shape);
  }

 private:
  explicit IntoDim(View<ArrayStorageAny> storage) : storage_(storage) {}

  View<ArrayStorageAny> storage_;
};

}  // namespace vek
