// Operands: the arguments of an operation after conversion from Python. An
// operand is a vek Array, a storage handle (a NumPy array viewed as plain
// storage, or the result of a cast or a broadcast) or a Python scalar that
// stays typeless until a dispatch row gives it an element type.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "vek/dimension.hpp"
#include "vek/element_type.hpp"
#include "vekpy/py/ref.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/params.hpp"

namespace vek::py {

// Rank codes: the family of an element type, in promotion order.
inline constexpr uint8_t RANK_BOOL = 0;
inline constexpr uint8_t RANK_UNSIGNED = 1;
inline constexpr uint8_t RANK_SIGNED = 2;
inline constexpr uint8_t RANK_FLOAT = 3;
inline constexpr uint8_t RANK_COMPLEX = 4;
// Not a plain scalar dtype (a struct, or a kind at an unnatural size,
// alignment or with a sub-array).
inline constexpr uint8_t RANK_NONE = 0xFF;

// Precision codes: log2 of the byte width of one component (0..3).
inline constexpr uint8_t PRECISION_UNKNOWN = 0xFF;

struct RankPrecision {
  uint8_t rank;
  uint8_t precision;
  friend bool operator==(RankPrecision, RankPrecision) = default;
};

// The (rank, precision) of a kind.
RankPrecision rank_precision_of(ScalarKind kind);
// The same for a dtype: rank RANK_NONE unless it is a plain scalar dtype.
RankPrecision rank_precision_of(const Dtype& dtype);

// A single number not yet bound to an element type. The variant's index is
// the value's rank code: Bool, UInt, Int, Float, Complex.
class Scalar {
 public:
  using Value = std::variant<bool, uint64_t, int64_t, double, Complex<double>>;

  explicit Scalar(Value value) : value_(value) {}

  // An argument that must be one number: a Python bool, int, float or
  // complex, or a NumPy scalar of a plain scalar dtype. Anything else raises
  // TypeError "expected a scalar value".
  static Scalar from_any(PyObject* obj);

  const Value& value() const { return value_; }
  uint8_t rank() const { return static_cast<uint8_t>(value_.index()); }

  friend bool operator==(const Scalar&, const Scalar&) = default;

 private:
  Value value_;
};

// A scalar operand: its value with the params to build a storage leaf with,
// the shape broadcasting gives it (0-d when made) and its precision
// (PRECISION_UNKNOWN for Python scalars and NumPy bools).
struct ScalarOperand {
  ArrayParams params;
  Scalar value;
  DimDyn shape;
  uint8_t precision = PRECISION_UNKNOWN;
};

// A strong reference to a vek.Array instance.
struct ArrayOperand {
  Ref object;
};

class Operand {
 public:
  using Variant = std::variant<ArrayOperand, ArrayStorageAny, ScalarOperand>;

  explicit Operand(Variant v) : v_(std::move(v)) {}

  // Converts any Python object: an Array (unless `scalar_only`), a NumPy
  // scalar or 0-d array of a plain scalar dtype, a Python bool, int, float
  // or complex, or (unless `scalar_only`) a NumPy array or anything
  // numpy.asarray accepts, viewed without copying as plain storage built
  // with `params`. Raises the Python exception of the failed step.
  static Operand from_any_with_params(PyObject* obj, const ArrayParams& params, bool scalar_only);

  // The storage handle: an Array's own (shared), a storage operand's, or a
  // new Scalar leaf of the operand's shape whose element kind its (rank,
  // precision) selects. Consumes the operand.
  ArrayStorageAny into_array() &&;

  // Scalars: (value's rank, precision). Arrays and storage: from the node's
  // dtype, rank RANK_NONE when it is not a plain scalar dtype.
  RankPrecision rank_precision() const;

  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }
  bool is_array() const { return std::holds_alternative<ArrayOperand>(v_); }
  bool is_storage() const { return std::holds_alternative<ArrayStorageAny>(v_); }
  bool is_scalar() const { return std::holds_alternative<ScalarOperand>(v_); }
  ArrayOperand& array() { return std::get<ArrayOperand>(v_); }
  ArrayStorageAny& storage() { return std::get<ArrayStorageAny>(v_); }
  ScalarOperand& scalar() { return std::get<ScalarOperand>(v_); }
  const ScalarOperand& scalar() const { return std::get<ScalarOperand>(v_); }

 private:
  Variant v_;
};

}  // namespace vek::py
