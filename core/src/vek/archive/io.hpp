// Byte streams under the archive code: sources and sinks (files here, Python
// file-like objects in the binding), the 8192-byte buffered reader and
// writer every archive goes through, files and read-only memory maps.
//
// Stream failures are IoError values: a text, a kind, and the operating
// system's error code when there is one. The archive code reports them as
// Error::io ("IO error: {}"); the binding turns an error with a code into the
// matching OSError subclass where the interface asks for OSError.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vek/error.hpp"
#include "vek/util/interrupt.hpp"

namespace vek {

enum class IoErrorKind : uint8_t {
  Other,
  UnexpectedEof,
  InvalidData,
  InvalidInput,
  WriteZero,
  Os,           // carries the operating system's error code
  Interrupted,  // the caller asked the work to stop (poll_interrupt)
};

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message, int os_code = 0)
      : message_(std::move(message)), kind_(kind), os_code_(os_code) {}

  // The operating system's description of `code` and the code:
  // "No such file or directory (os error 2)".
  static IoError os(int code);
  // The stream ended before a read was satisfied.
  static IoError eof(std::string message) { return IoError(IoErrorKind::UnexpectedEof, std::move(message)); }

  IoErrorKind kind() const { return kind_; }
  // 0 unless the error came from the operating system.
  int os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  IoErrorKind kind_;
  int os_code_;
};

template <typename T>
using IoResult = Expected<T, IoError>;
using IoStatus = IoResult<void>;

// Error of kind Io: "IO error: {}" around the I/O error's text; a stop the
// caller asked for stays a stop (kind Interrupted).
inline Error io_error(const IoError& e) {
  if (e.kind() == IoErrorKind::Interrupted) [[unlikely]]
    return Error(ErrorKind::Interrupted, e.message());
  return Error::io(e.message());
}

// poll_interrupt() between the pieces of a large read or write.
IoStatus poll_interrupt_io();

// The text of a read that ended early: the stream ran out before the
// buffer was full.
inline constexpr const char* FILL_WHOLE_BUFFER = "failed to fill whole buffer";

// Fills `dst` through `reader.read`, polling for an interrupt between
// pieces; a stream that ends first is an EOF error.
template <typename Reader>
IoStatus read_exact_with(Reader& reader, std::span<uint8_t> dst) {
  while (!dst.empty()) {
    VEK_ASSIGN(const size_t n, reader.read(dst));
    if (n == 0) return std::unexpected(IoError::eof(FILL_WHOLE_BUFFER));
    dst = dst.subspan(std::min(n, dst.size()));
    if (!dst.empty()) VEK_TRY(poll_interrupt_io());
  }
  return {};
}

// Where a seek goes: an absolute position, or a signed distance from the
// current position or from the end.
struct SeekFrom {
  enum class Whence : uint8_t { Start = 0, Current = 1, End = 2 };
  Whence whence;
  uint64_t start;    // for Start
  int64_t distance;  // for Current and End

  static SeekFrom from_start(uint64_t pos) { return {Whence::Start, pos, 0}; }
  static SeekFrom current(int64_t d) { return {Whence::Current, 0, d}; }
  static SeekFrom from_end(int64_t d) { return {Whence::End, 0, d}; }
};

// Something bytes are read from. Archive readers only ever move relative to
// where they are, so that is the only seek a source must offer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to dst.size() bytes into dst; 0 means the end of the input.
  virtual IoResult<size_t> read(std::span<uint8_t> dst) = 0;
  // Moves by `distance` and returns the new absolute position.
  virtual IoResult<uint64_t> seek_relative(int64_t distance) = 0;
};

// Something bytes are written to.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes a prefix of src and returns its length; 0 means the sink takes
  // no more.
  virtual IoResult<size_t> write(std::span<const uint8_t> src) = 0;
  // Returns the new absolute position.
  virtual IoResult<uint64_t> seek(SeekFrom to) = 0;
  virtual IoStatus flush() = 0;
};

inline constexpr size_t IO_BUFFER_SIZE = 8192;

// Reads and writes larger than the buffer go straight to the stream in pieces
// of at most this size, with an interrupt poll between pieces: a copy of a
// large archive can stop within a piece's time, and a file-like object is
// never handed more than a piece in one call (a writer that copies what it
// gets holds at most one piece more). A call into Python per MiB costs well
// under a thousandth of moving the MiB.
inline constexpr size_t IO_PIECE_BYTES = size_t{1} << 20;

// Serves small reads from an 8192-byte read-ahead buffer; a read of at least
// the buffer's size into an empty buffer goes straight to the source, at
// most IO_PIECE_BYTES of it per call.
class BufReader {
 public:
  explicit BufReader(ByteSource& source) : source_(&source), buf_(new uint8_t[IO_BUFFER_SIZE]) {}

  IoResult<size_t> read(std::span<uint8_t> dst);
  // The whole of dst, or UnexpectedEof "failed to fill whole buffer".
  IoStatus read_exact(std::span<uint8_t> dst);
  // A move that stays inside the buffered bytes does not touch the source;
  // any other discards the buffer and moves the source by the distance less
  // the bytes it had read ahead.
  IoStatus seek_relative(int64_t distance);

 private:
  ByteSource* source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t filled_ = 0;
};

// Collects writes in an 8192-byte buffer; a write of at least the buffer's
// size goes straight through once the buffer is written out, in pieces of
// at most IO_PIECE_BYTES with an interrupt poll between them. Every seek and
// flush writes the buffer out first. Bytes still buffered when the writer
// is destroyed are dropped: callers flush explicitly.
class BufWriter {
 public:
  explicit BufWriter(ByteSink& sink) : sink_(&sink) { buf_.reserve(IO_BUFFER_SIZE); }

  IoStatus write_all(std::span<const uint8_t> src);
  IoResult<uint64_t> seek(SeekFrom to);
  // The current position: a relative move by 0.
  IoResult<uint64_t> position() { return seek(SeekFrom::current(0)); }
  // Writes the buffer out, then flushes the sink.
  IoStatus flush();
  // Writes the buffer out.
  IoStatus flush_buffer();

 private:
  IoStatus write_through(std::span<const uint8_t> src);

  ByteSink* sink_;
  std::vector<uint8_t> buf_;
};

// A file opened by path; closed when the last owner goes. Paths are bytes
// in the file system's encoding.
class File final : public ByteSource, public ByteSink {
 public:
  // Read only.
  static IoResult<File> open_read(const std::string& path);
  // Read and write, created with mode 0666 (before the umask); fails when the
  // file exists.
  static IoResult<File> create_new(const std::string& path);
  // Write only, created with mode 0666 when missing, neither truncated nor in
  // append mode (writers seek back into what they wrote).
  static IoResult<File> open_write(const std::string& path);

  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  IoResult<uint64_t> size() const;
  int fd() const { return fd_; }

  IoResult<size_t> read(std::span<uint8_t> dst) override;
  IoResult<uint64_t> seek_relative(int64_t distance) override;
  IoResult<size_t> write(std::span<const uint8_t> src) override;
  IoResult<uint64_t> seek(SeekFrom to) override;
  // Nothing: written bytes are with the operating system (no sync to disk).
  IoStatus flush() override { return {}; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_;
};

// The size of the file at `path`, following links.
IoResult<uint64_t> file_size(const std::string& path);

// A whole file mapped read-only and shared; unmapped with its last owner.
// An empty file has an empty map.
class MemoryMap {
 public:
  static IoResult<std::shared_ptr<const MemoryMap>> map(const File& file);
  ~MemoryMap();
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  MemoryMap(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

}  // namespace vek
