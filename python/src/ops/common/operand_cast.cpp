#include "ops/common/operand_cast.hpp"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "array/array.hpp"
#include "dtype.hpp"
#include "py/exceptions.hpp"

namespace vek::py {

namespace {

struct KindFacts {
  uint8_t family;     // rank code
  uint8_t precision;  // log2 of the part's byte width
  unsigned bits;      // integer kinds: the width
};

KindFacts facts_of(ScalarKind kind) {
  const RankPrecision rp = rank_precision_of(kind);
  return {rp.rank, rp.precision, 8u << rp.precision};
}

// The low `bits` bits of v, sign-extended (signed) or zero-extended.
Scalar wrap_integer(uint64_t v, unsigned bits, bool is_signed) {
  if (bits < 64) {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    v &= mask;
    if (is_signed && (v >> (bits - 1)) != 0) v |= ~mask;
  }
  if (is_signed) return Scalar(static_cast<int64_t>(v));  // two's complement, as the bits say
  return Scalar(v);
}

// Truncation toward zero, saturating at the kind's range; NaN gives 0.
// Comparisons are against powers of two, exact in binary64, so the cast
// below only ever sees values inside the range.
Scalar saturate_float(double v, unsigned bits, bool is_signed) {
  if (std::isnan(v)) return is_signed ? Scalar(int64_t{0}) : Scalar(uint64_t{0});
  if (is_signed) {
    const double limit = std::ldexp(1.0, static_cast<int>(bits) - 1);  // 2^(bits-1)
    if (v >= limit) return Scalar(static_cast<int64_t>(bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1));
    if (v <= -limit) return Scalar(static_cast<int64_t>(bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1))));
    return Scalar(static_cast<int64_t>(v));
  }
  if (!(v > 0.0)) return Scalar(uint64_t{0});
  const double limit = std::ldexp(1.0, static_cast<int>(bits));  // 2^bits
  if (v >= limit) return Scalar(bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1);
  return Scalar(static_cast<uint64_t>(v));
}

// x rounded to the float kind of precision `precision` (1 f16, 2 f32, 3 f64),
// as the binary64 value equal to the result. Integers convert by their own
// signedness; f16 always goes through f32.
template <typename X>
double round_to_float(X x, uint8_t precision) {
  if (precision == 3) return static_cast<double>(x);
  const float f = static_cast<float>(x);
  if (precision == 2) return static_cast<double>(f);
  if constexpr (std::is_same_v<X, double>) return f16::from_f64(x).to_f64();
  return f16::from_f32(f).to_f64();
}

// Every source as a real number for the float and complex kinds.
template <typename F>
auto with_real(const Scalar::Value& v, F&& f) {
  return std::visit(
      [&](auto x) {
        using X = decltype(x);
        if constexpr (std::is_same_v<X, bool>) return f(x ? 1.0 : 0.0);
        else if constexpr (std::is_same_v<X, Complex<double>>) return f(x.re);
        else return f(x);
      },
      v);
}

}  // namespace

Scalar cast_scalar_value(const Scalar& value, ScalarKind kind) {
  const KindFacts k = facts_of(kind);
  const Scalar::Value& v = value.value();
  switch (k.family) {
    case RANK_BOOL:
      return std::visit(
          [](auto x) {
            using X = decltype(x);
            if constexpr (std::is_same_v<X, Complex<double>>) return Scalar(x.re != 0.0 || x.im != 0.0);
            else if constexpr (std::is_same_v<X, bool>) return Scalar(x);
            else return Scalar(x != 0);
          },
          v);
    case RANK_UNSIGNED:
    case RANK_SIGNED: {
      const bool is_signed = k.family == RANK_SIGNED;
      return std::visit(
          [&](auto x) {
            using X = decltype(x);
            if constexpr (std::is_same_v<X, bool>) return wrap_integer(x ? 1 : 0, k.bits, is_signed);
            else if constexpr (std::is_integral_v<X>) return wrap_integer(static_cast<uint64_t>(x), k.bits, is_signed);
            else if constexpr (std::is_same_v<X, double>) return saturate_float(x, k.bits, is_signed);
            else return saturate_float(x.re, k.bits, is_signed);
          },
          v);
    }
    case RANK_FLOAT:
      return with_real(v, [&](auto x) { return Scalar(round_to_float(x, k.precision)); });
    case RANK_COMPLEX:
      if (const auto* c = std::get_if<Complex<double>>(&v))
        return Scalar(Complex<double>{round_to_float(c->re, k.precision), round_to_float(c->im, k.precision)});
      return with_real(v, [&](auto x) { return Scalar(Complex<double>{round_to_float(x, k.precision), 0.0}); });
    default:
      invalid_scalar_kind(kind);
  }
}

ArrayStorageAny cast_array_operand(ArrayStorageAny storage, ScalarKind kind) {
  const Dtype& from = storage.meta().dtype.dtype();
  const Dtype& to = TypeDyn::plain(kind).dtype();
  if (from == to) return storage;
  // The lazy cast node takes over here once it exists; until then no pair
  // of different dtypes converts.
  raisef(PyExc_TypeError, "Unsupported cast from {} to {}", from, to);
}

Operand cast_operand(Operand operand, ScalarKind kind) {
  if (operand.is_scalar()) {
    ScalarOperand& s = operand.scalar();
    const RankPrecision target = rank_precision_of(kind);
    if (s.value.rank() == RANK_COMPLEX && target.rank != RANK_COMPLEX && target.rank != RANK_BOOL) {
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
