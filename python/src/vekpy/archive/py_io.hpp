// Python file-like objects as the byte streams of the archive code.
//
// The adapters call the object's bound methods with the thread state
// attached and turn every Python exception raised on the way into an
// IoError ("TypeName: text"), which the archive code reports as
// RuntimeError "IO error: {}"; a KeyboardInterrupt or SystemExit instead
// stays set and stops the work (IoErrorKind::Interrupted), to be raised
// unchanged. They never let a C++ exception escape into the core.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vek/archive/io.hpp"
#include "vekpy/py/ref.hpp"

namespace vek::py {

// The current Python exception as an I/O error, clearing it: the
// exception's type name, ": " and its str() ("<exception str() failed>"
// when str() itself fails). An OSError's errno is kept as the error's code.
// The exception object is not kept. A KeyboardInterrupt or SystemExit is
// left set and gives an error of kind Interrupted.
IoError py_to_io_err();

// A source over `read`, `seek` and `tell` (borrowed; the caller keeps them
// alive). Reads call read(n); seeks are always relative: seek(distance, 1),
// then tell() when seek returned None.
class PyReader final : public ByteSource {
 public:
  PyReader(PyObject* read, PyObject* seek, PyObject* tell) : read_(read), seek_(seek), tell_(tell) {}

  IoResult<size_t> read(std::span<uint8_t> dst) override;
  IoResult<uint64_t> seek_relative(int64_t distance) override;

 private:
  PyObject* read_;
  PyObject* seek_;
  PyObject* tell_;
};

// A sink over `write`, `seek`, `tell` and optionally `flush` (null when the
// object has none), all borrowed.
//
// Each write hands Python a read-only memoryview of the caller's bytes (no
// copy; the buffered writer never passes more than IO_PIECE_BYTES at once)
// and releases it right after the call, so an object that keeps the view
// cannot read through it once the bytes are reused or freed.
class PyWriter final : public ByteSink {
 public:
  PyWriter(PyObject* write, PyObject* seek, PyObject* tell, PyObject* flush)
      : write_(write), seek_(seek), tell_(tell), flush_(flush) {}

  IoResult<size_t> write(std::span<const uint8_t> src) override;
  IoResult<uint64_t> seek(SeekFrom to) override;
  IoStatus flush() override;

 private:
  PyObject* write_;
  PyObject* seek_;
  PyObject* tell_;
  PyObject* flush_;
};

}  // namespace vek::py
