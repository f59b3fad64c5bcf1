#include "vekpy/archive/py_io.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "vekpy/py/exceptions.hpp"

namespace vek::py {

namespace {

// The exception being raised, taken from the interpreter (normalised).
Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

std::string str_of(PyObject* obj) {
  Ref s = Ref::steal(PyObject_Str(obj));
  if (!s) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &len);
  if (!utf8) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(utf8, static_cast<size_t>(len));
}

// The exception's errno when it is an OSError carrying an int one.
int errno_of(PyObject* exc) {
  if (!PyErr_GivenExceptionMatches(exc, PyExc_OSError)) return 0;
  Ref code = Ref::steal(PyObject_GetAttrString(exc, "errno"));
  if (!code || !PyLong_Check(code.get())) {
    PyErr_Clear();
    return 0;
  }
  const long v = PyLong_AsLong(code.get());
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return v > 0 && v < 0x10000 ? static_cast<int>(v) : 0;
}

// An unsigned 64-bit value from a result object (through __index__).
IoResult<uint64_t> to_u64(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(py_to_io_err());
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(py_to_io_err());
  return static_cast<uint64_t>(v);
}

// seek's answer, or tell()'s when seek answered None.
IoResult<uint64_t> position_after_seek(PyObject* result, PyObject* tell) {
  if (result != Py_None) return to_u64(result);
  Ref pos = Ref::steal(PyObject_CallNoArgs(tell));
  if (!pos) return std::unexpected(py_to_io_err());
  return to_u64(pos.get());
}

// view.release(), keeping the exception of the call before it (if any). The
// view outlives the call only in the object's hands, and released it raises
// ValueError on every use instead of reaching the writer's memory once that
// is reused or freed. A failure of release itself (the object still holds a
// buffer export of the view) is dropped, as it is by the interpreter's own
// buffered files around readinto().
void release_view(PyObject* view) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* pending = PyErr_GetRaisedException();
  Ref done = Ref::steal(PyObject_CallMethod(view, "release", nullptr));
  if (!done) PyErr_Clear();
  PyErr_SetRaisedException(pending);
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Ref done = Ref::steal(PyObject_CallMethod(view, "release", nullptr));
  if (!done) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
#endif
}

}  // namespace

IoError py_to_io_err() {
  // A Ctrl-C or an exit raised inside the object's method is no failure of
  // the stream: it stays set and stops the work, to be raised unchanged.
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit))
    return IoError(IoErrorKind::Interrupted, "operation interrupted");
  Ref exc = take_exception();
  if (!exc) return IoError(IoErrorKind::Other, "<no exception set>");
  std::string text = type_name(exc.get());
  text += ": ";
  text += str_of(exc.get());
  const int code = errno_of(exc.get());
  return IoError(code ? IoErrorKind::Os : IoErrorKind::Other, std::move(text), code);
}

IoResult<size_t> PyReader::read(std::span<uint8_t> dst) {
  Ref n = Ref::steal(PyLong_FromSize_t(dst.size()));
  if (!n) return std::unexpected(py_to_io_err());
  Ref result = Ref::steal(PyObject_CallOneArg(read_, n.get()));
  if (!result) return std::unexpected(py_to_io_err());
  if (result.get() == Py_None) return size_t{0};

  // bytes and bytearray as they are; anything else as a sequence of byte
  // values (a str is refused there with TypeError).
  Ref converted;
  PyObject* obj = result.get();
  if (!PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
    converted = Ref::steal(PyBytes_FromObject(obj));
    if (!converted) return std::unexpected(py_to_io_err());
    obj = converted.get();
  }
  const char* data = PyBytes_Check(obj) ? PyBytes_AS_STRING(obj) : PyByteArray_AS_STRING(obj);
  const auto len = static_cast<size_t>(PyBytes_Check(obj) ? PyBytes_GET_SIZE(obj) : PyByteArray_GET_SIZE(obj));
  if (len > dst.size())
    return std::unexpected(
        IoError(IoErrorKind::InvalidData, fmt::format("read() returned {} bytes for a request of {}", len, dst.size())));
  if (len) std::memcpy(dst.data(), data, len);
  return len;
}

IoResult<uint64_t> PyReader::seek_relative(int64_t distance) {
  Ref result = Ref::steal(PyObject_CallFunction(seek_, "Li", static_cast<long long>(distance), 1));
  if (!result) return std::unexpected(py_to_io_err());
  return position_after_seek(result.get(), tell_);
}

IoResult<size_t> PyWriter::write(std::span<const uint8_t> src) {
  // PyBUF_READ: a read-only view; the cast only fits the C signature.
  Ref view = Ref::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<uint8_t*>(src.data())),
                                                static_cast<Py_ssize_t>(src.size()), PyBUF_READ));
  if (!view) return std::unexpected(py_to_io_err());
  Ref result = Ref::steal(PyObject_CallOneArg(write_, view.get()));
  release_view(view.get());
  if (!result) return std::unexpected(py_to_io_err());
  // None: the object wrote everything, as raw files in blocking mode do.
  if (result.get() == Py_None) return src.size();
  VEK_ASSIGN(const uint64_t n, to_u64(result.get()));
  if (n > src.size())
    return std::unexpected(IoError(IoErrorKind::InvalidData,
                                   fmt::format("write() reported {} bytes written for a buffer of {}", n, src.size())));
  return static_cast<size_t>(n);
}

IoResult<uint64_t> PyWriter::seek(SeekFrom to) {
  Ref result;
  switch (to.whence) {
    case SeekFrom::Whence::Start:
      result = Ref::steal(PyObject_CallFunction(seek_, "Ki", static_cast<unsigned long long>(to.start), 0));
      break;
    case SeekFrom::Whence::Current:
      result = Ref::steal(PyObject_CallFunction(seek_, "Li", static_cast<long long>(to.distance), 1));
      break;
    case SeekFrom::Whence::End:
      result = Ref::steal(PyObject_CallFunction(seek_, "Li", static_cast<long long>(to.distance), 2));
      break;
  }
  if (!result) return std::unexpected(py_to_io_err());
  return position_after_seek(result.get(), tell_);
}

IoStatus PyWriter::flush() {
  if (!flush_) return {};
  Ref result = Ref::steal(PyObject_CallNoArgs(flush_));
  if (!result) return std::unexpected(py_to_io_err());
  return {};
}

}  // namespace vek::py
