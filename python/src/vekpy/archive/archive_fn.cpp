// `vek.write_array`, `vek.read_array` and `Array.write_to`: archives in
// files (by path) and in Python file-like objects.
//
// Paths are opened here and the interpreter's thread state is released from
// just before the file is opened (or its size asked) until the archive has
// been written and flushed, or read. File-like objects are driven with the
// thread state attached: every read, write and seek calls into Python.
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "vek/archive/array.hpp"
#include "vek/archive/io.hpp"
#include "vekpy/archive/py_io.hpp"
#include "vekpy/array/array.hpp"
#include "vekpy/array/members.hpp"
#include "vekpy/array/params.hpp"
#include "vekpy/families.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/entry.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {

namespace {

// The first line and the `--` line after it follow CPython's text-signature convention, from which
// the signature shown by inspect and help() is read; the rest is the docstring users see.
constexpr char WRITE_ARRAY_DOC[] = R"(write_array(array, path_or_writer, *, append=False, params=None)
--

Write a compressed array to a file or a file-like object.

Works for any array type: a compact array (the result of [`vek.compact()`][vek.compact] or
[`vek.read_array()`][vek.read_array]) streams its already-compressed blocks directly to the destination
without decompressing - `params` is ignored in this case and no re-compression takes place.
A lazy view (slice, arithmetic op chain, etc.) compresses on the fly, so the full
data (compressed or decompressed) is never held in memory.

Args:
    array: The array to write.
    path_or_writer: A file path or any seekable binary file-like object with `.write()`,
        `.seek()`, and `.tell()` methods (e.g. `io.BytesIO`, an open file handle).
        The writer must support seeking backwards: the block locations are
        written last, in front of the blocks.
    append: When `False` (default), the file is created anew and must not already exist.
        When `True`, the array is appended to an existing file (or a new one is created).
        Ignored when `path_or_writer` is a file-like object.
    params: Controls the block layout and codec for encoding. Unset fields are
        inherited from the source array; `codec`, `compression_level` and `filters`
        only as one group, when none of them is set (setting one gives the others
        their defaults). Ignored when the source is already compact.
        See [`vek.compact()`][vek.compact] for details.

Examples:
    ```python
    import io
    import numpy as np
    import vek

    arr = vek.compact(np.array([[1.0, 2.0], [3.0, 4.0]]))
    vek.write_array(arr, "output.vek")

    # Two arrays back to back in one file
    vek.write_array(arr, "packed.vek")
    vek.write_array(arr * 2.0, "packed.vek", append=True)

    # An in-memory buffer
    buf = io.BytesIO()
    vek.write_array(arr, buf)
    ```

    A streaming pipeline: the lazy view is compressed while it is read from
    the memory-mapped source, and never held in memory whole.

    ```python
    src = vek.read_array("large.vek", mmap=True)
    with open("modified.vek", "wb") as f:
        vek.write_array(src.exp() + 1.0, f)
    ```)";

// What it says about file-like readers matches read_from_reader: `offset` and `mmap=True` raise
// ValueError there, while `len` is still passed on to read_from as a bound.
constexpr char READ_ARRAY_DOC[] =
    R"(read_array(path_or_reader, *, params=None, offset=None, len=None, mmap=False, validation=None)
--

Load a compressed array from a `.vek` file or a file-like object.

When reading an archive, vek performs sanity checks to ensure the file is well-formed before
trusting its contents. These checks fall into two cost categories:

- **O(1) checks** are *always* performed regardless of the validation mode. They examine
  only a constant amount of metadata - the file magic header, the archive type tag,
  declared shape and block-shape consistency, and similar fixed-size fields. The cost
  is negligible, so there is never a reason to skip them.

- **O(data_size) checks** scan structures whose size grows with the array (most notably
  the per-block offset table, which has one entry per block). For very large arrays this
  can become non-trivial - on the order of memory-touch cost over the whole offset table.
  These checks are only performed in `strict` mode.

