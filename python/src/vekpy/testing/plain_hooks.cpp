/*
 * Python-callable test hooks for dtype conversion to and from NumPy and for plain storage built
 * over an ndarray. They read a region either as a view or into a caller's array, report the
 * storage's spec and node name, and drop its handle under different thread-state conditions so
 * deferred release can be observed. Each hook receives parsed Args, converts them with the kind::
 * extractors, and returns a new Ref; failures leave through raise, into_py_result or
 * throw_error_already_set. The HOOKS table gathers the hooks, and add_dtype_and_plain_hooks
 * attaches them to the testing module.
 */
#include "vekpy/testing/hooks.hpp"

#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "vekpy/dtype/numpy_dtype.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/deferred_release.hpp"
#include "vekpy/py/function.hpp"
#include "vekpy/py/numpy.hpp"
#include "vek/storage/plain.hpp"
#include "vekpy/storage/plain_numpy.hpp"
#include "vek/storage/read_context.hpp"

namespace vek::py {
namespace {

constexpr char DTYPE_ROUNDTRIP_DOC[] =
    "dtype_roundtrip(dtype)\n--\n\n"
    "Test hook: (text form, aligned flag, NumPy dtype made back) of the Dtype that a NumPy dtype becomes.";
// Converts the NumPy dtype into a Dtype and back again, so a test can compare the result with its
// input; the text comes from the Dtype's fmt formatter. PyTuple_Pack takes its own references, so
// Py_True and Py_False can be passed borrowed.
Ref dtype_roundtrip(const Args& a) {
  const Dtype dtype = dtype_from_numpy(a[0].get<kind::Any>());
  Ref text = make_str(fmt::format("{}", dtype));
  Ref back = dtype_to_numpy(dtype);
  return Ref::checked(PyTuple_Pack(3, text.get(), dtype.aligned_flag() ? Py_True : Py_False, back.get()));
}

constexpr char SCALAR_DTYPE_TO_NUMPY_DOC[] =
    "scalar_dtype_to_numpy(kind, itemsize, alignment)\n--\n\n"
    "Test hook: the NumPy dtype of a scalar Dtype of kind number `kind` with any itemsize and alignment.";
// Kind numbers at or above SCALAR_KIND_COUNT are refused before the cast to ScalarKind. The
// alignment goes through Alignment::make, whose failure becomes a Python error. The itemsize is
// narrowed by a plain cast to uint16_t, so 65537, for example, becomes 1.
Ref scalar_dtype_to_numpy(const Args& a) {
  const uint64_t kind = a[0].get<kind::UInt64>();
  if (kind >= SCALAR_KIND_COUNT) raise(PyExc_ValueError, "no such kind");
  const Alignment alignment = into_py_result(Alignment::make(a[2].get<kind::UInt64>()));
  const Dtype dtype =
      Dtype::scalar(static_cast<ScalarKind>(kind), static_cast<uint16_t>(a[1].get<kind::UInt64>()), alignment);
  return dtype_to_numpy(dtype);
}

// PyTuple_SET_ITEM steals the reference that release() hands over, so the finished tuple alone
// owns each int.
Ref int_tuple(std::span<const uint8_t> values) {
  Ref out = Ref::checked(PyTuple_New(std::ssize(values)));
  for (size_t i = 0; i < values.size(); ++i)
    PyTuple_SET_ITEM(out.get(), i, Ref::checked(PyLong_FromLong(values[i])).release());
  return out;
}

// A sequence of (start, end) pairs; None is the whole shape.
Region region_arg(PyObject* obj, std::span<const uint64_t> shape) {
  // None selects every index of every dim of `shape`.
  if (obj == Py_None) return full_region(shape);
  Ref seq = Ref::checked(PySequence_Fast(obj, "region must be a sequence of (start, end) pairs"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Anything longer than NDIM_MAX is refused before any pair is read.
  if (n > static_cast<Py_ssize_t>(NDIM_MAX)) raise(PyExc_ValueError, "too many ranges");
  Region region;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref pair = Ref::checked(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), i), "a range must be a pair"));
    if (PySequence_Fast_GET_SIZE(pair.get()) != 2) raise(PyExc_ValueError, "a range must be a pair");
    // Start and end are taken as unsigned 64-bit values and stored as given; nothing here compares
    // them with `shape` or with each other.
    region.push_back(Range{kind::UInt64::extract(PySequence_Fast_GET_ITEM(pair.get(), 0)),
                           kind::UInt64::extract(PySequence_Fast_GET_ITEM(pair.get(), 1))});
  }
  return region;
}

