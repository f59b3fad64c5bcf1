/*
 * Holds the shared steps around every shape node. The array argument becomes an Array object,
 * reused when it already is one, and each built node is wrapped in a new Array carrying the
 * input's NumPy dtype object.
 */
#include "vekpy/ops/shape_ops/view_input.hpp"

#include "vekpy/array/array.hpp"
#include "vekpy/ops/common/operand.hpp"

namespace vek::py {

Ref shape_op_array(PyObject* obj) {
  Operand op = Operand::from_any_with_params(obj, ArrayParams(), false);
  // An Array operand returns its own object, not a new one.
  if (op.is_array()) return std::move(op.array().object);
  return new_array(std::move(op).into_array());
}

std::vector<Ref> shape_op_arrays(const std::vector<Ref>& items) {
  std::vector<Ref> arrays;
  arrays.reserve(items.size());
  for (const Ref& item : items) arrays.push_back(shape_op_array(item.get()));
  return arrays;
}

Ref new_view(PyObject* input, ArrayStorageAny node) {
  Ref dtype_object = array_of(input).numpy_dtype();
  return new_array_with_dtype(std::move(node), std::move(dtype_object));
}

}  // namespace vek::py
