#include "vekpy/array/array.hpp"

#include <atomic>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "vekpy/array/members.hpp"
#include "vekpy/dtype/numpy_dtype.hpp"
#include "vekpy/py/deferred_release.hpp"
#include "vekpy/py/exceptions.hpp"

namespace vek::py {

namespace {

// Takes the mutex. A thread attached to the interpreter that finds it taken
// detaches while it waits: the holder may be a thread that needs the
// interpreter to finish (on a GIL build it cannot get it while we hold it).
void lock_detaching(std::mutex& mutex) {
  if (mutex.try_lock()) return;
  if (!thread_is_attached()) {
    mutex.lock();
    return;
  }
  PyThreadState* saved = PyEval_SaveThread();
  mutex.lock();
  PyEval_RestoreThread(saved);
}

[[noreturn]] void cache_lock_failed() {
  throw Error(ErrorKind::InvalidArgument, "Failed to acquire cache lock");
}

}  // namespace

// Holds an array's cache mutex for a scope. Anything that unwinds through
// the scope (a panic, an allocation failure) poisons the cache for good:
// whatever was being changed may be half done.
class CacheLock {
 public:
  explicit CacheLock(const Array& array) : array_(array), exceptions_(std::uncaught_exceptions()) {
    lock_detaching(array_.mutex_);
  }
  ~CacheLock() {
    if (std::uncaught_exceptions() > exceptions_) array_.poisoned_ = true;
    array_.mutex_.unlock();
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

  bool poisoned() const { return array_.poisoned_; }
  Array::Cache& cache() const { return array_.cache_; }

 private:
  const Array& array_;
  int exceptions_;
};

Ref Array::numpy_dtype() const {
  {
    CacheLock lock(*this);
    if (lock.poisoned()) cache_lock_failed();
    if (lock.cache().dtype_object) return Ref::borrow(lock.cache().dtype_object.get());
  }
  // Built without the lock: NumPy may run Python code, which must never wait
  // behind a C++ mutex. Concurrent first callers each build one; the first
  // to publish wins and the others drop theirs (after unlocking).
  Ref fresh = dtype_to_numpy(storage_.meta().dtype.dtype());
  Ref published;
  {
    CacheLock lock(*this);
    if (lock.poisoned()) cache_lock_failed();
    if (!lock.cache().dtype_object) lock.cache().dtype_object = Ref::borrow(fresh.get());
    published = Ref::borrow(lock.cache().dtype_object.get());
  }
  return published;
}

ContextGuard Array::read_ctx() const {
  std::unique_ptr<ReadContext> context;
  {
    CacheLock lock(*this);
    if (poisoned_) cache_lock_failed();
    context = std::move(cache_.context);
    // Created under the lock, so a reader that finds the cache empty waits
    // for a concurrent creation instead of racing it.
    if (!context) context = std::make_unique<ReadContext>();
  }
  return ContextGuard(*this, std::move(context));
}

void Array::give_back(std::unique_ptr<ReadContext> context) const noexcept {
  // Freed after unlocking: a context being replaced, or one refused by a
  // poisoned cache.
  std::unique_ptr<ReadContext> spare;
  lock_detaching(mutex_);
  if (poisoned_) {
    spare = std::move(context);
  } else {
    spare = std::exchange(cache_.context, std::move(context));
  }
  mutex_.unlock();
}

bool Array::has_cached_context() const {
  CacheLock lock(*this);
  return cache_.context != nullptr;
}

bool Array::has_cached_dtype() const {
  CacheLock lock(*this);
  return static_cast<bool>(cache_.dtype_object);
}

void Array::poison_for_testing() const {
  lock_detaching(mutex_);
  poisoned_ = true;
  mutex_.unlock();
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
`a.T.compact(params={"block_shape": [1024, 1]})`.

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