// An ndarray with non-negative strides as a destination buffer: writable
// unless NumPy says it is read-only.
StridedBuf out_arg(PyObject* obj) {
  PyArrayObject* out = reinterpret_cast<PyArrayObject*>(kind::NdArray::extract(obj));
  const int ndim = PyArray_NDIM(out);
  std::array<int64_t, NDIM_MAX> strides;
  // Checked before the loop writes into the fixed-size strides array.
  if (static_cast<size_t>(ndim) > NDIM_MAX) raise(PyExc_ValueError, "out has too many dims");
  uint64_t span = static_cast<uint64_t>(PyArray_ITEMSIZE(out));
  for (int d = 0; d < ndim; ++d) {
    strides[d] = PyArray_STRIDE(out, d);
    // The byte span is measured forward from the data pointer, which needs every stride to be
    // non-negative.
    if (strides[d] < 0) raise(PyExc_ValueError, "out has a negative stride");
    const uint64_t extent = static_cast<uint64_t>(PyArray_DIM(out, d));
    // The span runs from the first element to the end of the last: itemsize plus (extent - 1) *
    // stride for each dim. A 2x3 C-order float64 array, with strides 24 and 8, gives 8 + 1*24 +
    // 2*8 = 48. A zero extent makes the span 0 and ends the loop.
    span = extent == 0 ? 0 : span + (extent - 1) * static_cast<uint64_t>(strides[d]);
    if (extent == 0) break;
  }
  auto* bytes = static_cast<uint8_t*>(PyArray_DATA(out));
  const std::span<const int64_t> s(strides.data(), static_cast<size_t>(ndim));
  if (!PyArray_ISWRITEABLE(out)) return StridedBuf::read_only({bytes, span}, s);
  return StridedBuf::writable({bytes, span}, s);
}

constexpr char PLAIN_READ_DOC[] =
    "plain_read(array, region=None, out=None)\n--\n\n"
    "Test hook: reads `region` ((start, end) per dim) of plain storage over `array`. Without `out`, the "
    "read-only NumPy view of the buffer the read returns (based on `array`); with `out`, reads into it and "
    "returns it (a read-only `out` is handed over as a read-only view).";
// Builds plain storage with default ArrayParams. With `out`, the data is read into out and the
// same object is returned. Without it, plain storage must hand back a read-only view, and that
// view is wrapped in a new ndarray whose base is `array`, so the memory outlives the storage
// handle, which dies on return.
Ref plain_read(const Args& a) {
  PyObject* array = a[0].get<kind::NdArray>();
  const ArrayStorageAny storage = plain_from_ndarray(array, ArrayParams());
  // A missing region argument is treated like None, meaning the whole shape.
  const Region region = region_arg(a[1].object() ? a[1].object() : Py_None, storage.shape());
  ReadContext ctx;
  if (PyObject* out_obj = a[2].object(); out_obj && out_obj != Py_None) {
    StridedBuf out = out_arg(out_obj);
    into_py_result(storage.read_data(region, ctx, &out));
    return Ref::borrow(out_obj);
  }
  const StridedBuf view = into_py_result(storage.read_data(region, ctx, nullptr));
  // The wrapping below depends on the buffer pointing into the array's memory; a pooled or
  // writable answer stops the process here.
  if (view.kind() != StridedBuf::Kind::ReadOnlyView) panic("plain storage answered without a view");
  const StridedBuf::Data d = view.data();
  std::array<npy_intp, NDIM_MAX> dims;
  std::array<npy_intp, NDIM_MAX> strides;
  // Dims come from the region's lengths and strides from the view, so a region of (1,3) on one dim
  // gives a dim of length 2.
  for (size_t i = 0; i < region.size(); ++i) {
    dims[i] = static_cast<npy_intp>(region[i].len());
    strides[i] = static_cast<npy_intp>(d.strides[i]);
  }
  // NumPy takes over the descriptor's reference.
  Ref descr = dtype_to_numpy(storage.dtype().dtype());
  // Flags 0 leave NPY_ARRAY_WRITEABLE unset, so the returned array is read-only, which matches the
  // view.
  Ref result = Ref::checked(PyArray_NewFromDescr(
      &PyArray_Type, reinterpret_cast<PyArray_Descr*>(descr.release()), static_cast<int>(region.size()), dims.data(),
      strides.data(), const_cast<uint8_t*>(d.bytes.data()), 0, nullptr));
  // PyArray_SetBaseObject steals the new reference to `array` even when it fails, so no decref is
  // needed on the error path.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(result.get()), Py_NewRef(array)) < 0)
    throw_error_already_set();
  return result;
}

