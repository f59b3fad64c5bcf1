// The arithmetic functions `vek.add`, `subtract`, `multiply`, `divide`,
// `floor_divide` and `power`: operands converted and broadcast, a row of the
// operation's dispatch table picked, and a lazy Add, Sub, Mul, Div, Pow (or,
// for power's exponents 2 and 0.5, Square or Sqrt) node built over them.
#pragma once

#include "vekpy/py/ref.hpp"

namespace vek::py {

extern const PyMethodDef ADD_DEF;
extern const PyMethodDef DIVIDE_DEF;
extern const PyMethodDef FLOOR_DIVIDE_DEF;
extern const PyMethodDef MULTIPLY_DEF;
extern const PyMethodDef POWER_DEF;
extern const PyMethodDef SUBTRACT_DEF;

// The functions after argument binding: the new Array over the built node.
// Also the bodies of the Array methods and operators, which pass their
// operands in written order (`2 - a` is subtract_impl(2, a)).
Ref add_impl(PyObject* a, PyObject* b);
Ref subtract_impl(PyObject* a, PyObject* b);
Ref multiply_impl(PyObject* a, PyObject* b);
Ref divide_impl(PyObject* a, PyObject* b);
Ref floor_divide_impl(PyObject* a, PyObject* b);
Ref power_impl(PyObject* a, PyObject* b);

}  // namespace vek::py