Args:
    path_or_reader: A file path or any seekable binary file-like object with `.read()`,
        `.seek()`, and `.tell()` methods (e.g. `io.BytesIO`, an open file handle).
    offset: Byte offset within the file to start reading from. Only supported when
        `path_or_reader` is a file path. Defaults to `0`.
    len: Number of bytes to read. Defaults to the remaining file size from `offset`.
        When `path_or_reader` is a file-like object, still used for bounds checking if provided.
    mmap: If `True`, maps the file into virtual address space instead of copying bytes onto
        the heap; blocks are paged in on demand. Defaults to `False`. **Caution:** modifying
        the file while the returned array is live has undefined behavior. Not supported for
        file-like objects.
    params: Controls how the array is read and decoded. See [`vek.compact()`][vek.compact] for details.
    validation: Controls how strictly the archive is validated. Can be one of:

        - `None` (default): Currently the same as the `strict` mode, may change in the future.
        - `minimal`: Perform only the constant-time (O(1)) consistency checks.
            Suitable for archives produced by a trusted source where the O(data_size) scans
            would add measurable overhead with no expected benefit.
        - `strict`: Perform all checks, including those that scan structures whose size grows
            with the array (O(data_size)). This is the right choice unless you have a specific
            reason to skip the extra scans. Use it whenever the archive's origin is untrusted
            or unverified.

Returns:
    A [`vek.Array`][vek.Array] loaded from the file.

Examples:
    ```python
    import io
    import numpy as np
    import vek

    arr = vek.read_array("data.vek")
    assert arr.shape == (4, 4)

    # Two arrays in one file, the second read by its offset and length
    a = vek.compact(np.arange(10.0))
    b = vek.compact(np.ones((3, 3), dtype=np.int32))
    with open("two.vek", "wb") as f:
        vek.write_array(a, f)
        first_end = f.tell()
        vek.write_array(b, f)
        second_end = f.tell()
    second = vek.read_array("two.vek", offset=first_end, len=second_end - first_end)
    assert second.shape == (3, 3)

    # Memory-mapped: blocks are paged in when they are read
    big = vek.read_array("large.vek", mmap=True)

    # From an in-memory buffer
    buf = io.BytesIO()
    vek.write_array(a, buf)
    buf.seek(0)
    back = vek.read_array(buf)
    ```)";

// `validation`: None or "strict" is strict, "minimal" minimal.
struct Validation {
  using type = bool;  // strict
  // Only a `str` is accepted here; an absent argument is turned into strict by read_array_fn, and
  // any text other than the two names raises ValueError quoting it.
  static bool extract(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str");
    Py_ssize_t len = 0;
    // Fails for strings that cannot be encoded as UTF-8 (lone surrogates), and the pending
    // exception is then rethrown.
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!text) throw_error_already_set();
    // Built with the length, so a string with an embedded NUL matches neither name instead of
    // being cut short.
    const std::string_view value(text, static_cast<size_t>(len));
    if (value == "minimal") return false;
    if (value == "strict") return true;
    raisef(PyExc_ValueError, "invalid validation value: '{}'", value);
  }
};

// A file-system path: its text (for error messages) and its bytes in the
// file system's encoding. A `str` or an object whose __fspath__ gives a
// `str`; anything else (bytes included) is no path.
struct Path {
  // The str the path came from, kept as a reference so it can become the filename of a raised
  // OSError.
  Ref text;
  // The encoded form given to the file functions, without embedded NULs, which
  // PyUnicode_FSConverter refuses.
  std::string bytes;
};

// Returns nullopt for objects that should be treated as file-like; only a missing `__fspath__`
// counts as no path, and other lookup failures are raised.
std::optional<Path> as_path(PyObject* obj) {
  Ref text;
  if (PyUnicode_Check(obj)) {
    text = Ref::borrow(obj);
  } else {
    // Looked up on the type, not the instance, as os.fspath does, so a `__fspath__` set on one
    // object does not make it a path.
    Ref fspath = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__"));
    if (!fspath) {
      // Only AttributeError means no path; any other failure of the lookup propagates.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
      PyErr_Clear();
      return std::nullopt;
    }
    // The attribute came from the type and is unbound, so the object is passed explicitly as its
    // argument.
    text = Ref::checked(PyObject_CallOneArg(fspath.get(), obj));
    // A bytes (or other non-str) result makes the object no path, so it falls to the file-like
    // branch, where the missing read or write method gives the TypeError.
    if (!PyUnicode_Check(text.get())) return std::nullopt;
  }
  // The file system's encoding; an embedded NUL raises ValueError.
  PyObject* encoded = nullptr;
  // Encodes with the file system's encoding; on failure the pending exception is raised.
  if (!PyUnicode_FSConverter(text.get(), &encoded)) throw_error_already_set();
  // Owns the new bytes object so it is released on return, after the copy below.
  Ref owned = Ref::steal(encoded);
  // Copied by length into the string; `text` moves into the result so the OSError filename stays
  // available.
  return Path{std::move(text), std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)))};
}

