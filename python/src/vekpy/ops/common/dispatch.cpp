#include "vekpy/ops/common/dispatch.hpp"

#include <algorithm>

#include "vekpy/ops/common/broadcast.hpp"
#include "vekpy/ops/common/operand_cast.hpp"

namespace vek::py::dispatch_detail {

void search_codes(std::string_view name, std::span<const Operand> operands, std::span<RankPrecision> codes) {
  if (std::ranges::any_of(codes, [](RankPrecision rp) { return rp.rank == RANK_NONE; }))
    throw unsupported_dtype_error(name, operands);
  // Python scalars among themselves count as 64-bit, so `1 + 2` is i64
  // rather than the narrowest row; next to anything of a fixed width they
  // keep their open precision and fit that operand's row.
  if (std::ranges::all_of(codes, [](RankPrecision rp) { return rp.precision == PRECISION_UNKNOWN; }))
    for (RankPrecision& rp : codes)
      if (rp.rank != RANK_BOOL) rp.precision = 3;
}

bool row_fits(std::span<const OpFnInputDescriptor> inputs, std::span<const RankPrecision> codes) {
  VEK_ASSERT(inputs.size() == codes.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!is_cast_allowed(inputs[i].cast, codes[i], inputs[i].kind)) return false;
  return true;
}

ArrayStorageAny convert_operand(Operand operand, ScalarKind kind) {
  return cast_operand(std::move(operand), kind).into_array();
}

}  // namespace vek::py::dispatch_detail

namespace vek::py {

std::array<Operand, 2> binary_operands(PyObject* a, PyObject* b) {
  Operand first = Operand::from_any_with_params(a, ArrayParams(), false);
  Operand second = Operand::from_any_with_params(b, ArrayParams(), false);
  return broadcast_operands<2>({std::move(first), std::move(second)});
}

}  // namespace vek::py
