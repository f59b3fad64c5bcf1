// The typed handle: a storage handle whose node was checked, once, to have
// exactly the plain scalar dtype of T. Typed nodes hold their inputs this
// way; the fused evaluator reads them through handle().
#pragma once

#include <cstdint>
#include <span>

#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/core_trait.hpp"

namespace vek {

template <Element T>
class IntoType final : public ArrayStorage {
 public:
  // The typed handle, or UnsupportedDtype "expected dtype {} but got {}"
  // (T's dtype, then the node's); on failure the handle is released.
  static Result<IntoType> make(ArrayStorageAny handle);

  const ArrayStorageAny& handle() const { return handle_; }
  const AnyMeta& meta() const { return handle_.meta(); }

  // Forwards to the wrapped node; checks nothing itself.
  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override;
  // T's plain dtype, equal to the node's by construction.
  const TypeDyn& dtype() const override;
  ArraySpec spec() const override;
  // "IntoType" with one child, the wrapped handle.
  ArrayStorageInfo info() const override;
  const CompactBorrowed* as_compact() const override;
  std::optional<ElementwiseDesc> as_elementwise() const override { return handle_.as_elementwise(); }
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override { visit(handle_, region); }
  bool holds_reduction() const override { return handle_.holds_reduction(); }

 private:
  explicit IntoType(ArrayStorageAny handle) : handle_(std::move(handle)) {}

  ArrayStorageAny handle_;
};

#define VEK_X(K, T, NAME) extern template class IntoType<T>;
VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X

}  // namespace vek
