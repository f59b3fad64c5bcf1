/*
 * Translates between NumPy descriptors and Dtype in both directions. dtype_from_numpy first looks
 * the descriptor up by address among NumPy's builtin scalar descriptors; otherwise it reads the
 * sub-array shape, itemsize and alignment, then takes either the struct path, which calls
 * dtype_from_numpy again for each field, or a scalar kind from Table A. dtype_to_numpy returns a
 * builtin descriptor through Table B for plain scalars. Otherwise it builds a scalar or struct
 * element, wraps it with the sub-array extents for NumPy's converter and checks the result against
 * the Dtype's itemsize and alignment. Extents, field offsets and itemsizes are capped at U16_LIMIT
 * because the code narrows them to uint16_t.
 */
#include "vekpy/dtype/numpy_dtype.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/numpy.hpp"

namespace vek::py {
namespace {

// NPY_LONG stands for I64 and U64 below: 8 bytes on every LP64 platform.
static_assert(NPY_SIZEOF_LONG == 8, "NPY_LONG must be 64 bits wide");

constexpr uint64_t U16_LIMIT = 65535;

std::string repr_text(PyObject* obj) {
  Ref text = Ref::checked(PyObject_Repr(obj));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) throw_error_already_set();
  return std::string(utf8, static_cast<size_t>(size));
}

// A Python int known to be non-negative (NumPy's extents and offsets).
uint64_t read_extent(PyObject* obj) {
  // -1 is both the error sentinel and the valid value 2^64-1, so only a pending Python error marks
  // a failure.
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_already_set();
  return v;
}

// The field names of a structured base as UTF-8; a name that is not a str
// or does not encode is a struct NumPy can hold but we cannot.
std::vector<std::string> read_field_names(PyObject* base, PyObject* names) {
  // Each name must be a str that PyUnicode_AsUTF8AndSize can encode; any other name clears the
  // error and is reported as an unsupported struct with the repr of the whole base.
  Ref seq = Ref::checked(PySequence_Fast(names, "dtype names must be a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
    const char* utf8 = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(name)) utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (!utf8) {
      PyErr_Clear();
      raisef(PyExc_ValueError, "Unsupported struct dtype: {}", repr_text(base));
    }
    out.emplace_back(utf8, static_cast<size_t>(size));
  }
  return out;
}

Dtype struct_from_numpy(PyArray_Descr* base, PyObject* names, const DtypeShape& shape, uint16_t itemsize,
                        Alignment alignment) {
  PyObject* base_obj = reinterpret_cast<PyObject*>(base);
  const std::vector<std::string> field_names = read_field_names(base_obj, names);
  // A base with names but no fields dict breaks NumPy's own structure, so it is a panic rather
  // than a user error.
  PyObject* fields_dict = PyDataType_FIELDS(base);
  if (!fields_dict || !PyDict_Check(fields_dict)) panic("structured dtype without a fields dict");

  std::vector<Field> fields;
  fields.reserve(field_names.size());
  // A second fast sequence gives back the original name objects, because the fields dict is keyed
  // by those Python objects, not by the UTF-8 copies.
  Ref seq = Ref::checked(PySequence_Fast(names, "dtype names must be a sequence"));
  for (size_t i = 0; i < field_names.size(); ++i) {
    // PyDict_GetItemWithError returns null both for a missing key and on failure; only a pending
    // error tells them apart.
    PyObject* entry = PyDict_GetItemWithError(fields_dict, PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!entry) {
      if (PyErr_Occurred()) throw_error_already_set();
      panic("structured dtype without an entry for one of its names");
    }
    // (dtype, offset) or (dtype, offset, title); the title is not ours.
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 || !PyArray_DescrCheck(PyTuple_GET_ITEM(entry, 0)))
      panic("structured dtype field entry is not (dtype, offset)");
    const uint64_t offset = read_extent(PyTuple_GET_ITEM(entry, 1));
    // Field offsets are stored as uint16_t, so an offset of 65536 or more is refused here instead
    // of being truncated.
    if (offset > U16_LIMIT)
      raisef(PyExc_ValueError, "Unsupported struct dtype: field '{}' offset {} exceeds the maximum supported {}",
             field_names[i], offset, U16_LIMIT);
    // Each field's dtype is converted by the same entry point, so nested structs and sub-arrays
    // inside fields go through every rule, byte order included.
    Dtype field_dtype = dtype_from_numpy(PyTuple_GET_ITEM(entry, 0));
    fields.push_back(Field{field_names[i], static_cast<uint16_t>(offset), std::move(field_dtype)});
  }
  // Dtype::new_struct decides whether the offsets, itemsize and alignment form a layout it
  // accepts; its message is passed on as a ValueError.
  Result<Dtype> made = Dtype::new_struct(std::move(fields), shape, itemsize, alignment);
  if (!made) raisef(PyExc_ValueError, "Unsupported struct dtype: {}", made.error().message());
  return std::move(*made);
}

