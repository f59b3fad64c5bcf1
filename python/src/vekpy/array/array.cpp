#include "vekpy/array/array.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "vekpy/array/members.hpp"
#include "vekpy/dtype/numpy_dtype.hpp"
#include "vekpy/py/deferred_release.hpp"
#include "vekpy/py/exceptions.hpp"

namespace vek::py {

namespace {

[[noreturn]] void cache_lock_failed() {
  throw Error(ErrorKind::InvalidArgument, "Failed to acquire cache lock");
}

// Read contexts of arrays that died on this thread, taken by the next array
// that reads on it: a fresh context costs a new pool (and, for compact data,
// a new zstd context), which would dominate small reads through freshly
// built lazy nodes. Bounded, and freed when the thread ends.
constexpr size_t SPARE_CONTEXTS = 2;
thread_local std::array<std::unique_ptr<ReadContext>, SPARE_CONTEXTS> spare_contexts;

std::unique_ptr<ReadContext> take_spare_context() {
  for (auto& spare : spare_contexts)
    if (spare) return std::move(spare);
  return nullptr;
}

// Keeps `context` as a spare if there is room; otherwise it is freed here.
void keep_spare_context(std::unique_ptr<ReadContext> context) noexcept {
  for (auto& spare : spare_contexts)
    if (!spare) {
      spare = std::move(context);
      return;
    }
}

}  // namespace

size_t spare_read_contexts() noexcept {
  size_t n = 0;
  for (const auto& spare : spare_contexts) n += spare != nullptr;
  return n;
}

Array::~Array() {
  Py_XDECREF(dtype_object_.load(std::memory_order_relaxed));
  keep_spare_context(std::unique_ptr<ReadContext>(context_.load(std::memory_order_relaxed)));
}

Ref Array::numpy_dtype() const {
  if (poisoned_.load(std::memory_order_acquire)) cache_lock_failed();
  if (PyObject* cached = dtype_object_.load(std::memory_order_acquire)) return Ref::borrow(cached);
  // NumPy may run Python code, and concurrent first callers may each build
  // one: the first to publish wins and the others drop theirs.
  Ref fresh = dtype_to_numpy(storage_.meta().dtype.dtype());
  PyObject* expected = nullptr;
  if (dtype_object_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    return Ref::borrow(fresh.release());
  return Ref::borrow(expected);
}

ContextGuard Array::read_ctx() const {
  if (poisoned_.load(std::memory_order_acquire)) cache_lock_failed();
  // The exchange is a locked instruction: skipped when there is nothing to take.
  std::unique_ptr<ReadContext> context;
  if (context_.load(std::memory_order_relaxed)) context.reset(context_.exchange(nullptr, std::memory_order_acquire));
  if (!context) context = take_spare_context();
  if (!context) context = std::make_unique<ReadContext>();
  return ContextGuard(*this, std::move(context));
}

void Array::give_back(std::unique_ptr<ReadContext> context) const noexcept {
  if (poisoned_.load(std::memory_order_acquire)) return keep_spare_context(std::move(context));
  // A context another reader put back meanwhile makes way for this one.
  std::unique_ptr<ReadContext> displaced(context_.exchange(context.release(), std::memory_order_acq_rel));
  if (displaced) keep_spare_context(std::move(displaced));
}

ContextGuard::~ContextGuard() {
  if (context_) array_->give_back(std::move(context_));
}

// ---- The type object ----------------------------------------------------

namespace {

constexpr char ARRAY_DOC[] = R"(A multi-dimensional compressed array.

An `Array` is an immutable handle to a tree of storage nodes: compressed
blocks, plain NumPy buffers, scalars, and lazy operations over them.

# Creating arrays

| Function | Result |
|---|---|
| `vek.compact(x)` | compresses `x` into zstd blocks |
| `vek.asarray(x)` | wraps `x` without compressing or copying |
| `vek.read_array(path)` | loads an array from a `.vek` file |

```python
a = vek.compact(np.arange(12, dtype=np.float32).reshape(3, 4))
```

# Reading data

`a.numpy()` reads the whole array into a new NumPy array; `a.numpy(index)` and
`a[index]` read a region, decoding only the blocks it overlaps. The result is
always a fresh allocation.

# Operations

Arithmetic, comparisons, casts, reductions and unary math return new arrays
that are lazy views: nothing is computed until the data is read.

## Shape operations

`reshape`, `permute_dims`, `slice`, `flip` and the other shape operations are
lazy views as well. A read through `reshape` or `flatten` can decode more
blocks than it appears to touch; re-encode with `vek.compact()` when a view
is read often.

# Persistence

`a.write_to(path)` (or `vek.write_array(a, path)`) stores the array in a
`.vek` file. Several arrays can be written back to back (`append=True`) and
read one by one with `vek.read_array(path, offset=..., len=...)`.

# Copying and re-encoding

`a.compact()` decodes and re-encodes an array into new blocks, for example
to store a transposed array in blocks that suit it:
`a.T.compact(params={"block_shape": [1024, 1]})`, for an `a` of 1024 columns or
more: each block extent must be at least 1 and at most the array's extent in that
dim (1 for an empty dim).

# Architecture overview

Every node of the tree is a type-erased storage object that reports its
shape and dtype and reads any rectangular sub-region into a buffer. Reads
release the GIL while they decompress, so several threads can read at once.)";

void array_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reinterpret_cast<ArrayObject*>(self)->value.~Array();
  type->tp_free(self);
  Py_DECREF(type);
}

// Nothing to visit but the type (required of heap types): the storage tree
// and the dtype object are never part of a reference cycle through us.
int array_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

PyObject* make_array_type() {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>(ARRAY_DOC)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&array_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(&array_traverse)},
      {Py_tp_methods, array_methods()},
      {Py_tp_getset, array_getset()},
      // With rich comparison defined and no hash, the interpreter would make
      // instances unhashable; said here so it holds whatever families exist.
      {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
  };
  // The protocol and operator entries, from the families that own them.
  for (const PyType_Slot& s : array_family_slots()) slots.push_back(s);
  slots.push_back({0, nullptr});
  PyType_Spec spec = {
      "vek.Array",
      static_cast<int>(sizeof(ArrayObject)),
      0,
      // No Py_TPFLAGS_BASETYPE: final. Instances are made by the module only.
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots.data(),
  };
  Ref type = Ref::checked(PyType_FromSpec(&spec));
  // `ndarray + array` would otherwise run NumPy's operator first, which
  // takes an Array for a sequence and builds an object array of Arrays.
  // None tells NumPy to defer to our reflected operators and makes NumPy
  // ufuncs refuse an Array with their own TypeError. Set in the type's
  // dictionary: the type is immutable to Python code.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
  if (PyDict_SetItemString(dict, "__array_ufunc__", Py_None) < 0) throw_error_already_set();
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  return type.release();
}