// The attribute, or null when the object has none (AttributeError);
// other failures of the lookup are raised.
Ref optional_attr(PyObject* obj, const char* name) {
  Ref attr = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!attr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
  }
  // Null here means the attribute is absent and no exception is pending.
  return attr;
}

// Checks presence only: a non-callable value fails when the stream first calls it.
Ref required_method(PyObject* obj, const char* name) {
  Ref attr = optional_attr(obj, name);
  if (!attr) raisef(PyExc_TypeError, "Object must have a '{}' method", name);
  return attr;
}

// OSError, or its subclass for the error's code, carrying the text of the
// operating system (and the path, when given) or the error's own text.
[[noreturn]] void raise_os_error(const IoError& e, PyObject* filename) {
  // flush() raised KeyboardInterrupt or SystemExit: that stays the exception.
  if (e.kind() == IoErrorKind::Interrupted && PyErr_Occurred()) throw_error_already_set();
  Ref exc;
  // With an OS code and a path, the text is rebuilt from the system's message for that code and
  // the filename is added, as `OSError(errno, strerror, filename)` expects.
  if (e.os_code() != 0 && e.kind() == IoErrorKind::Os && filename) {
    const std::string text = std::system_category().message(e.os_code());
    // Calling OSError with an errno lets Python choose the subclass, e.g. FileNotFoundError for
    // ENOENT or FileExistsError for EEXIST.
    exc = Ref::steal(PyObject_CallFunction(PyExc_OSError, "isO", e.os_code(), text.c_str(), filename));
  } else if (e.os_code() != 0) {
    // A code but no filename (or a kind other than Os): the error's own message is kept as the
    // strerror.
    exc = Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", e.os_code(), e.message().c_str()));
  } else {
    // No code: a plain OSError carrying only the message.
    exc = Ref::steal(PyObject_CallFunction(PyExc_OSError, "s", e.message().c_str()));
  }
  if (!exc) throw_error_already_set();
  // Raised with the instance's own type, so the subclass the constructor chose is what Python code
  // catches.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw_error_already_set();
}

// Opening or seeking failures are only recorded inside the released block and turned into OSError
// after it, once the thread state is attached again, since building a Python exception needs it.
void write_to_path(const Array& from, const Path& path, bool append, ArrayParams params) {
  std::optional<IoError> open_error;
  run_released([&] {
    // Without append, create_new makes an existing file an error, as the docs promise; with
    // append, an existing file is opened for writing.
    IoResult<File> file = append ? File::open_write(path.bytes) : File::create_new(path.bytes);
    if (file && append) {
      // The archive starts at the old end, whatever its alignment.
      if (IoResult<uint64_t> end = file->seek(SeekFrom::from_end(0)); !end) open_error = end.error();
    }
    // Checked after the seek, which ran only on an opened file, so at most one of the two errors
    // is recorded.
    if (!file) open_error = file.error();
    // Nothing is encoded when opening or seeking failed.
    if (!open_error) {
      // Writes are buffered, so the explicit flush below is what pushes the last bytes and reports
      // their failure.
      BufWriter writer(*file);
      // The array's read context is held for the whole encoding.
      const ContextGuard ctx = from.read_ctx();
      into_py_result(write_to_with(from.storage(), writer, std::move(params), *ctx));
      // A flush failure is thrown from inside the released block rather than recorded like the
      // open errors.
      if (IoStatus ok = writer.flush(); !ok) throw io_error(ok.error());
    }
  });
  // The path's text becomes the OSError's filename.
  if (open_error) raise_os_error(*open_error, path.text.get());
}

