// The promotion rule of dispatch tables: whether an operand of a given
// (rank, precision) may be converted to a row's element kind, and the error
// of an operation no row of which admits its operands.
//
// Promotion is table order, not a computed common type: each table lists its
// kinds in order of preference and the first row every operand may reach
// wins. Python scalars have an open precision, which passes every width
// test, so that `u8_array + 1` can stay narrow.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vekpy/ops/common/operand.hpp"

namespace vek::py {

// The conversion rule of one input of a dispatch-table row.
enum class CastKind : uint8_t {
  // Same family and width; an open width matches every width of the family.
  Exact = 0,
  // Nothing lost by the width rules; a bool goes anywhere.
  Safe = 1,
  // Anything, except that a complex value only goes to a complex kind or to
  // bool.
  Any = 2,
};

// Whether an operand of rank `rank` and precision `precision` (after the
// all-scalar rule of the row search) may go to `target` under `cast`.
// `rank` is never RANK_NONE here: such operands are refused before any row
// is tried. A byte outside the three rules behaves as Exact.
bool is_cast_allowed(CastKind cast, uint8_t rank, uint8_t precision, ScalarKind target);
inline bool is_cast_allowed(CastKind cast, RankPrecision rp, ScalarKind target) {
  return is_cast_allowed(cast, rp.rank, rp.precision, target);
}

// How an operand is named in dispatch errors: arrays and storage by their
// dtype's display text ("i8", "Complex<f32>", the long form of a struct),
// scalars by their own rank and precision ("int", "uint", "float",
// "Complex", "f16", ...), whatever precision the row search tested.
std::string operand_dtype_name(const Operand& operand);

// UnsupportedDtype "Op {} does not support operands with dtypes [{}]" with
// the operation's name and the operands' names joined by ", "; raised as a
// RuntimeError carrying the message.
Error unsupported_dtype_error(std::string_view name, std::span<const Operand> operands);

}  // namespace vek::py
