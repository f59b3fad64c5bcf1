// The members of `vek.Array`: the tables the type object is made from, and
// the building blocks a family uses to define its members.
//
// A family defines its Array members in its own binding file and lists them
// in its Family record (py/family.hpp); members.cpp orders them. A forwarding
// method is one line:
//
//   constexpr auto SUM_METHOD_DOC = forward_doc("sum($self, dim=None, *, keepdim=False)",
//                                               "Sums the elements.", "sum");
//   array_method<SUM_METHOD_DOC, sum_method>()
//
// and a two-operand operator is its slot, binary_slot<add_impl>, plus its
// two documented methods, operator_method<DOC, forward_binary<add_impl>>()
// and operator_method<DOC, reflected_binary<add_impl>>().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "vekpy/array/array.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/doc.hpp"
#include "vekpy/py/entry.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

// The tables of the type object, assembled once from every family in the
// class's declaration order: methods and properties null-terminated, the
// families' type slots without a terminator.
PyMethodDef* array_methods();
PyGetSetDef* array_getset();
const std::vector<PyType_Slot>& array_family_slots();

inline constexpr char ARRAY_NAME[] = "Array";

// A method of the class with parameters besides $self.
template <const auto& Doc, auto Body>
PyMethodDef array_method() {
  return method_def<ARRAY_NAME, Doc, Body>();
}
// A method with $self only: METH_NOARGS, Body(PyObject* self).
template <const auto& Doc, auto Body>
PyMethodDef array_noargs_method() {
  return noargs_method_def<ARRAY_NAME, Doc, Body>();
}
// An operator or protocol method kept next to the wrapper its slot makes
// (METH_COEXIST), so that it carries its own docstring.
template <const auto& Doc, auto Body>
PyMethodDef operator_method() {
  PyMethodDef def = method_def<ARRAY_NAME, Doc, Body>();
  def.ml_flags |= METH_COEXIST;
  return def;
}
template <const auto& Doc, auto Body>
PyMethodDef protocol_method() {
  PyMethodDef def = noargs_method_def<ARRAY_NAME, Doc, Body>();
  def.ml_flags |= METH_COEXIST;
  return def;
}

// A property's getter, run inside the entry-point guard like every entry.
template <Ref (*Body)(PyObject*)>
PyObject* getter(PyObject* self, void*) {
  return guard([&] { return Body(self); });
}

// Method bodies that call a module function's implementation with the
// instance as its array argument: `a.add(b)` is add(a, b), `a.__radd__(b)`
// add(b, a) (operands in written order), `a.negative()` negative(a).
template <Ref (*Impl)(PyObject*, PyObject*)>
Ref forward_binary(PyObject* self, const Args& a) {
  return Impl(self, a[0].get<kind::Any>());
}
template <Ref (*Impl)(PyObject*, PyObject*)>
Ref reflected_binary(PyObject* self, const Args& a) {
  return Impl(a[0].get<kind::Any>(), self);
}
template <Ref (*Impl)(PyObject*)>
Ref forward_unary(PyObject* self) {
  return Impl(self);
}

// A two-operand number slot: the function with (x, y) in written order,
// whichever of them is the Array; its errors are raised, never turned into
// NotImplemented.
template <Ref (*Impl)(PyObject*, PyObject*)>
PyObject* binary_slot(PyObject* x, PyObject* y) {
  if (!is_array(x) && !is_array(y)) Py_RETURN_NOTIMPLEMENTED;
  return guard([&] { return Impl(x, y); });
}
// A one-operand number slot (-a, abs(a), ~a).
template <Ref (*Impl)(PyObject*)>
PyObject* unary_slot(PyObject* self) {
  return guard([&] { return Impl(self); });
}

// A slot's function as the type spec stores it.
template <typename F>
void* slot_fn(F* f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace vek::py
