// The Python class `vek.Array`: a handle to the root of a storage tree plus a
// small per-array cache (the NumPy dtype object and one reusable read
// context) behind a mutex.
//
// Locking rule: the cache mutex is never held while Python code runs. The
// dtype object is built outside it and the first one published wins; a
// thread that has to wait for the mutex while attached to the interpreter
// detaches first, so a holder that needs the interpreter can always proceed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vekpy/py/ref.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/read_context.hpp"

namespace vek::py {

class Array;

// Lends an array's read context to one read. Dropping the guard gives the
// context back to the array's cache (or frees it when the cache is
// poisoned). Usable with or without the thread state attached. The array
// must outlive the guard (the caller keeps the Python instance alive).
class ContextGuard {
 public:
  ContextGuard(const Array& array, std::unique_ptr<ReadContext> context) noexcept
      : array_(&array), context_(std::move(context)) {}
  ContextGuard(ContextGuard&& other) noexcept = default;
  ContextGuard& operator=(ContextGuard&&) = delete;
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  ~ContextGuard();

  ReadContext& context() const { return *context_; }
  ReadContext& operator*() const { return *context_; }
  ReadContext* operator->() const { return context_.get(); }

 private:
  const Array* array_;
  std::unique_ptr<ReadContext> context_;
};

// The value inside every instance. Immutable apart from the cache, which
// only memoises values derived from the storage handle.
class Array {
 public:
  // An empty cache.
  explicit Array(ArrayStorageAny storage) : storage_(std::move(storage)) {}
  // The dtype object already cached (the reference is taken over), so that
  // views share their input's object: `a.T.dtype is a.dtype`.
  Array(ArrayStorageAny storage, Ref dtype_object) : storage_(std::move(storage)) {
    cache_.dtype_object = std::move(dtype_object);
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  const ArrayStorageAny& storage() const { return storage_; }

  // A new reference to the array's NumPy dtype object, the same object on
  // every call. Needs an attached thread state. A poisoned cache raises
  // RuntimeError "Failed to acquire cache lock".
  Ref numpy_dtype() const;

  // The cached read context, or a new one when none is cached (another
  // reader holds it, or this is the first read). Touches no Python object,
  // so it runs with or without the thread state. A poisoned cache throws
  // the core Error "Failed to acquire cache lock" (RuntimeError at the
  // entry-point guard).
  ContextGuard read_ctx() const;

  // "Array(shape=(3, 4,), dtype=f32, storage=Plain)": the text of str() and
  // repr(), from cached metadata alone. Never fails.
  std::string str() const;

  // For tests: whether the cache holds a read context / a dtype object, and
  // poisoning the cache as a panic under the lock would.
  bool has_cached_context() const;
  bool has_cached_dtype() const;
  void poison_for_testing() const;

 private:
  friend class ContextGuard;
  friend class CacheLock;

  struct Cache {
    Ref dtype_object;
    std::unique_ptr<ReadContext> context;
  };

  void give_back(std::unique_ptr<ReadContext> context) const noexcept;

  ArrayStorageAny storage_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // guarded by mutex_; never cleared
  mutable Cache cache_;            // guarded by mutex_
};

// The instance layout: the interpreter's header, then the value.
struct ArrayObject {
  PyObject_HEAD
  Array value;
};

// The type object `vek.Array`, created on first use and kept for the life
// of the process (borrowed). Raises when it cannot be created.
PyTypeObject* array_type();

// `obj` is an instance of `vek.Array` (the type is final: exact type test).
bool is_array(PyObject* obj);

// The value of an instance; `obj` must be one (is_array).
inline const Array& array_of(PyObject* obj) { return reinterpret_cast<ArrayObject*>(obj)->value; }

// Free-function forms of the cache operations, for callers holding a value.
inline Ref numpy_dtype(const Array& array) { return array.numpy_dtype(); }
inline ContextGuard read_ctx(const Array& array) { return array.read_ctx(); }

// A new instance over `storage`: empty cache, or `dtype_object` cached (a
// NumPy dtype object equal to the storage's dtype; the reference is taken
// over). Allocation failure raises and releases both.
Ref new_array(ArrayStorageAny storage);
Ref new_array_with_dtype(ArrayStorageAny storage, Ref dtype_object);

}  // namespace vek::py