std::atomic<PyTypeObject*> ARRAY_TYPE{nullptr};

}  // namespace

PyTypeObject* array_type() {
  if (PyTypeObject* t = ARRAY_TYPE.load(std::memory_order_acquire)) return t;
  // Made while the interpreter runs module execution, which never runs
  // concurrently with itself for one module; should two interpreters race,
  // the first published type wins and the other is dropped.
  Ref fresh = Ref::checked(make_array_type());
  PyTypeObject* published = nullptr;
  auto* mine = reinterpret_cast<PyTypeObject*>(fresh.get());
  if (ARRAY_TYPE.compare_exchange_strong(published, mine, std::memory_order_acq_rel)) {
    fresh.release();  // kept for the life of the process
    return mine;
  }
  return published;
}

bool is_array(PyObject* obj) {
  PyTypeObject* t = ARRAY_TYPE.load(std::memory_order_acquire);
  return t != nullptr && Py_IS_TYPE(obj, t);
}

Ref new_array_with_dtype(ArrayStorageAny storage, Ref dtype_object) {
  PyTypeObject* type = array_type();
  // On failure the arguments are dropped as this function unwinds.
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw_error_already_set();
  new (&reinterpret_cast<ArrayObject*>(obj)->value) Array(std::move(storage), std::move(dtype_object));
  return Ref::steal(obj);
}

Ref new_array(ArrayStorageAny storage) { return new_array_with_dtype(std::move(storage), Ref()); }

}  // namespace vek::py