// Table A: NumPy kind and element itemsize to our kind.
ScalarKind scalar_kind_from_numpy(PyArray_Descr* base) {
  // The size is the base element's own itemsize. For example, 'f' with 2 bytes gives F16, and 'c'
  // with 8 bytes gives ComplexF32, which is two 4-byte halves.
  const int64_t size = PyDataType_ELSIZE(base);
  switch (base->kind) {
    case 'b':
      if (size == 1) return ScalarKind::Bool;
      raisef(PyExc_ValueError, "Unsupported bool itemsize: {}", size);
    case 'i':
      switch (size) {
        case 1: return ScalarKind::I8;
        case 2: return ScalarKind::I16;
        case 4: return ScalarKind::I32;
        case 8: return ScalarKind::I64;
      }
      raisef(PyExc_ValueError, "Unsupported signed integer itemsize: {}", size);
    case 'u':
      switch (size) {
        case 1: return ScalarKind::U8;
        case 2: return ScalarKind::U16;
        case 4: return ScalarKind::U32;
        case 8: return ScalarKind::U64;
      }
      raisef(PyExc_ValueError, "Unsupported unsigned integer itemsize: {}", size);
    case 'f':
      switch (size) {
        case 2: return ScalarKind::F16;
        case 4: return ScalarKind::F32;
        case 8: return ScalarKind::F64;
      }
      raisef(PyExc_ValueError, "Unsupported float itemsize: {}", size);
    case 'c':
      if (size == 8) return ScalarKind::ComplexF32;
      if (size == 16) return ScalarKind::ComplexF64;
      raisef(PyExc_ValueError, "Unsupported complex itemsize: {}", size);
    default:
      raisef(PyExc_ValueError, "Unsupported dtype: {}", repr_text(reinterpret_cast<PyObject*>(base)));
  }
}

// Table B.
int numpy_type_number(ScalarKind kind) {
  // The inverse of Table A for every ScalarKind. I64 and U64 map to NPY_LONG and NPY_ULONG, which
  // the static_assert above pins at 8 bytes; a value outside the enum reaches invalid_scalar_kind.
  switch (kind) {
    case ScalarKind::Bool: return NPY_BOOL;
    case ScalarKind::I8: return NPY_BYTE;
    case ScalarKind::U8: return NPY_UBYTE;
    case ScalarKind::I16: return NPY_SHORT;
    case ScalarKind::U16: return NPY_USHORT;
    case ScalarKind::I32: return NPY_INT;
    case ScalarKind::U32: return NPY_UINT;
    case ScalarKind::I64: return NPY_LONG;
    case ScalarKind::U64: return NPY_ULONG;
    case ScalarKind::F32: return NPY_FLOAT;
    case ScalarKind::F64: return NPY_DOUBLE;
    case ScalarKind::ComplexF32: return NPY_CFLOAT;
    case ScalarKind::ComplexF64: return NPY_CDOUBLE;
    case ScalarKind::F16: return NPY_HALF;
  }
  invalid_scalar_kind(kind);
}

// The dict is fresh and the keys are literal strings, so a failed insert is treated as an internal
// fault: the Python error is cleared and a panic raised.
void dict_set(PyObject* dict, const char* key, PyObject* value) {
  if (PyDict_SetItemString(dict, key, value) < 0) {
    PyErr_Clear();
    panicf("failed to insert '{}' into a dtype dictionary", key);
  }
}

