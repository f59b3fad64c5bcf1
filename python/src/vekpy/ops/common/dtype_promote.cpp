/*
 * Decides whether an operand of a given rank and precision may convert to a row's element kind
 * under one of three cast rules, and builds the error that names every operand's dtype.
 * is_cast_allowed looks up the target's rank and precision through rank_precision_of and compares
 * them with the operand's. unsupported_dtype_error joins operand_dtype_name over the operands:
 * scalars are named from a rank-by-precision table, arrays and storage by their dtype's formatted
 * text.
 */
#include "vekpy/ops/common/dtype_promote.hpp"

#include <fmt/format.h>

#include "vekpy/array/array.hpp"

namespace vek::py {

namespace {

bool open(uint8_t precision) { return precision == PRECISION_UNKNOWN; }

// Ranks run bool, unsigned, signed, float, complex, and a cast never goes down that order.
// Examples: u8 (unsigned, 0) to i16 (signed, 1) passes because 1 >= 0 + 1; u64 (p 3) to i64 fails;
// i16 (p 1) to f32 (P 2) passes; i32 (p 2) to f32 fails but to f64 passes because P == 3.
bool is_safe(uint8_t r, uint8_t p, uint8_t R, uint8_t P) {
  if (r > R) return false;
  if (r == RANK_BOOL) return true;
  if (r == R || (r == RANK_FLOAT && R == RANK_COMPLEX)) return open(p) || p <= P;
  // A signed kind needs one more width step to hold every unsigned value.
  if (r == RANK_UNSIGNED && R == RANK_SIGNED) return open(p) || (p <= 2 && P >= p + 1);
  // Integers reach f16 from 8 bits and 32-bit-part kinds from 16 bits;
  // 64-bit parts take every integer (the loss above 2^53 is accepted, as
  // NumPy's safe rule accepts it).
  if ((r == RANK_UNSIGNED || r == RANK_SIGNED) && (R == RANK_FLOAT || R == RANK_COMPLEX))
    return open(p) || P == 3 || P >= p + 1;
  return false;
}

// Scalar names by rank (rows) and stored precision (0xFF, 0, 1, 2, 3).
constexpr std::string_view SCALAR_NAMES[5][5] = {
    {"bool", "bool", "bool", "bool", "bool"},
    {"uint", "u8", "u16", "u32", "u64"},
    {"int", "i8", "i16", "i32", "i64"},
    {"float", "float<?>", "f16", "f32", "f64"},
    {"Complex", "Complex<?>", "Complex<?>", "Complex<f32>", "Complex<f64>"},
};

std::string_view scalar_name(uint8_t rank, uint8_t precision) {
  // Column 0 is the open precision and stored precision n sits in column n + 1, so (float, 2)
  // reads "f32" and an open float reads "float".
  const size_t column = open(precision) ? 0 : size_t{precision} + 1;
  if (rank > RANK_COMPLEX || column > 4) [[unlikely]]
    panicf("scalar operand of invalid rank {} and precision {}", rank, precision);
  return SCALAR_NAMES[rank][column];
}

}  // namespace

bool is_cast_allowed(CastKind cast, uint8_t rank, uint8_t precision, ScalarKind target) {
  const RankPrecision t = rank_precision_of(target);
  switch (cast) {
    case CastKind::Safe:
      return is_safe(rank, precision, t.rank, t.precision);
    case CastKind::Any:
      // Only complex into a kind that is neither complex nor bool is refused; every other pair
      // passes whatever the widths.
      return rank != RANK_COMPLEX || t.rank == RANK_BOOL || t.rank == RANK_COMPLEX;
    case CastKind::Exact:
    default:
      // An open precision matches every width of the same rank, so a Python int goes to any signed
      // row under Exact.
      return rank == t.rank && (open(precision) || precision == t.precision);
  }
}

std::string operand_dtype_name(const Operand& operand) {
  if (operand.is_scalar()) {
    const RankPrecision rp = operand.rank_precision();
    return std::string(scalar_name(rp.rank, rp.precision));
  }
  // An ArrayOperand holds the Python array object, so its storage is reached through array_of; a
  // storage operand holds the handle itself.
  const ArrayStorageAny& handle = operand.is_storage() ? std::get<ArrayStorageAny>(operand.variant())
                                                       : array_of(std::get<ArrayOperand>(operand.variant()).object.get()).storage();
  return fmt::format("{}", handle.meta().dtype.dtype());
}

Error unsupported_dtype_error(std::string_view name, std::span<const Operand> operands) {
  std::string names;
  for (const Operand& op : operands) {
    if (!names.empty()) names += ", ";
    names += operand_dtype_name(op);
  }
  return Error(ErrorKind::UnsupportedDtype, fmt::format("Op {} does not support operands with dtypes [{}]", name, names));
}

}  // namespace vek::py
