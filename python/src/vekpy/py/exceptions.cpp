/*
 * Raises Python exceptions from C++ and maps C++ failures to Python ones. Helpers that raise set
 * the Python error first and then throw ErrorAlreadySet, so the entry-point guard only has to
 * return null. set_error_from_current_exception runs at that boundary and picks the Python
 * exception for whatever C++ exception is in flight. The panic type is built on first use through
 * a LazyObject and shared by set_panic; when building it fails, that failure stays as the current
 * exception.
 */
#include "vekpy/py/exceptions.hpp"

#include <exception>
#include <new>
#include <string>

#include "vekpy/py/lazy.hpp"

namespace vek::py {

void throw_error_already_set() { throw ErrorAlreadySet{}; }

Ref make_str(std::string_view text) {
  return Ref::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void raise(PyObject* type, std::string_view message) {
  Ref text = make_str(message);
  // PyErr_SetObject keeps a reference of its own to the text, so `text` can drop its reference
  // while the stack unwinds.
  PyErr_SetObject(type, text.get());
  throw ErrorAlreadySet{};
}

std::string type_name(PyObject* obj) {
  // PyType_GetName returns a new reference or null with an error set; steal accepts null, so a
  // failure reaches the "?" path below.
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  Py_ssize_t size = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (!utf8) {
    // Clears the error of either failed call, so a failed name lookup does not replace the
    // exception the caller is about to raise.
    PyErr_Clear();
    return "?";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

void raise_not_instance(PyObject* obj, std::string_view expected) {
  raisef(PyExc_TypeError, "'{}' object is not an instance of '{}'", type_name(obj), expected);
}

void add_note_to_current(std::string_view note) {
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 the exception is fetched as one object with its traceback already attached; null
  // means nothing is set and there is nothing to annotate.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
  PyObject* r = text ? PyObject_CallMethod(exc, "add_note", "O", text) : nullptr;
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(text);
  // Restoring gives the fetched reference back to the interpreter, so `exc` is not released here.
  PyErr_SetRaisedException(exc);
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  // A fetched value may be unnormalised (null or not yet an instance); normalising makes it an
  // exception object that can have add_note.
  PyErr_NormalizeException(&type, &value, &tb);
  // Fetch keeps the traceback apart from the instance; attaching it keeps the traceback on the
  // object the note is added to.
  if (tb && value) PyException_SetTraceback(value, tb);
  PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
  // Before 3.11 exceptions have no add_note, so the call fails, the error is cleared and the note
  // is dropped.
  PyObject* r = (text && value) ? PyObject_CallMethod(value, "add_note", "O", text) : nullptr;
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(text);
  // PyErr_Restore steals all three references, which is why none of them is released.
  PyErr_Restore(type, value, tb);
#endif
}

namespace {

constinit LazyObject panic_type;

constexpr const char PANIC_DOC[] =
    "Raised when an internal invariant of vek is broken (a bug in vek, not in the caller's input).\n\n"
    "It derives from BaseException, not Exception, so that a broad `except Exception` does not hide it.";

void set_panic(const char* message) {
  PyObject* type = panic_exception_type();
  if (!type) return;  // the failure to create the type is the exception now
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)),
                                        "replace");
  // When decoding fails, its own error (such as MemoryError) stays set in place of the panic.
  if (!text) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// Uses only raw C API calls and no Ref::checked, so nothing here throws.
void set_runtime_error(const Error& e) noexcept {
  const std::string& m = e.message();
  PyObject* text = PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace");
  if (!text) return;
  PyErr_SetObject(PyExc_RuntimeError, text);
  Py_DECREF(text);
}

}  // namespace

PyObject* panic_exception_type() {
  try {
    return panic_type.get([] {
      return Ref::checked(PyErr_NewExceptionWithDoc("vek.PanicException", PANIC_DOC, PyExc_BaseException, nullptr));
    });
  } catch (...) {
    // The thread-exit unwind must keep going, or the thread would not end.
    if (is_thread_exit()) throw;
    // This guarantees that the null return comes with an exception set; for example, a
    // std::bad_alloc thrown from `make` leaves no Python error, so MemoryError is set.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return nullptr;
  }
}

void set_error_from_current_exception() {
  try {
    // Rethrows the exception being handled so it can be dispatched on its type; outside a catch
    // block this calls std::terminate.
    throw;
  } catch (const ErrorAlreadySet&) {
  } catch (const Error& e) {
    // Work stopped by a signal handler's (or a file-like object's)
    // exception: that exception is the one to raise.
    if (e.kind() == ErrorKind::Interrupted && PyErr_Occurred()) return;
    set_runtime_error(e);
  } catch (const Panic& p) {
    set_panic(p.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Not expected from our code; a library fault is still a bug, not a crash.
    set_panic(e.what());
  } catch (...) {
    if (is_thread_exit()) throw;
    set_panic("unknown C++ exception");
  }
}

}  // namespace vek::py
