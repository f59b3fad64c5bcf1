/*
 * Exposes the argument binder, the conversion done for each argument kind, dim normalization,
 * forced failures and array-params parsing to Python tests. Each hook takes bound Args and returns
 * a Ref. The to_python overloads and to_python_list turn C++ results into Python ints, floats,
 * bools, lists and tuples. TESTING_FUNCTIONS lists the hooks, each bound from the signature in its
 * doc string, and add_binding_hooks adds them all to the testing module in one call.
 */
#include "vekpy/testing/hooks.hpp"

#include <new>
#include <stdexcept>
#include <string_view>

#include "vekpy/array/params.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {
namespace {

// The view points into the UTF-8 buffer that CPython keeps inside the str object, so it is valid
// only while obj lives. A non-str leaves a Python error set, which is rethrown.
std::string_view utf8(PyObject* obj) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!s) throw_error_already_set();
  return {s, static_cast<size_t>(size)};
}

// The bound arguments as a dict of the given ones, by parameter name.
Ref given_arguments(const Args& a) {
  Ref out = Ref::checked(PyDict_New());
  for (size_t i = 0; i < a.size(); ++i) {
    // Parameters the caller left out have no object and are skipped, so defaults never appear:
    // bind_demo(1, 2, e=True) gives only a, b and e.
    if (!a[i].object()) continue;
    Ref key = make_str(a[i].name());
    if (PyDict_SetItem(out.get(), key.get(), a[i].object()) < 0) throw_error_already_set();
  }
  return out;
}

