#include "vek/storage/any.hpp"

#include "vek/storage/read_context.hpp"

namespace vek {

AnyMeta AnyMeta::make(const ArrayStorage& node) {
  DimDyn shape = DimDyn::from(node.shape());
  TypeDyn dtype = node.dtype();
  ArraySpecOwned spec = node.spec().to_owned();
  return AnyMeta{std::move(shape), std::move(dtype), std::move(spec)};
}

namespace {

std::unexpected<Error> check_element_dtype_fail(ScalarKind expected, const Dtype& found) {
  return fail(ErrorKind::UnsupportedDtype, "expected dtype {} but got {}", Dtype::plain(expected), found);
}

}  // namespace

Status check_element_dtype(ScalarKind expected, const Dtype& found) {
  if (!found.is_plain_of(expected)) [[unlikely]]
    return check_element_dtype_fail(expected, found);
  return {};
}

ArrayStorageAny ArrayStorageAny::from_inner_box(std::unique_ptr<AnyInner> inner) {
  return ArrayStorageAny(std::shared_ptr<const AnyInner>(std::move(inner)));
}

Result<StridedBuf> ArrayStorageAny::read_data(std::span<const Range> region, ReadContext& ctx,
                                              StridedBuf* out) const {
  return storage().read_data(region, ctx, out);
}

std::span<const uint64_t> ArrayStorageAny::shape() const { return meta().shape; }
const TypeDyn& ArrayStorageAny::dtype() const { return meta().dtype; }
ArraySpec ArrayStorageAny::spec() const { return meta().spec.as_spec(); }
ArrayStorageInfo ArrayStorageAny::info() const { return ArrayStorageInfo("Any", storage()); }
const CompactBorrowed* ArrayStorageAny::as_compact() const { return storage().as_compact(); }
std::optional<ElementwiseDesc> ArrayStorageAny::as_elementwise() const { return storage().as_elementwise(); }

template <Element T>
Result<OperandTyped<T>> ArrayStorageAny::read_as_elementwise_pipeline(std::span<const Range> region,
                                                                      ReadContext& ctx) const {
  const AnyMeta& m = meta();
  VEK_TRY(check_element_dtype(Ty<T>::kind, m.dtype.dtype()));
  VEK_ASSIGN(StridedBuf buf, storage().read_data(region, ctx, nullptr));
  return OperandTyped<T>(Operand::new_input(std::move(buf), m.dtype.dtype()));
}

#define VEK_X(K, T, NAME)                                                                                     \
  template Result<OperandTyped<T>> ArrayStorageAny::read_as_elementwise_pipeline<T>(std::span<const Range>, \
                                                                                    ReadContext&) const;
VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X

}  // namespace vek
