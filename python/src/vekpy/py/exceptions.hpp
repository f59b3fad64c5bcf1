// Python exceptions from C++: raising, the panic type, and the mapping of
// core errors at the boundary.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "vek/error.hpp"
#include "vekpy/py/ref.hpp"

namespace vek::py {

// Sets `type` with `message` as the current exception and unwinds.
[[noreturn]] void raise(PyObject* type, std::string_view message);

template <typename... Args>
[[noreturn]] void raisef(PyObject* type, fmt::format_string<Args...> f, Args&&... args) {
  raise(type, fmt::format(f, std::forward<Args>(args)...));
}

// A new `str` from UTF-8 text; invalid bytes become U+FFFD so an odd byte
// in a message never turns into a different exception.
Ref make_str(std::string_view text);

// The `__name__` of the object's type, "?" when it cannot be read.
std::string type_name(PyObject* obj);

// TypeError "'{}' object is not an instance of '{}'".
[[noreturn]] void raise_not_instance(PyObject* obj, std::string_view expected);

// Adds `note` to the current exception with its add_note(); a failure to
// add it is ignored and the original exception stays current.
void add_note_to_current(std::string_view note);

// The module's panic exception type, `vek.PanicException`: a BaseException
// subclass, so that `except Exception` does not swallow a broken invariant.
// Created once per process. Returns null with an exception set on failure.
PyObject* panic_exception_type();

// Sets the Python exception for the C++ exception being handled:
// Error -> RuntimeError with its message (but an Error of kind Interrupted
// keeps the exception already set, which made the work stop), Panic (and
// any other C++ exception) -> PanicException, std::bad_alloc ->
// MemoryError, ErrorAlreadySet -> the exception already set. Call only
// from a catch block. The unwind of a thread ended at exit (see
// py/entry.hpp) is rethrown.
void set_error_from_current_exception();

// Inside a catch handler: whether the exception being handled is no C++
// exception. The only one here is the unwind that ends a thread at exit
// (see py/entry.hpp), which every `catch (...)` lets through:
// `catch (...) { if (is_thread_exit()) throw; ... }`. (Not caught as
// `abi::__forced_unwind&`, the usual spelling: that binds a reference to no
// object, which UBSan reports.)
inline bool is_thread_exit() noexcept { return !std::current_exception(); }

// Passes a success value through; a core Error unwinds to the entry-point
// guard, which raises it as RuntimeError. Throwing rather than setting the
// exception here keeps this usable while the thread state is released.
template <typename T>
T into_py_result(Result<T>&& r) {
  if (!r) [[unlikely]]
    throw Error(std::move(r).error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vek::py