Ref to_python(int64_t v) { return Ref::checked(PyLong_FromLongLong(v)); }
Ref to_python(int32_t v) { return to_python(int64_t{v}); }
Ref to_python(uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }
Ref to_python(double v) { return Ref::checked(PyFloat_FromDouble(v)); }
// Bools borrow the shared singletons instead of creating new objects.
Ref to_python(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_python(PyObject* v) { return Ref::borrow(v); }

template <typename T>
Ref to_python_list(std::span<const T> values, bool as_tuple) {
  // SET_ITEM steals a reference, so each item is released into its slot instead of being dropped
  // by its Ref.
  Ref out = Ref::checked(as_tuple ? PyTuple_New(std::ssize(values)) : PyList_New(std::ssize(values)));
  for (size_t i = 0; i < values.size(); ++i) {
    Ref item = to_python(values[i]);
    if (as_tuple)
      PyTuple_SET_ITEM(out.get(), i, item.release());
    else
      PyList_SET_ITEM(out.get(), i, item.release());
  }
  return out;
}

template <typename T>
Ref to_python(const ItemOrTuple<T>& v) {
  // A single item converts to a plain scalar and a tuple form becomes a Python tuple, while a
  // plain int32 vector (below) becomes a list.
  if (v.is_item()) return to_python(v.item());
  return to_python_list(std::span<const T>(v.tuple()), true);
}
Ref to_python(const std::vector<int32_t>& v) { return to_python_list(std::span<const int32_t>(v), false); }

template <typename Kind>
Ref converted(const Arg& x) {
  // An empty optional is reported as None, so a test can tell it apart from a converted value.
  auto v = x.opt<Kind>();
  return v ? to_python(*v) : Ref::borrow(Py_None);
}

constexpr char BIND_DEMO_DOC[] = "bind_demo(a, b, c=None, *, d=None, e=False)\n--\n\nThe given arguments by name.";
constexpr char POSONLY_DEMO_DOC[] = "posonly_demo(x, /, y, *, z)\n--\n\nThe given arguments by name.";
constexpr char ARRAY_NAME[] = "Array";
constexpr char METHOD_DEMO_DOC[] = "method_demo($self, x)\n--\n\nBinds like a method of Array.";

constexpr char CONVERT_DOC[] =
    "convert(kind, x=None, *, flag=False)\n--\n\n"
    "Converts x by the named argument kind; returns (value, flag).";
Ref convert(const Args& a) {
  // kind is read as a raw str and compared against each known name. An unmatched name raises
  // ValueError before flag is read. flag defaults to False when omitted.
  const std::string_view k = utf8(a[0].get<kind::Any>());
  const Arg x = a[1];
  Ref value;
  if (k == "any") value = converted<kind::Any>(x);
  else if (k == "int32") value = converted<kind::Int32>(x);
  else if (k == "int64") value = converted<kind::Int64>(x);
  else if (k == "uint64") value = converted<kind::UInt64>(x);
  else if (k == "float") value = converted<kind::Float>(x);
  else if (k == "bool") value = converted<kind::Bool>(x);
  else if (k == "dims") value = converted<kind::Dims>(x);
  else if (k == "shape") value = converted<kind::Shape>(x);
  else if (k == "int32_seq") value = converted<kind::Int32Seq>(x);
  else if (k == "dict") value = converted<kind::Dict>(x);
  else if (k == "ndarray") value = converted<kind::NdArray>(x);
  else raise(PyExc_ValueError, "unknown kind");
  Ref flag = to_python(a[2].get_or<kind::Bool>(false));
  // PyTuple_Pack takes its own references, so value and flag still drop theirs on return.
  return Ref::checked(PyTuple_Pack(2, value.get(), flag.get()));
}

constexpr char DIM_ARRAY_DOC[] =
    "dim_array(dims)\n--\n\nA dims argument (int or tuple of ints) as a list of at most 8.";
Ref dim_array(const Args& a) {
  const auto dims = a[0].get<kind::Dims>().into_dim_array();
  return to_python_list(dims.span(), false);
}

constexpr char NORMALIZE_DIMS_DOC[] = "normalize_dims(dims, ndim)\n--\n\nSigned dims brought into range of ndim.";
Ref normalize_dims_hook(const Args& a) {
  const auto dims = a[0].get<kind::Int32Seq>();
  // The normalized dims are widened to uint64 so that the uint64_t overload of to_python builds
  // each list item.
  const DimList out = normalize_dims(dims, a[1].get<kind::UInt64>());
  std::vector<uint64_t> wide(out.begin(), out.end());
  return to_python_list(std::span<const uint64_t>(wide), false);
}

constexpr char NORMALIZE_DIM_OPTIONAL_DOC[] =
    "normalize_dim_optional(ndim, dim=None)\n--\n\nOne optional signed dim brought into range of ndim.";
Ref normalize_dim_optional_hook(const Args& a) {
  const size_t ndim = a[0].get<kind::UInt64>();
  // An omitted dim reaches normalize_dim_optional as an empty optional. The result is widened to
  // uint64 for conversion.
  return to_python(uint64_t{normalize_dim_optional(a[1].opt<kind::Int32>(), ndim)});
}

constexpr char FAIL_DOC[] =
    "fail(what)\n--\n\n"
    "Fails the named way: 'error', 'panic', 'bad_alloc', 'exception', or 'released_error' / "
    "'released_panic' with the thread state released.";
Ref fail_hook(const Args& a) {
  const std::string_view what = utf8(a[0].get<kind::Any>());
  // Each name picks one failure path: a core Status, a panic, a C++ bad_alloc or logic_error, or
  // the same kinds run through run_released. A name matching no branch falls through to the final
  // ValueError.
  if (what == "error") into_py_result(Status(vek::fail(ErrorKind::InvalidIndex, "an error from the core: {}", 7)));
  if (what == "panic") panic("a broken invariant");
  if (what == "bad_alloc") throw std::bad_alloc();
  if (what == "exception") throw std::logic_error("a fault in a library");
  if (what == "released_error")
    run_released([] { into_py_result(Status(vek::fail(ErrorKind::Io, "IO error: {}", "while released"))); });
  if (what == "released_panic") run_released([] { panic("a broken invariant while released"); });
  raise(PyExc_ValueError, "unknown failure");
}

constexpr char PARSE_PARAMS_DOC[] =
    "parse_params(params=None)\n--\n\n"
    "The fields of the ArrayParams parsed from a params dict, None where unset; encoder is (level, filters).";
Ref parse_params(const Args& a) {
  const ArrayParams p = resolve_array_params(a[0].opt<kind::Dict>());
  Ref out = Ref::checked(PyDict_New());
  // set writes None for an empty Ref, so the result has all five keys, each holding either its
  // value or None.
  const auto set = [&](const char* key, Ref value) {
    if (PyDict_SetItemString(out.get(), key, value ? value.get() : Py_None) < 0) throw_error_already_set();
  };
  if (const auto& shape = p.block_shape()) {
    const std::vector<uint64_t> wide(shape->begin(), shape->end());
    set("block_shape", to_python_list(std::span<const uint64_t>(wide), false));
  } else {
    set("block_shape", Ref());
  }
  if (const auto& fixed = p.block_shape_fixed_dims()) {
    // The fixed-dims flags are copied out first, then each becomes a Python bool.
    std::vector<uint8_t> bits;
    for (size_t d = 0; d < fixed->len(); ++d) bits.push_back(fixed->get(d));
    Ref list = Ref::checked(PyList_New(std::ssize(bits)));
    for (size_t d = 0; d < bits.size(); ++d) PyList_SET_ITEM(list.get(), d, to_python(bits[d] != 0).release());
    set("block_shape_fixed_dims", std::move(list));
  } else {
    set("block_shape_fixed_dims", Ref());
  }
  set("block_size", p.block_size() ? to_python(*p.block_size()) : Ref());
  if (const auto& rs = p.read_size()) {
    const uint64_t range[] = {rs->min, rs->max};
    set("read_size", to_python_list(std::span<const uint64_t>(range), true));
  } else {
    set("read_size", Ref());
  }
  if (const auto& enc = p.encoder()) {
    std::vector<int64_t> filters;
    // Filters are reported as their integer enum values, after the level: (level, [filter, ...]).
    for (Filter f : enc->filters()) filters.push_back(static_cast<int64_t>(f));
    Ref level = to_python(int64_t{enc->level()});
    Ref list = to_python_list(std::span<const int64_t>(filters), false);
    set("encoder", Ref::checked(PyTuple_Pack(2, level.get(), list.get())));
  } else {
    set("encoder", Ref());
  }
  return out;
}

// The three demo entries share given_arguments and differ only in the signature each doc string
// declares: plain, positional-only, and a method of Array. The all-null entry ends the table, as
// PyModule_AddFunctions requires.
PyMethodDef TESTING_FUNCTIONS[] = {
    function_def<BIND_DEMO_DOC, given_arguments>(),
    function_def<POSONLY_DEMO_DOC, given_arguments>(),
    method_def<ARRAY_NAME, METHOD_DEMO_DOC, given_arguments>(),
    function_def<CONVERT_DOC, convert>(),
    function_def<DIM_ARRAY_DOC, dim_array>(),
    function_def<NORMALIZE_DIMS_DOC, normalize_dims_hook>(),
    function_def<NORMALIZE_DIM_OPTIONAL_DOC, normalize_dim_optional_hook>(),
    function_def<FAIL_DOC, fail_hook>(),
    function_def<PARSE_PARAMS_DOC, parse_params>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_binding_hooks(PyObject* testing_module) {
  // A failure to add leaves a Python error set, which is rethrown as a C++ exception.
  if (PyModule_AddFunctions(testing_module, TESTING_FUNCTIONS) < 0) throw_error_already_set();
}

}  // namespace vek::py