void write_to_writer(const Array& from, PyObject* target, ArrayParams params) {
  // A target that is neither a path nor writable (bytes, an int) ends up here, and gets a message
  // naming both accepted forms.
  if (!optional_attr(target, "write"))
    raise(PyExc_TypeError, "Expected a file path or a file-like object with a 'write' method");
  // seek and tell are required as well, since the block locations are written last, in front of
  // the blocks.
  const Ref write = required_method(target, "write");
  const Ref seek = required_method(target, "seek");
  const Ref tell = required_method(target, "tell");
  // flush is optional: any failure of the lookup is cleared, and a null flush makes
  // PyWriter::flush do nothing.
  Ref flush = Ref::steal(PyObject_GetAttrString(target, "flush"));
  if (!flush) PyErr_Clear();

  // The method objects are held by the Refs above, which outlive both the sink and the buffered
  // writer.
  PyWriter sink(write.get(), seek.get(), tell.get(), flush.get());
  BufWriter writer(sink);
  {
    // Attached throughout: writes call into Python, but compaction between
    // them does not, so it checks for Ctrl-C itself.
    const SignalCheck signals(nullptr);
    const ContextGuard ctx = from.read_ctx();
    into_py_result(write_to_with(from.storage(), writer, std::move(params), *ctx));
  }
  // Flushed after the guarded scope; no filename is passed, so the OSError carries the error's own
  // text.
  if (IoStatus ok = writer.flush(); !ok) raise_os_error(ok.error(), nullptr);
}

// The body of write_array and Array.write_to once the arguments are
// converted: `params` null or a dict.
void write_array_impl(PyObject* array, PyObject* target, bool append, PyObject* params) {
  // Parsed first so that a non-Array input is converted with the same block layout and codec
  // settings.
  const ArrayParams input_params = resolve_array_params(params);
  Ref source;
  if (is_array(array)) {
    source = Ref::borrow(array);
  } else {
    // Non-Array inputs become an operand; one that already is an Array object is used, anything
    // else is wrapped in a new Array that `source` owns.
    Operand op = Operand::from_any_with_params(array, input_params, false);
    source = op.is_array() ? std::move(op.array().object) : new_array(std::move(op).into_array());
  }
  // Anything that is not a path is treated as a writer below.
  std::optional<Path> path = as_path(target);
  // Parsed again: converting the input may have run Python code.
  ArrayParams run_params = resolve_array_params(params);
  // `source` keeps the Array alive for the whole write, including one created just above.
  const Array& from = array_of(source.get());
  // `append` only reaches the path branch; file-like targets ignore it, as the docs say.
  if (path)
    write_to_path(from, *path, append, std::move(run_params));
  else
    write_to_writer(from, target, std::move(run_params));
}

// Argument slots follow the signature in WRITE_ARRAY_DOC: array, path_or_writer, append, params.
void write_array_fn(const Args& a) {
  PyObject* array = a[0].get<kind::Any>();
  PyObject* target = a[1].get<kind::Any>();
  const bool append = a[2].get_or<kind::Bool>(false);
  // An absent params becomes null, which write_array_impl passes on as no params.
  PyObject* params = a[3].opt<kind::Dict>().value_or(nullptr);
  write_array_impl(array, target, append, params);
}

// The `$self` in the signature marks the receiver in CPython's text-signature convention.
constexpr auto WRITE_TO_DOC = forward_doc("write_to($self, path_or_writer, *, append=False, params=None)",
                                          "Write the array to a file or a file-like object.", "write_array");

// `self` is already an Array, so write_array_impl borrows it without conversion.
void write_to_method(PyObject* self, const Args& a) {
  PyObject* target = a[0].get<kind::Any>();
  const bool append = a[1].get_or<kind::Bool>(false);
  PyObject* params = a[2].opt<kind::Dict>().value_or(nullptr);
  write_array_impl(self, target, append, params);
}

