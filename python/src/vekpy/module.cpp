// The module `vek`: how the interpreter finds it, and what module execution
// puts on a new module object. Importing does nothing else: NumPy, dispatch
// tables and cache sizes are all loaded on first use.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "vek/version.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/families.hpp"
#include "vekpy/py/entry.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/testing/hooks.hpp"

namespace vek::py {
namespace {

constexpr char MODULE_DOC[] = R"(
Multi-dimensional array library with block-compressed storage and lazy-evaluated operations.

`vek` rests on two ideas:

- **Block-based compression.** An array is stored as a grid of n-dimensional
  blocks, each compressed on its own. A read decompresses only the blocks
  that overlap the requested region.
- **Lazy operation chains.** Every operation returns a view over its inputs;
  nothing is computed until output is requested.

# Quick start

```python
import numpy as np
import vek

a = vek.compact(np.arange(1_000_000, dtype=np.float32).reshape(1000, 1000))
a[10:20, 5]                                   # decompresses only the blocks it touches
b = (a - a.mean(dim=0)) / a.std(dim=1)        # a lazy view: nothing computed yet
result = b.numpy()                            # evaluated in a single pass
b.write_to("normalized.vek")                  # stored without materialising b first
c = vek.read_array("normalized.vek", mmap=True)
```

# When should I use this library?

- You need random access to arrays kept compressed in memory or on disk.
- You compute on arrays that do not fit in memory.
- You run long pipelines of operations and want no intermediate arrays.

# Array

An `Array` is made by `vek.compact` (compressed blocks), `vek.asarray` (an
uncompressed wrapper around NumPy data) or `vek.read_array` (from a `.vek`
file). Data leaves through `numpy()` and `array[...]`, which take NumPy index
syntax; slices must have step 1 and bounds are checked strictly.

## Block shape

The block shape decides how much is decompressed for a read: a read touches
every block it overlaps. It is tuned from the CPU cache sizes by default and
can be chosen with `params`, for example
`vek.compact(x, params={"block_shape": (64, 64)})` for a 2-d `x` of at least
64 x 64: each block extent must be at least 1 and at most the array's extent in
that dim (1 for an empty dim).

# Operations

Arithmetic, comparisons, casts, bitwise and unary math, reductions and shape
operations all return lazy views. A chain of them runs in a single pass over
the data when it is read.

# Persistence

`.vek` files hold a protobuf header followed by the compressed blocks.
`write_array` and `read_array` take a path or a file-like object; reads can be
memory-mapped. A lazy array can be written without materialising it first.

# Limits

Maximum array dimensions: 8.
Maximum inner-shape dimensions for dtypes: 4.
Little-endian platforms only.
)";

// The module functions in registration order, which is also their order in
// `vek.__all__`. Each is defined by the family that owns it (families.hpp);
// a name no family defines yet is skipped.
constexpr std::string_view FUNCTION_ORDER[] = {
    "compact", "read_array", "write_array", "asarray", "cast",
    // arithmetic
    "add", "divide", "floor_divide", "multiply", "power", "subtract",
    // bitwise and logical
    "bitwise_and", "bitwise_left_shift", "bitwise_not", "bitwise_or", "bitwise_right_shift",
    "bitwise_rotate_left", "bitwise_rotate_right", "bitwise_xor", "count_ones", "count_zeros",
    "leading_zeros", "logical_and", "logical_not", "logical_or", "logical_xor", "reverse_bits",
    "swap_bytes", "trailing_zeros",
    // comparison and selection
    "where", "equal", "greater", "greater_equal", "isclose", "less", "less_equal", "maximum",
    "minimum", "not_equal",
    // shape
    "broadcast", "concatenate", "flatten", "flip", "insert_dim", "permute_dims", "remove_dim",
    "repeat", "reshape", "roll", "slice", "squeeze", "stack", "swapdims", "tile", "unsqueeze",
    // unary math
    "absolute", "acos", "asin", "atan", "ceil", "cos", "exp", "floor", "log", "negative", "round",
    "sign", "sin", "sqrt", "square", "tan",
    // float classification
    "is_finite", "is_infinite", "is_nan",
    // reductions (and clamp, which sorts among them)
    "all", "any", "argmax", "argmin", "clamp", "max", "mean", "min", "product", "std", "sum", "var",
    // fields and complex parts
    "dtype_sub_field", "imag", "real",
};

#define VEK_FAMILY_ADDRESS(NAME) &NAME##_FAMILY,
const Family* const FAMILIES[] = {VEK_FAMILIES(VEK_FAMILY_ADDRESS)};
#undef VEK_FAMILY_ADDRESS

// The definition of function `name`, or null while no family defines it.
const PyMethodDef* find_function(std::string_view name) {
  for (const Family* family : FAMILIES)
    for (const PyMethodDef& def : family->functions)
      if (name == def.ml_name) return &def;
  return nullptr;
}

// A function a family defines but the order list does not name would never
// be registered: a wiring fault.
void check_every_function_placed() {
  for (const Family* family : FAMILIES)
    for (const PyMethodDef& def : family->functions)
      if (std::ranges::find(FUNCTION_ORDER, std::string_view(def.ml_name)) == std::end(FUNCTION_ORDER))
        throw Panic(fmt::format("module function {} has no place in the registration order", def.ml_name));
}

// Appends `name` to the module's `__all__` (made on first use), then sets
// the attribute, so `__all__` lists the names in the order they were added.
void add_public(PyObject* module, const char* name, const Ref& value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    all = Ref::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_error_already_set();
  }
  if (!PyList_Check(all.get())) raise_not_instance(all.get(), "list");
  Ref key = Ref::checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), key.get()) < 0) throw_error_already_set();
  if (PyObject_SetAttr(module, key.get(), value.get()) < 0) throw_error_already_set();
}