Ref struct_to_numpy(const Dtype& dtype) {
  const std::span<const Field> fields = dtype.fields();
  const Py_ssize_t n = std::ssize(fields);
  // The lists start with n empty slots; PyList_SET_ITEM steals a reference, so each value is
  // released into its slot rather than copied.
  Ref names = Ref::checked(PyList_New(n));
  Ref offsets = Ref::checked(PyList_New(n));
  Ref formats = Ref::checked(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Field& f = fields[static_cast<size_t>(i)];
    PyList_SET_ITEM(names.get(), i, make_str(f.name).release());
    PyList_SET_ITEM(offsets.get(), i, Ref::checked(PyLong_FromUnsignedLong(f.offset)).release());
    PyList_SET_ITEM(formats.get(), i, dtype_to_numpy(f.dtype).release());
  }
  // A struct Dtype's itemsize covers its whole sub-array, and the spec needs one element. For
  // example, a 12-byte struct with shape (2, 3) has itemsize 72, and 72 / 6 gives 12;
  // dtype_to_numpy adds the extents back.
  const uint64_t element_size = dtype.itemsize() / dtype.shape_size();
  Ref itemsize = Ref::checked(PyLong_FromUnsignedLongLong(element_size));
  Ref dict = Ref::checked(PyDict_New());
  dict_set(dict.get(), "names", names.get());
  dict_set(dict.get(), "offsets", offsets.get());
  dict_set(dict.get(), "formats", formats.get());
  dict_set(dict.get(), "itemsize", itemsize.get());

  // A packed struct goes through the converter with the names/offsets/formats/itemsize dict alone.
  if (!dtype.aligned_flag()) return descr_from_converter(dict.get());

  // NumPy's converter takes no align flag; only numpy.dtype does.
  Ref module_name = make_str("numpy");
  // The aligned layout needs numpy.dtype(spec, align=True), so numpy.dtype is fetched from the
  // imported module and called with the dict as its single positional argument and {"align": True}
  // as keywords.
  Ref numpy = Ref::checked(PyImport_Import(module_name.get()));
  Ref dtype_fn = Ref::checked(PyObject_GetAttrString(numpy.get(), "dtype"));
  Ref kwargs = Ref::checked(PyDict_New());
  dict_set(kwargs.get(), "align", Py_True);
  PyObject* args[] = {dict.get()};
  Ref result = Ref::checked(PyObject_VectorcallDict(dtype_fn.get(), args, 1, kwargs.get()));
  // Callers cast the result to PyArray_Descr, so anything numpy.dtype returns that is not a
  // descriptor stops here.
  if (!PyArray_DescrCheck(result.get())) panic("numpy.dtype did not return a dtype object");
  return result;
}

}  // namespace

Ref descr_from_converter(PyObject* obj) {
  PyArray_Descr* out = nullptr;
  // The converter returns 0 with a Python error set on failure. For None it succeeds with a null
  // descriptor, which the next line turns into a panic.
  if (!PyArray_DescrConverter2(obj, &out)) throw_error_already_set();
  if (!out) panic("NumPy's descriptor converter returned no dtype");
  return Ref::steal(reinterpret_cast<PyObject*>(out));
}

namespace {

// NumPy's builtin descriptors of our scalar kinds, the ones arrays made by
// np.zeros, np.arange and the like carry, with their Dtype. NumPy keeps
// these objects for the life of the process (and so does the reference
// held here), so one is known by its address.
struct BuiltinDescr {
  const PyArray_Descr* descr;
  Dtype dtype;
};

const Dtype* builtin_dtype(const PyArray_Descr* descr) {
  // Built once, on first call, as a function-local static. Each PyArray_DescrFromType reference is
  // kept for the life of the process, so the stored addresses stay valid for comparison.
  static const std::vector<BuiltinDescr> table = [] {
    std::vector<BuiltinDescr> t;
#define VEK_X(K, T, NAME) \
  t.push_back({PyArray_DescrFromType(numpy_type_number(ScalarKind::K)), Dtype::plain(ScalarKind::K)});
    VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X
    return t;
  }();
  for (const BuiltinDescr& b : table)
    if (b.descr == descr) return &b.dtype;
  return nullptr;
}

}  // namespace

