/*
 * Implements the typed handle: make checks the wrapped node's dtype against T's kind once, and
 * every other member reads from or forwards to the handle, except dtype, which answers T's own
 * type directly.
 */
#include "vek/ops/into_type.hpp"

namespace vek {

template <Element T>
Result<IntoType<T>> IntoType<T>::make(ArrayStorageAny handle) {
  VEK_TRY(check_element_dtype(Ty<T>::kind, handle.meta().dtype.dtype()));
  return IntoType(std::move(handle));
}

template <Element T>
Result<StridedBuf> IntoType<T>::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  return handle_.read_data(region, ctx, out);
}

template <Element T>
std::span<const uint64_t> IntoType<T>::shape() const {
  return handle_.meta().shape;
}

template <Element T>
const TypeDyn& IntoType<T>::dtype() const {
  return Ty<T>::type_dyn();
}

template <Element T>
ArraySpec IntoType<T>::spec() const {
  return handle_.meta().spec.as_spec();
}

template <Element T>
ArrayStorageInfo IntoType<T>::info() const {
  return ArrayStorageInfo("IntoType", handle_);
}

template <Element T>
const CompactBorrowed* IntoType<T>::as_compact() const {
  return handle_.as_compact();
}

// One instantiation per scalar kind, pairing with the extern declarations in the header.
#define VEK_X(K, T, NAME) template class IntoType<T>;
VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X

}  // namespace vek
