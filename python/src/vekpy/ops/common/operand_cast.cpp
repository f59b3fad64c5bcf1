/*
 * Implements the header's three conversions, cast_operand choosing by variant: a scalar gets its
 * value rewritten in place and keeps its params and shape, an Array whose stored dtype already is
 * the target plain dtype comes back untouched, and anything else is turned into storage by
 * into_array and wrapped in a lazy cast.
 */
#include "vekpy/ops/common/operand_cast.hpp"

#include <utility>

#include "vekpy/array/array.hpp"
#include "vek/dtype.hpp"
#include "vekpy/ops/cast_fn.hpp"
#include "vek/ops/scalar_cast.hpp"
#include "vekpy/py/exceptions.hpp"

namespace vek::py {

Scalar cast_scalar_value(const Scalar& value, ScalarKind kind) {
  return Scalar(vek::cast_scalar_value(value.value(), kind));
}

ArrayStorageAny cast_array_operand(ArrayStorageAny storage, ScalarKind kind) {
  return cast_impl(std::move(storage), TypeDyn::plain(kind).dtype());
}

Operand cast_operand(Operand operand, ScalarKind kind) {
  if (operand.is_scalar()) {
    ScalarOperand& s = operand.scalar();
    const RankPrecision target = rank_precision_of(kind);
    if (s.value.rank() == RANK_COMPLEX && target.rank != RANK_COMPLEX && target.rank != RANK_BOOL) {
      // Only the stored precision picks the dtype named in the message: 2 (4-byte components)
      // names ComplexF32, any other value ComplexF64.
      const ScalarKind from = s.precision == 2 ? ScalarKind::ComplexF32 : ScalarKind::ComplexF64;
      raisef(PyExc_TypeError, "Unsupported cast from {} to {}", TypeDyn::plain(from).dtype(),
             TypeDyn::plain(kind).dtype());
    }
    s.value = cast_scalar_value(s.value, kind);
    s.precision = target.precision;
    return operand;
  }
  if (operand.is_array()) {
    const ArrayStorageAny& storage = array_of(operand.array().object.get()).storage();
    if (storage.meta().dtype.dtype() == TypeDyn::plain(kind).dtype()) return operand;
  }
  return Operand(cast_array_operand(std::move(operand).into_array(), kind));
}

}  // namespace vek::py