void add_function(PyObject* module, const PyMethodDef& def) {
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  // The interpreter only reads the definition; its API just lacks const.
  Ref fn = Ref::checked(PyCFunction_NewEx(const_cast<PyMethodDef*>(&def), module, module_name.get()));
  add_public(module, def.ml_name, fn);
}

int module_exec(PyObject* module) {
  return guard_status([&] {
    if (!module) throw_error_already_set();
    if (!PyModule_Check(module)) raise_not_instance(module, "module");
    add_public(module, "Array", Ref::borrow(reinterpret_cast<PyObject*>(array_type())));
    check_every_function_placed();
    for (std::string_view name : FUNCTION_ORDER)
      if (const PyMethodDef* def = find_function(name)) add_function(module, *def);
    add_public(module, "__version__", make_str(vek::VERSION));
    add_public(module, "_build_profile", make_str("release"));

    // Outside `__all__`: the panic type is reachable but not part of
    // `from vek import *`; the test hooks exist only in test builds (a
    // plain build links a version of this call that adds nothing).
    PyObject* panic_type = panic_exception_type();
    if (!panic_type || PyModule_AddObjectRef(module, "PanicException", panic_type) < 0) throw_error_already_set();
    add_testing_module(module);
  });
}

#if PY_VERSION_HEX >= 0x030F0000 && defined(Py_GIL_DISABLED)

// The free-threaded 3.15 interpreter loads the module through the export
// hook, which returns one slot table; the legacy definition nests the same
// table, so both entry points describe the module identically.
struct SlotRecord {
  uint16_t id;
  uint16_t flags;
  uint32_t reserved;
  union {
    int (*exec)(PyObject*);
    const void* data;
    int64_t integer;
  } value;
};
static_assert(sizeof(SlotRecord) == 16);

struct AbiInfo {
  uint8_t major_version;
  uint8_t minor_version;
  uint16_t flags;
  uint32_t build_version;
  uint32_t abi_version;
};

static_assert(Py_mod_exec == 85 && Py_mod_gil == 87 && Py_mod_name == 100 && Py_mod_doc == 101 &&
              Py_mod_abi == 109 && Py_mod_slots == 92);
static_assert(PySlot_STATIC == 2 && PySlot_INTPTR == 4 && PyABIInfo_FREETHREADED == 0x0004);

constexpr AbiInfo ABI_INFO{1, 0, PyABIInfo_FREETHREADED, 0, 0};

constexpr SlotRecord SLOTS[] = {
    {Py_mod_exec, 0, 0, {.exec = module_exec}},
    {Py_mod_abi, PySlot_STATIC, 0, {.data = &ABI_INFO}},
    {Py_mod_gil, PySlot_INTPTR, 0, {.integer = 1}},  // Py_MOD_GIL_NOT_USED
    {Py_mod_name, PySlot_STATIC, 0, {.data = "vek"}},
    {Py_mod_doc, PySlot_STATIC, 0, {.data = MODULE_DOC}},
    {0, 0, 0, {.integer = 0}},
};

PyModuleDef_Slot LEGACY_SLOTS[] = {
    {Py_mod_slots, const_cast<SlotRecord*>(SLOTS)},
    {0, nullptr},
};

#else

PyModuleDef_Slot LEGACY_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

#endif

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "vek",         // m_name
    MODULE_DOC,    // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods: functions are added by module_exec, in order
    LEGACY_SLOTS,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace vek::py

PyMODINIT_FUNC PyInit_vek() { return PyModuleDef_Init(&vek::py::MODULE_DEF); }

#if PY_VERSION_HEX >= 0x030F0000 && defined(Py_GIL_DISABLED)
PyMODEXPORT_FUNC PyModExport_vek(void);
PyMODEXPORT_FUNC PyModExport_vek(void) {
  using Exported = decltype(PyModExport_vek());
  return reinterpret_cast<Exported>(const_cast<vek::py::SlotRecord*>(vek::py::SLOTS));
}
#endif
