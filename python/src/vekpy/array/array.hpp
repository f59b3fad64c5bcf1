// The Python class `vek.Array`: a handle to the root of a storage tree plus a
// small per-array cache (the NumPy dtype object and one reusable read
// context).
//
// The cache is two atomic slots, so a read costs no lock: the dtype object
// is built outside any lock and the first one published wins (it is never
// replaced), and the read context is taken out of its slot for the length of
// a read and put back afterwards; a second concurrent reader finds the slot
// empty and uses a context of its own. Nothing ever waits, so no thread can
// block another that needs the interpreter.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "vekpy/py/ref.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/read_context.hpp"

namespace vek::py {

class Array;

// Lends an array's read context to one read. Dropping the guard gives the
// context back to the array's cache (or to the thread's spares when the
// cache is poisoned or holds another context). Usable with or without the
// thread state attached. The array must outlive the guard (the caller keeps
// the Python instance alive).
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
    dtype_object_.store(dtype_object.release(), std::memory_order_relaxed);
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  // Drops the dtype object (the thread state must be attached) and hands a
  // cached read context to the thread's spares for the next new array.
  ~Array();

  const ArrayStorageAny& storage() const { return storage_; }

  // A new reference to the array's NumPy dtype object, the same object on
  // every call. Needs an attached thread state. A poisoned cache raises
  // RuntimeError "Failed to acquire cache lock".
  Ref numpy_dtype() const;

  // The cached read context; when none is cached (another reader holds it,
  // or this is the first read) one of the thread's spares, else a new one.
  // Touches no Python object, so it runs with or without the thread state.
  // A poisoned cache throws the core Error "Failed to acquire cache lock"
  // (RuntimeError at the entry-point guard).
  ContextGuard read_ctx() const;

  // "Array(shape=(3, 4,), dtype=f32, storage=Plain)": the text of str() and
  // repr(), from cached metadata alone. Never fails.
  std::string str() const;

  // For tests: whether the cache holds a read context / a dtype object, and
  // poisoning the cache as a failure half-way through changing it would.
  bool has_cached_context() const { return context_.load(std::memory_order_acquire) != nullptr; }
  bool has_cached_dtype() const { return dtype_object_.load(std::memory_order_acquire) != nullptr; }
  void poison_for_testing() const { poisoned_.store(true, std::memory_order_release); }

 private:
  friend class ContextGuard;

  void give_back(std::unique_ptr<ReadContext> context) const noexcept;

  ArrayStorageAny storage_;
  // Owned references; null until first published.
  mutable std::atomic<PyObject*> dtype_object_{nullptr};
  mutable std::atomic<ReadContext*> context_{nullptr};
  mutable std::atomic<bool> poisoned_{false};  // never cleared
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

// How many read contexts of dead arrays the calling thread keeps for the
// next new array (at most 2).
size_t spare_read_contexts() noexcept;

// A new instance over `storage`: empty cache, or `dtype_object` cached (a
// NumPy dtype object equal to the storage's dtype; the reference is taken
// over). Allocation failure raises and releases both.
Ref new_array(ArrayStorageAny storage);
Ref new_array_with_dtype(ArrayStorageAny storage, Ref dtype_object);

}  // namespace vek::py
