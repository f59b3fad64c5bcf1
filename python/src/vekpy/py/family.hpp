// What one binding file adds to the module and to the Array class: its
// module functions, its Array methods (operator methods included), its
// Array properties and its Array type slots (the operator entries).
//
// A family lists its members in any order; where each lands is decided by
// the order lists of the module (module.cpp) and of the class
// (array/members.cpp), which name every member the module has.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace vek::py {

// Each family sets only the kinds it has (`{.functions = FUNCTIONS}`); the
// initializers say so, and keep -Wmissing-field-initializers quiet.
struct Family {
  std::span<const PyMethodDef> functions = {};
  std::span<const PyMethodDef> methods = {};
  std::span<const PyGetSetDef> properties = {};
  std::span<const PyType_Slot> slots = {};
};

}  // namespace vek::py
