/*
 * Finds the common shape by folding the shapes pairwise from the last dim, then rewrites each
 * operand to it. The entry point, broadcast_operands_in_place, returns at once when all shapes
 * match. Otherwise it gathers the shapes, on the stack when there are at most three. It then calls
 * broadcast_shapes and broadcast_operand, raising Python errors through into_py_result.
 */
#include "vekpy/ops/common/broadcast.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>
#include <vector>

#include "vekpy/array/array.hpp"
#include "vek/ops/shape_ops/broadcast.hpp"
#include "vek/ops/shape_ops/insert_dim.hpp"
#include "vekpy/py/exceptions.hpp"

namespace vek::py {

namespace {

// A fold of the common shape with one more shape, or nullopt.
std::optional<DimDyn> fold(const DimDyn& a, const DimDyn& b) {
  const size_t la = a.size();
  const size_t lb = b.size();
  const size_t n = std::max(la, lb);
  DimDyn out = DimDyn::filled(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // A missing dim counts as 1. For example, (3,1) with (4) gives 4 at i=0 from x=1, y=4, then 3
    // at i=1, for (3,4). A 0 dim pairs only with 0 or 1.
    const uint64_t x = i < la ? a[la - 1 - i] : 1;
    const uint64_t y = i < lb ? b[lb - 1 - i] : 1;
    uint64_t d;
    if (x == y || y == 1) d = x;
    else if (x == 1) d = y;
    else return std::nullopt;
    out[n - 1 - i] = d;
  }
  return out;
}

const ArrayStorageAny& handle_of(const Operand& operand) {
  if (operand.is_storage()) return std::get<ArrayStorageAny>(operand.variant());
  return array_of(std::get<ArrayOperand>(operand.variant()).object.get()).storage();
}

}  // namespace

DimDyn operand_shape(const Operand& operand) {
  if (operand.is_scalar()) return operand.scalar().shape;
  return handle_of(operand).meta().shape;
}

Result<DimDyn> broadcast_shapes(std::span<const DimDyn> shapes) {
  VEK_ASSERT(!shapes.empty());
  DimDyn common = shapes[0];
  for (const DimDyn& s : shapes.subspan(1)) {
    std::optional<DimDyn> next = fold(common, s);
    if (!next) return fail(ErrorKind::InvalidShapeOperation, "operands could not be broadcast together");
    common = *next;
  }
  return common;
}

Result<Operand> broadcast_operand(Operand operand, std::span<const uint64_t> shape) {
  if (std::ranges::equal(operand_shape(operand), shape)) return operand;
  if (shape.size() > NDIM_MAX) [[unlikely]]
    panic("assertion failed: shape.len() <= NDIM_MAX");
  if (operand.is_scalar()) {
    operand.scalar().shape = DimDyn::from(shape);
    return operand;
  }

  ArrayStorageAny handle = std::move(operand).into_array();
  const size_t m = handle.meta().shape.size();
  const size_t n = shape.size();
  if (m < n) {
    const std::vector<size_t> leading(n - m, 0);
    // Lower rank first gets n−m unit dims inserted at index 0. For example, (3) toward (2,3)
    // becomes (1,3), and Broadcast then stretches it. Toward (1,3) no Broadcast node is built.
    InsertDim inserted = expect_ok(InsertDim::make(std::move(handle), leading), "leading unit dims");
    if (std::ranges::equal(inserted.shape(), shape)) return Operand(ArrayStorageAny::make(std::move(inserted)));
    VEK_ASSIGN(Broadcast<InsertDim> node, Broadcast<InsertDim>::make(std::move(inserted), shape));
    return Operand(ArrayStorageAny::make(std::move(node)));
  }
  VEK_ASSIGN(Broadcast<ArrayStorageAny> node, Broadcast<ArrayStorageAny>::make(std::move(handle), shape));
  return Operand(ArrayStorageAny::make(std::move(node)));
}

void broadcast_operands_in_place(std::span<Operand> operands) {
  if (operands.size() < 2) return;
  // Operands of one shape (the common case) need nothing: no shapes are
  // collected and nothing is allocated.
  const DimDyn first = operand_shape(operands[0]);
  bool same = true;
  for (const Operand& op : operands.subspan(1)) same = same && operand_shape(op) == first;
  if (same) return;
  // Up to three operands, covering the binary operations and where, keep their shapes in this
  // stack array; more use the heap vector.
  std::array<DimDyn, 3> inline_shapes;
  std::vector<DimDyn> heap_shapes;
  std::span<DimDyn> shapes;
  if (operands.size() <= inline_shapes.size()) {
    shapes = std::span(inline_shapes).first(operands.size());
  } else {
    heap_shapes.resize(operands.size());
    shapes = heap_shapes;
  }
  for (size_t i = 0; i < operands.size(); ++i) shapes[i] = operand_shape(operands[i]);
  // Operands are only moved once the common shape is known, so a shape mismatch raises with every
  // operand left as it was.
  const DimDyn common = into_py_result(broadcast_shapes(shapes));
  for (Operand& op : operands) op = into_py_result(broadcast_operand(std::move(op), common));
}

}  // namespace vek::py
