#include "vekpy/array/numpy_read.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "vekpy/array/array.hpp"
#include "vekpy/ops/shape_ops/index.hpp"
#include "vekpy/py/entry.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/numpy.hpp"
#include "vek/storage/memory_span.hpp"
#include "vek/storage/to_ndarray.hpp"

namespace vek::py {

namespace {

// Small reads whose work is bounded by the elements they write keep the
// thread state: detaching and re-attaching would cost more than the read.
constexpr uint64_t ATTACHED_READ_BYTES = 4096;

// An in-memory leaf, or one element-wise node over in-memory leaves: work
// in proportion to the region read (no decoding, no reduction).
bool reads_memory_only(const ArrayStorageAny& storage) {
  if (storage.meta().spec.kind == SPEC_KIND_IN_MEMORY) return true;
  const std::optional<ElementwiseDesc> desc = storage.as_elementwise();
  if (!desc) return false;
  for (size_t i = 0; i < desc->ninputs; ++i)
    if (desc->inputs[i]->meta().spec.kind != SPEC_KIND_IN_MEMORY) return false;
  return true;
}

using Wide = __int128;

PyArrayObject* as_pyarray(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

std::string str_of(PyObject* obj) {
  Ref s = Ref::checked(PyObject_Str(obj));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (!text) throw_error_already_set();
  return {text, static_cast<size_t>(size)};
}

// The addresses an array's elements occupy: from the lowest element to the
// end of the highest one; empty when any extent is 0.
ByteSpan strided_span(uintptr_t data, int ndim, const npy_intp* dims, const npy_intp* strides, Wide itemsize) {
  Wide lo = 0, hi = itemsize;
  for (int d = 0; d < ndim; ++d) {
    if (dims[d] == 0) return {data, data};
    const Wide reach = Wide{strides[d]} * (dims[d] - 1);
    (reach < 0 ? lo : hi) += reach;
  }
  const Wide begin = Wide{data} + lo;
  const Wide end = Wide{data} + hi;
  // An impossible layout: report a span no buffer contains.
  if (begin < 0 || end > Wide{UINTPTR_MAX}) return {0, UINTPTR_MAX};
  return {static_cast<uintptr_t>(begin), static_cast<uintptr_t>(end)};
}

ByteSpan own_span(PyArrayObject* a) {
  return strided_span(reinterpret_cast<uintptr_t>(PyArray_DATA(a)), PyArray_NDIM(a), PyArray_DIMS(a),
                      PyArray_STRIDES(a), PyArray_ITEMSIZE(a));
}

// The memory that `array` is a view into. NumPy points a view's base at the
// object that owns the memory: an ndarray, or a foreign exporter (bytes,
// bytearray, mmap, ...) whose buffer bounds the memory. NumPy's stride
// tricks put an intermediate object without a buffer in between, whose
// `base` is the array the view was made from. Where nothing further is
// known, the array closest to the memory vouches for its own extent.
ByteSpan buffer_span(PyArrayObject* array) {
  Ref keep;  // holds an object reached through an attribute
  PyArrayObject* cur = array;
  for (;;) {
    PyObject* base = PyArray_BASE(cur);
    if (base == nullptr) return own_span(cur);
    if (PyArray_Check(base)) {
      cur = as_pyarray(base);
      continue;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(base, &view, PyBUF_RECORDS_RO) == 0) {
      ByteSpan span;
      const auto buf = reinterpret_cast<uintptr_t>(view.buf);
      if (view.strides == nullptr || view.len == 0)
        span = {buf, buf + static_cast<uintptr_t>(view.len)};
      else
        span = strided_span(buf, view.ndim, view.shape, view.strides, view.itemsize);
      PyBuffer_Release(&view);
      return span;
    }
    PyErr_Clear();
    Ref next = Ref::steal(PyObject_GetAttrString(base, "base"));
    if (!next) PyErr_Clear();
    if (!next || !PyArray_Check(next.get())) return own_span(cur);
    keep = std::move(next);
    cur = as_pyarray(keep.get());
  }
}

// The dims of the result (those not taken by an integer) in the root's
// preferred memory order, renumbered among themselves.
DimOrder result_order(const DimOrder& root_order, const BasicIndex& idx) {
  if (std::ranges::find(idx.integer_dims, true) == idx.integer_dims.end()) return root_order;
  // A kept dim's number among the kept dims: the kept dims before it.
  DimOrder order;
  for (uint8_t d : root_order)
    if (!idx.integer_dims[d])
      order.push_back(static_cast<uint8_t>(std::count(idx.integer_dims.begin(), idx.integer_dims.begin() + d, false)));
  return order;
}

// The NumPy dtype of the arrays that hold the elements: `dtype` itself, or
// for a sub-array dtype its element dtype (NumPy expands the sub-array into
// trailing dims of every array made with it). Borrowed from `dtype`.
PyObject* element_descr(PyObject* dtype) {
  if (const PyArray_ArrayDescr* sub = PyDataType_SUBARRAY(reinterpret_cast<PyArray_Descr*>(dtype)))
    return reinterpret_cast<PyObject*>(sub->base);
  return dtype;
}

// Refuses an `out` the read cannot write into as it is.
// For a sub-array dtype `out` is what NumPy makes of it: an array of its
// element dtype whose trailing dims are the sub-array's.
void check_out(PyArrayObject* out, PyObject* expected_dtype, const DimDyn& shape, const Dtype& dtype,
               bool nonempty) {
  PyArray_Descr* out_dtype = PyArray_DESCR(out);
  PyObject* const expected = element_descr(expected_dtype);
  if (reinterpret_cast<PyObject*>(out_dtype) != expected &&
      !PyArray_EquivTypes(out_dtype, reinterpret_cast<PyArray_Descr*>(expected)))
    raisef(PyExc_ValueError, "out has dtype {}, expected {}", str_of(reinterpret_cast<PyObject*>(out_dtype)),
           str_of(expected));

  std::vector<uint64_t> want(shape.begin(), shape.end());
  for (uint16_t e : dtype.shape()) want.push_back(e);
  const int ndim = PyArray_NDIM(out);
  bool same_shape = static_cast<size_t>(ndim) == want.size();
  for (int d = 0; same_shape && d < ndim; ++d) same_shape = static_cast<uint64_t>(PyArray_DIM(out, d)) == want[d];
  if (!same_shape) {
    std::array<npy_intp, NPY_MAXDIMS> out_shape{};
    for (int d = 0; d < ndim && d < NPY_MAXDIMS; ++d) out_shape[d] = PyArray_DIM(out, d);
    raisef(PyExc_ValueError, "out has shape [{}], expected [{}]",
           fmt::join(std::span(out_shape.data(), static_cast<size_t>(ndim)), ", "), fmt::join(want, ", "));
  }

  if (!PyArray_ISWRITEABLE(out)) raise(PyExc_ValueError, "out is not writeable");
  if (!nonempty) return;

  const uint16_t alignment = dtype.alignment().value();
  if (reinterpret_cast<uintptr_t>(PyArray_DATA(out)) % alignment != 0)
    raisef(PyExc_ValueError, "out array is not aligned to {} bytes", alignment);
  for (int d = 0; d < ndim; ++d) {
    if (PyArray_DIM(out, d) < 2) continue;
    const npy_intp stride = PyArray_STRIDE(out, d);
    if (stride < 0) raisef(PyExc_ValueError, "out array has a negative stride {} on dim {}, unsupported", stride, d);
    if (stride == 0)
      raisef(PyExc_ValueError, "out has a zero stride on dim {}, broadcast views cannot be written into", d);
    if (stride % alignment != 0)
      raisef(PyExc_ValueError, "out has stride {} on dim {}, which is not a multiple of the dtype alignment {}", stride,
             d, alignment);
  }
  // Strides made up by hand (stride tricks) can reach past the memory the
  // view was made from; the read would then write outside it.
  const ByteSpan span = own_span(out);
  const ByteSpan buffer = buffer_span(out);
  if (span.begin < buffer.begin || span.end > buffer.end)
    raise(PyExc_ValueError, "out array reaches beyond the memory of its buffer");
}

// The destination as the read sees it: the array's memory with one byte
// stride per dim of the root, each element `dtype`'s whole item. Dims taken
// by an integer, and kept dims of extent 1 with a negative stride, get the
// stride of a C layout over the next inner dim; they have extent 1 and never
// address memory. The trailing dims NumPy expands a sub-array dtype into lie
// inside the elements and are not the root's.
struct DestView {
  uint8_t* data;
  uint64_t length;
  Strides strides;

  StridedBuf writable() const { return StridedBuf::writable(std::span(data, length), strides); }
};

DestView dest_view(PyArrayObject* dest, const BasicIndex& idx, const Dtype& dtype) {
  const uint64_t itemsize = dtype.itemsize();
  const size_t ndim = idx.region.size();
  Strides strides = Strides::filled(ndim, 0);
  int kept = PyArray_NDIM(dest) - static_cast<int>(dtype.shape().size());
  uint64_t length = itemsize;
  for (size_t d = ndim; d-- > 0;) {
    int64_t stride = -1;
    if (!idx.integer_dims[d]) stride = PyArray_STRIDE(dest, --kept);
    if (stride < 0) stride = d + 1 == ndim ? static_cast<int64_t>(itemsize)
                                           : strides[d + 1] * static_cast<int64_t>(idx.region[d + 1].len());
    strides[d] = stride;
    length += static_cast<uint64_t>(stride) * (idx.region[d].len() - 1);
  }
  return {static_cast<uint8_t*>(PyArray_DATA(dest)), length, strides};
}

// True when each element of `dest` is one run of bytes, as the read writes
// it: always, except for a sub-array dtype whose trailing dims in `dest` are
// not laid out in C order at the element dtype's size (an F-ordered or
// strided `out`).
bool elements_contiguous(PyArrayObject* dest, const Dtype& dtype) {
  const auto sub = dtype.shape();
  int d = PyArray_NDIM(dest);
  npy_intp step = PyArray_ITEMSIZE(dest);
  for (size_t i = sub.size(); i-- > 0;) {
    --d;
    if (PyArray_DIM(dest, d) > 1 && PyArray_STRIDE(dest, d) != step) return false;
    step *= PyArray_DIM(dest, d);
  }
  return true;
}

}  // namespace

Ref numpy_empty_ordered(Ref dtype, std::span<const uint64_t> shape, std::span<const uint8_t> order) {
  ensure_numpy();
  const size_t ndim = shape.size();
  VEK_ASSERT(ndim <= NDIM_MAX && (order.empty() || order.size() == ndim));
  std::array<npy_intp, NDIM_MAX> dims{};
  bool identity = true;
  for (size_t i = 0; i < ndim; ++i) {
    const size_t d = order.empty() ? i : order[i];
    VEK_ASSERT(d < ndim);
    identity = identity && d == i;
    if (shape[d] > static_cast<uint64_t>(NPY_MAX_INTP)) raise(PyExc_ValueError, "Maximum allowed dimension exceeded");
    dims[i] = static_cast<npy_intp>(shape[d]);
  }
  // PyArray_Empty takes over the dtype reference, also when it fails.
  Ref block = Ref::checked(PyArray_Empty(static_cast<int>(ndim), dims.data(),
                                         reinterpret_cast<PyArray_Descr*>(dtype.release()), 0));
  if (identity) return block;
  // A sub-array dtype came back as trailing dims of its own, which stay last.
  const int block_ndim = PyArray_NDIM(as_pyarray(block.get()));
  std::array<npy_intp, NPY_MAXDIMS> inverse{};
  for (size_t i = 0; i < ndim; ++i) inverse[order[i]] = static_cast<npy_intp>(i);
  for (int i = static_cast<int>(ndim); i < block_ndim; ++i) inverse[i] = i;
  PyArray_Dims perm{inverse.data(), block_ndim};
  return Ref::checked(PyArray_Transpose(as_pyarray(block.get()), &perm));
}

Ref array_numpy(PyObject* self, PyObject* index, PyObject* out) {
  ensure_numpy();
  if (out == Py_None) out = nullptr;
  if (out != nullptr && !PyArray_Check(out)) raise_not_instance(out, "ndarray");

  const Array& array = array_of(self);
  const ArrayStorageAny& storage = array.storage();
  const AnyMeta& meta = storage.meta();
  const Dtype& dtype = meta.dtype.dtype();
  const uint64_t itemsize = dtype.itemsize();

  const BasicIndex idx = parse_basic_index(index, meta.shape);
  const DimDyn shape = idx.result_shape();
  // The destination holds these elements, so the count fits.
  const uint64_t count = shape.element_count();
  const ArraySpec spec = meta.spec.as_spec();

  Ref dest;
  Ref scratch;  // the read's target when it cannot write into `out` itself
  bool scratch_by_numpy = false;
  if (out != nullptr) {
    Ref expected = array.numpy_dtype();
    check_out(as_pyarray(out), expected.get(), shape, dtype, count != 0);
    dest = Ref::borrow(out);
    // A leaf viewing memory that the read also writes would read elements
    // already overwritten; an element split up in `out` cannot be written
    // whole. Read into fresh memory, then copy.
    scratch_by_numpy = !elements_contiguous(as_pyarray(out), dtype);
    if (count != 0 && (scratch_by_numpy || tree_views_memory_in(storage, own_span(as_pyarray(out)))))
      scratch = numpy_empty_ordered(std::move(expected), shape, result_order(spec.read_layout_order(), idx));
  } else {
    dest = numpy_empty_ordered(array.numpy_dtype(), shape, result_order(spec.read_layout_order(), idx));
  }
  if (count == 0) return dest;

  const DestView target = dest_view(as_pyarray(scratch ? scratch.get() : dest.get()), idx, dtype);
  // Where a scratch read is copied to in the end (taken while attached).
  std::optional<DestView> final_dest;
  if (scratch && !scratch_by_numpy) final_dest = dest_view(as_pyarray(dest.get()), idx, dtype);
  const bool stay_attached = itemsize * count <= ATTACHED_READ_BYTES && reads_memory_only(storage);
  run_released(
      [&] {
        const ContextGuard ctx = array.read_ctx();
        StridedBuf view = target.writable();
        into_py_result(to_ndarray_impl(storage, idx.region, view, *ctx));
        if (final_dest) {
          StridedBuf final_view = final_dest->writable();
          final_view.copy_from(std::span<const uint8_t>(target.data, target.length), target.strides,
                               region_extents(idx.region), dtype);
        }
      },
      !stay_attached);
  if (scratch_by_numpy && PyArray_CopyInto(as_pyarray(dest.get()), as_pyarray(scratch.get())) < 0)
    throw_error_already_set();
  return dest;
}

}  // namespace vek::py
