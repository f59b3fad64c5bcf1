// Bringing the operands of a multi-input operation to one shape by NumPy's
// rule: shapes align at their last dim, missing leading dims count as 1, a
// dim of 1 stretches to the other's length. Nothing is copied: a scalar
// just takes the common shape, an array gets an InsertDim (missing leading
// dims) and a Broadcast (stretched dims) over it, and an operand already of
// the common shape is left as it is (an Array stays the same Array).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vek/dimension.hpp"
#include "vek/error.hpp"
#include "vekpy/ops/common/operand.hpp"

namespace vek::py {

// The shape of an operand: its node's for arrays and storage, the scalar's
// own (0-d until broadcast) for scalars.
DimDyn operand_shape(const Operand& operand);

// NumPy's common shape of the given shapes (at least one), or
// InvalidShapeOperation "operands could not be broadcast together".
Result<DimDyn> broadcast_shapes(std::span<const DimDyn> shapes);

// One operand brought to `shape`, which it is known to broadcast to.
// Errors of the Broadcast node pass through; more than NDIM_MAX dims in
// `shape` is an internal error.
Result<Operand> broadcast_operand(Operand operand, std::span<const uint64_t> shape);

// Every operand brought to the common shape, in place. Raises RuntimeError
// "operands could not be broadcast together" when there is none, or with
// the message of a failed broadcast_operand. Fewer than 2 operands are left
// alone. On failure the caller still owns (and drops) the operands.
void broadcast_operands_in_place(std::span<Operand> operands);

// The same over a list of any length, consuming it.
inline std::vector<Operand> broadcast_operands_dyn(std::vector<Operand> operands) {
  broadcast_operands_in_place(operands);
  return operands;
}

// The two-operand form serves the binary operations, the three-operand
// form `where`.
template <size_t N>
std::array<Operand, N> broadcast_operands(std::array<Operand, N> operands) {
  static_assert(N == 2 || N == 3);
  broadcast_operands_in_place(operands);
  return operands;
}

}  // namespace vek::py
