/*
 * A test hook that reads through an Array's root storage without a destination and reports which
 * kind of buffer came back, the address of its data and its byte strides. A test can compare that
 * address with the source's to tell a zero-copy view from a pooled copy. The index is parsed as a
 * basic index against the root shape, and the read uses the array's own read context.
 */
#include "vekpy/testing/hooks.hpp"

#include "vek/storage/read_context.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/ops/shape_ops/index.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {
namespace {

constexpr char READ_VIEW_DOC[] =
    "read_view(array, index)\n--\n\n"
    "Test hook: reads the region a basic index selects (integer dims kept, one long) from the root of "
    "`array` without a destination; returns (kind, data address, byte strides) of the buffer the read "
    "hands back, kind being 'view', 'writable' or 'pooled'.";
Ref read_view(const Args& a) {
  PyObject* obj = a[0].get<kind::Any>();
  if (!is_array(obj)) raise_not_instance(obj, "Array");
  const Array& array = array_of(obj);
  // Only the region of the parsed index is used, so integer dims stay as ranges one long and the
  // strides tuple has one entry per root dim.
  const BasicIndex idx = parse_basic_index(a[1].get<kind::Any>(), array.storage().meta().shape);
  const ContextGuard ctx = array.read_ctx();
  const StridedBuf buf = into_py_result(array.storage().read_data(idx.region, *ctx, nullptr));
  // Any kind other than the two views is reported as 'pooled'.
  const char* kind = buf.kind() == StridedBuf::Kind::ReadOnlyView   ? "view"
                     : buf.kind() == StridedBuf::Kind::WritableView ? "writable"
                                                                    : "pooled";
  Ref strides = Ref::checked(PyTuple_New(std::ssize(buf.strides())));
  for (size_t d = 0; d < buf.ndim(); ++d)
    PyTuple_SET_ITEM(strides.get(), d, Ref::checked(PyLong_FromLongLong(buf.strides()[d])).release());
  Ref address = Ref::checked(PyLong_FromVoidPtr(const_cast<uint8_t*>(buf.data().bytes.data())));
  return Ref::checked(Py_BuildValue("(sOO)", kind, address.get(), strides.get()));
}

PyMethodDef HOOKS[] = {
    function_def<READ_VIEW_DOC, read_view>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_shape_hooks(PyObject* testing_module) {
  if (PyModule_AddFunctions(testing_module, HOOKS) < 0) throw_error_already_set();
}

}  // namespace vek::py