constexpr char PLAIN_LAYOUT_DOC[] =
    "plain_layout(array)\n--\n\n"
    "Test hook: (read layout order, scale order, spec kind, node name) of plain storage over `array`.";
// Returns both orders as tuples of small ints, the spec kind as an int, and the node name from the
// storage's info.
Ref plain_layout(const Args& a) {
  const ArrayStorageAny storage = plain_from_ndarray(a[0].get<kind::Any>(), ArrayParams());
  const ArraySpec spec = storage.spec();
  Ref layout = int_tuple(spec.read_layout_order());
  Ref scale = int_tuple(spec.scale_order());
  Ref kind = Ref::checked(PyLong_FromLong(spec.kind()));
  Ref name = make_str(storage.storage().info().name());
  return Ref::checked(PyTuple_Pack(4, layout.get(), scale.get(), kind.get(), name.get()));
}

constexpr char PLAIN_DROP_DOC[] =
    "plain_drop(array, how)\n--\n\n"
    "Test hook: builds plain storage over `array` and drops its only handle 'attached' (here), 'released' "
    "(here, with the thread state released) or 'foreign' (on a new C++ thread that never had a thread "
    "state); returns the number of drops then waiting for the next call into the module.";
// The handle is an optional so that each branch can destroy the only handle at a chosen point. It
// is reset here with the thread state held, inside run_released, or on a new std::thread that is
// joined while released. The count is read only after the drop has finished, so a test sees
// whether that drop was deferred.
Ref plain_drop(const Args& a) {
  PyObject* array = a[0].get<kind::NdArray>();
  Ref how_obj = Ref::borrow(a[1].get<kind::Any>());
  Py_ssize_t size = 0;
  // A non-str `how` fails here, before any storage is built.
  const char* how_text = PyUnicode_AsUTF8AndSize(how_obj.get(), &size);
  if (!how_text) throw_error_already_set();
  const std::string_view how(how_text, static_cast<size_t>(size));
  std::optional<ArrayStorageAny> handle = plain_from_ndarray(array, ArrayParams());
  if (how == "attached") {
    handle.reset();
  } else if (how == "released") {
    run_released([&] { handle.reset(); });
  } else if (how == "foreign") {
    // The handle is moved into the thread's lambda, so its destructor runs on that thread; join
    // makes the drop complete before the count below is read.
    run_released([&] { std::thread([h = std::move(handle)]() mutable { h.reset(); }).join(); });
  } else {
    // The handle is still alive at this point and is destroyed during unwinding, on this thread,
    // with the thread state held.
    raise(PyExc_ValueError, "how must be 'attached', 'released' or 'foreign'");
  }
  return Ref::checked(PyLong_FromSize_t(deferred_release_count()));
}

constexpr char DEFERRED_RELEASE_COUNT_DOC[] =
    "deferred_release_count()\n--\n\n"
    "Test hook: drops waiting for the next call into the module (this call performs them first).";
Ref deferred_release_count_hook(const Args&) { return Ref::checked(PyLong_FromSize_t(deferred_release_count())); }

// The null entry ends the table, as PyModule_AddFunctions requires.
PyMethodDef HOOKS[] = {
    function_def<PLAIN_READ_DOC, plain_read>(),
    function_def<PLAIN_LAYOUT_DOC, plain_layout>(),
    function_def<PLAIN_DROP_DOC, plain_drop>(),
    function_def<DEFERRED_RELEASE_COUNT_DOC, deferred_release_count_hook>(),
    function_def<DTYPE_ROUNDTRIP_DOC, dtype_roundtrip>(),
    function_def<SCALAR_DTYPE_TO_NUMPY_DOC, scalar_dtype_to_numpy>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_dtype_and_plain_hooks(PyObject* testing_module) {
  if (PyModule_AddFunctions(testing_module, HOOKS) < 0) throw_error_already_set();
}

}  // namespace vek::py