Dtype dtype_from_numpy(PyObject* obj) {
  ensure_numpy();
  if (!PyArray_DescrCheck(obj)) raise_not_instance(obj, "numpy.dtype");
  PyArray_Descr* descr = reinterpret_cast<PyArray_Descr*>(obj);
  // The lookup is by address, so an equal but distinct descriptor object misses it and takes the
  // full path below.
  if (const Dtype* builtin = builtin_dtype(descr)) return *builtin;

  DtypeShape shape;
  PyArray_Descr* base = descr;
  // For a sub-array descriptor the extents come from sub->shape and the element from sub->base;
  // itemsize and alignment are still read from the outer descriptor.
  if (PyArray_ArrayDescr* sub = PyDataType_SUBARRAY(descr)) {
    Ref extents = Ref::checked(PySequence_Fast(sub->shape, "dtype shape must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(extents.get());
    // Counted before any extent is read, so a 5-dim sub-array is refused with its dimension count.
    if (static_cast<size_t>(n) > DTYPE_SHAPE_MAX)
      raisef(PyExc_ValueError, "Unsupported dtype: too many dimensions: {}", n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const uint64_t e = read_extent(PySequence_Fast_GET_ITEM(extents.get(), i));
      if (e > U16_LIMIT)
        raisef(PyExc_ValueError, "Unsupported dtype: sub-array dimension {} exceeds the maximum supported {}", e,
               U16_LIMIT);
      shape.push_back(static_cast<uint16_t>(e));
    }
    base = sub->base;
  }

  // The itemsize covers the whole sub-array, e.g. 24 for a (2, 3) f32 sub-array; a negative value
  // is refused together with one above 65535.
  const int64_t itemsize = PyDataType_ELSIZE(descr);
  if (itemsize < 0 || static_cast<uint64_t>(itemsize) > U16_LIMIT)
    raisef(PyExc_ValueError, "Unsupported dtype: itemsize {} exceeds the maximum supported {}", itemsize, U16_LIMIT);
  const int64_t align_bytes = PyDataType_ALIGNMENT(descr);
  // A negative alignment is passed as 0 instead of wrapping to a huge unsigned value;
  // Alignment::make decides whether the value is acceptable.
  Result<Alignment> alignment = Alignment::make(align_bytes < 0 ? 0 : static_cast<uint64_t>(align_bytes));
  if (!alignment) raisef(PyExc_ValueError, "Unsupported dtype: invalid alignment {}", align_bytes);

  // Names on the base mark a struct, including a sub-array of structs; it receives the outer
  // itemsize and alignment.
  if (PyObject* names = PyDataType_NAMES(base); names && names != Py_None)
    return struct_from_numpy(base, names, shape, static_cast<uint16_t>(itemsize), *alignment);

  // The kind comes from the base, so a (2, 3) f32 sub-array yields F32 with shape (2, 3) set
  // afterwards.
  const ScalarKind kind = scalar_kind_from_numpy(base);
  Dtype dtype = Dtype::plain(kind);
  if (Status s = dtype.set_shape(shape); !s)
    raisef(PyExc_ValueError, "Unsupported dtype shape: {}", s.error().message());
  // Checked last, so that it refuses only what every other rule accepts:
  // taking a swapped dtype as native would hand back byte-swapped values.
  // A struct's own byte order is '|'; its fields are checked on the way in.
  if (!PyArray_ISNBO(base->byteorder))
    raisef(PyExc_ValueError, "Unsupported dtype: {}", repr_text(reinterpret_cast<PyObject*>(base)));
  return dtype;
}

Ref dtype_to_numpy(const Dtype& dtype) {
  ensure_numpy();
  // A plain scalar dtype is NumPy's own builtin descriptor: no converter.
  if (dtype.is_plain())
    return Ref::checked(reinterpret_cast<PyObject*>(PyArray_DescrFromType(numpy_type_number(*dtype.scalar_kind()))));
  // A non-plain Dtype with a scalar kind is a scalar sub-array, and its element is the builtin
  // descriptor; otherwise it is a struct, whose element is built from its fields.
  Ref element;
  if (const std::optional<ScalarKind> kind = dtype.scalar_kind())
    element = Ref::checked(reinterpret_cast<PyObject*>(PyArray_DescrFromType(numpy_type_number(*kind))));
  else
    element = struct_to_numpy(dtype);

  const DtypeShape& shape = dtype.shape();
  if (dtype.shape_size() == 0) panic("a dtype sub-array with zero elements");
  Ref extents = Ref::checked(PyTuple_New(std::ssize(shape)));
  for (size_t i = 0; i < shape.size(); ++i)
    PyTuple_SET_ITEM(extents.get(), i, Ref::checked(PyLong_FromUnsignedLong(shape[i])).release());
  // The (element, extents) pair is NumPy's sub-array spec, e.g. (float32, (2, 3)) gives a 24-byte
  // descriptor.
  Ref pair = Ref::checked(PyTuple_Pack(2, element.get(), extents.get()));
  Ref result = descr_from_converter(pair.get());

  PyArray_Descr* out = reinterpret_cast<PyArray_Descr*>(result.get());
  const int64_t np_itemsize = PyDataType_ELSIZE(out);
  const int64_t np_alignment = PyDataType_ALIGNMENT(out);
  // NumPy computes its own size and alignment from the spec. Any disagreement with the Dtype, such
  // as a struct whose aligned padding differs, is refused rather than handed back.
  if (np_itemsize != dtype.itemsize() || np_alignment != dtype.alignment().value())
    raisef(PyExc_ValueError, "numpy dtype itemsize or alignment mismatch: ({}, {}) != ({}, {})", np_itemsize,
           np_alignment, dtype.itemsize(), dtype.alignment().value());
  return result;
}

}  // namespace vek::py