// The result of a read is a new Array whose NumPy dtype is made on first
// use: a struct dtype that NumPy cannot express (two fields of one name) is
// a valid archive dtype, refused by NumPy only where a NumPy dtype is needed.
Ref read_from_path(const Path& path, std::optional<uint64_t> offset, std::optional<uint64_t> len, bool mmap,
                   const ArrayParams& params, bool strict) {
  // Every outcome of the released block is recorded as a plain value and raised after it, with the
  // thread state attached.
  std::optional<IoError> size_error;
  bool offset_out_of_bounds = false;
  std::optional<ArrayStorageAny> storage;
  run_released([&] {
    // A missing offset reads from the start of the file.
    const uint64_t start = offset.value_or(0);
    // Without len the file's size decides it: size 1000 and offset 200 give len 800, while offset
    // 1200 is out of bounds.
    if (!len) {
      const IoResult<uint64_t> size = file_size(path.bytes);
      if (!size)
        size_error = size.error();
      else if (*size < start)
        offset_out_of_bounds = true;
      else
        len = *size - start;
    }
    // len stays empty only after a size error or an out-of-bounds offset, so no read happens then;
    // an explicit len skips the size query and leaves its bounds to the read functions.
    if (len) {
      if (mmap)
        storage = ArrayStorageAny::make(into_py_result(read_from_file_mmap(path.bytes, start, *len, params, strict)));
      else
        storage = ArrayStorageAny::make(into_py_result(read_from_file_section(path.bytes, start, *len, params, strict)));
    }
  });
  // The size error is raised first, with the path as the OSError's filename.
  if (size_error) raise_os_error(*size_error, path.text.get());
  if (offset_out_of_bounds) raise(PyExc_ValueError, "offset is out of bounds");
  // storage is set whenever neither flag was raised, since both read branches assign it once len
  // is known.
  return new_array(std::move(*storage));
}

Ref read_from_reader(PyObject* source, std::optional<uint64_t> offset, std::optional<uint64_t> len, bool mmap,
                     const ArrayParams& params, bool strict) {
  // Same check as for writers: a target that is neither a path nor readable gets a message naming
  // both forms.
  if (!optional_attr(source, "read"))
    raise(PyExc_TypeError, "Expected a file path or a file-like object with a 'read' method");
  const Ref read = required_method(source, "read");
  const Ref seek = required_method(source, "seek");
  const Ref tell = required_method(source, "tell");
  // offset and mmap are refused only once the methods are found, so an object that is not a reader
  // gets the TypeError first.
  if (offset) raise(PyExc_ValueError, "offset is not supported for file-like readers");
  if (mmap) raise(PyExc_ValueError, "mmap=True is not supported for file-like readers");

  // The method objects stay owned by the Refs above for the life of the reader.
  PyReader reader(read.get(), seek.get(), tell.get());
  BufReader buffered(reader);
  // As in write_to_writer, the thread state stays attached, so Ctrl-C is checked for during
  // decoding.
  const SignalCheck signals(nullptr);
  // len, when given, bounds the read; offset never applies here.
  return new_array(ArrayStorageAny::make(into_py_result(read_from(buffered, len, params, strict))));
}

// Argument slots follow READ_ARRAY_DOC's signature: path_or_reader, params, offset, len, mmap,
// validation.
Ref read_array_fn(const Args& a) {
  PyObject* source = a[0].get<kind::Any>();
  PyObject* params = a[1].opt<kind::Dict>().value_or(nullptr);
  const std::optional<uint64_t> offset = a[2].opt<kind::UInt64>();
  const std::optional<uint64_t> len = a[3].opt<kind::UInt64>();
  const bool mmap = a[4].get_or<kind::Bool>(false);
  // An absent validation is strict.
  const bool strict = a[5].opt<Validation>().value_or(true);
  const ArrayParams parsed = resolve_array_params(params);
  // Paths are tried first; any other object is treated as a reader.
  if (std::optional<Path> path = as_path(source)) return read_from_path(*path, offset, len, mmap, parsed, strict);
  return read_from_reader(source, offset, len, mmap, parsed, strict);
}

// Module-level functions of this family; write_to is registered separately as an Array method.
const PyMethodDef FUNCTIONS[] = {
    function_def<READ_ARRAY_DOC, read_array_fn>(),
    function_def<WRITE_ARRAY_DOC, write_array_fn>(),
};
const PyMethodDef METHODS[] = {array_method<WRITE_TO_DOC, write_to_method>()};

}  // namespace

// Collects both tables under one Family.
const Family ARCHIVE_FAMILY = {.functions = FUNCTIONS, .methods = METHODS};

}  // namespace vek::py
