/*
 * Buffered I/O over POSIX descriptors. BufReader serves reads from a read-ahead buffer of
 * IO_BUFFER_SIZE bytes and seeks within it when it can. BufWriter gathers small writes in buf_ and
 * sends them to the sink in pieces of at most IO_PIECE_BYTES, polling for interruption between
 * pieces. BufWriter's seek and flush write out buffered bytes first, so the sink's position and
 * contents include them. File wraps a descriptor, retrying on EINTR and capping each call at 1
 * GiB. MemoryMap maps a whole file read-only and unmaps it when the last shared owner goes.
 */
#include "vek/archive/io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vek {

IoError IoError::os(int code) {
  return IoError(IoErrorKind::Os, fmt::format("{} (os error {})", std::system_category().message(code), code), code);
}

// Turns a pending interruption into an Interrupted IoError, so I/O loops can propagate it with
// VEK_TRY.
IoStatus poll_interrupt_io() {
  if (Status s = poll_interrupt(); !s) [[unlikely]]
    return std::unexpected(IoError(IoErrorKind::Interrupted, s.error().message()));
  return {};
}

// ---- Buffered reader -------------------------------------------------------------

IoResult<size_t> BufReader::read(std::span<uint8_t> dst) {
  if (dst.empty()) return size_t{0};
  if (pos_ == filled_) {
    // A large read with an empty buffer bypasses the buffer. It can return fewer bytes than asked
    // for.
    if (dst.size() >= IO_BUFFER_SIZE) return source_->read(dst.first(std::min(dst.size(), IO_PIECE_BYTES)));
    VEK_ASSIGN(const size_t n, source_->read(std::span<uint8_t>(buf_.get(), IO_BUFFER_SIZE)));
    // A source must not claim more than it was given room for.
    pos_ = 0;
    filled_ = std::min(n, IO_BUFFER_SIZE);
    // A source that returns 0 means end of input, and that is passed on as 0.
    if (filled_ == 0) return size_t{0};
  }
  // Only buffered bytes are served here, so a read can be short even when the source holds more.
  const size_t n = std::min(dst.size(), filled_ - pos_);
  std::memcpy(dst.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

IoStatus BufReader::read_exact(std::span<uint8_t> dst) { return read_exact_with(*this, dst); }

IoStatus BufReader::seek_relative(int64_t distance) {
  const size_t ahead = filled_ - pos_;
  // The backward test compares -(distance + 1) < pos_, which means |distance| <= pos_ without
  // negating INT64_MIN. Example: with pos_ = 10, distance -10 stays in the buffer and distance -11
  // goes to the source.
  if (distance >= 0 ? static_cast<uint64_t>(distance) <= ahead : static_cast<uint64_t>(-(distance + 1)) < pos_) {
    pos_ = static_cast<size_t>(static_cast<int64_t>(pos_) + distance);
    return {};
  }
  // The source stands `ahead` bytes past the reader's position.
  int64_t source_distance;
  // The source stands `ahead` bytes past the reader, so the source move is distance - ahead. Near
  // INT64_MIN that subtraction overflows and is refused.
  if (__builtin_sub_overflow(distance, static_cast<int64_t>(ahead), &source_distance)) [[unlikely]]
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "invalid seek to a negative or overflowing position"));
  VEK_TRY(source_->seek_relative(source_distance));
  // After the source has moved, the buffered bytes no longer match its position, so they are
  // dropped.
  pos_ = filled_ = 0;
  return {};
}

// ---- Buffered writer -------------------------------------------------------------

IoStatus BufWriter::write_through(std::span<const uint8_t> src) {
  while (!src.empty()) {
    VEK_ASSIGN(const size_t n, sink_->write(src.first(std::min(src.size(), IO_PIECE_BYTES))));
    // A sink that accepts nothing would otherwise make this loop spin forever.
    if (n == 0) return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    src = src.subspan(std::min(n, src.size()));
    // Interruption is checked between pieces, never after the last one.
    if (!src.empty()) VEK_TRY(poll_interrupt_io());
  }
  return {};
}

IoStatus BufWriter::flush_buffer() {
  if (buf_.empty()) return {};
  IoStatus ok = write_through(buf_);
  // Whatever happened, the bytes are not written twice.
  buf_.clear();
  return ok;
}

IoStatus BufWriter::write_all(std::span<const uint8_t> src) {
  // Buffered bytes go out first, so the order of the output is kept.
  if (buf_.size() + src.size() > IO_BUFFER_SIZE) VEK_TRY(flush_buffer());
  // A large write skips the buffer. The buffer is already empty at this point because of the flush
  // above.
  if (src.size() >= IO_BUFFER_SIZE) return write_through(src);
  buf_.insert(buf_.end(), src.begin(), src.end());
  return {};
}

IoResult<uint64_t> BufWriter::seek(SeekFrom to) {
  // Buffered bytes must reach the sink first, or the seek would move them to the wrong place.
  VEK_TRY(flush_buffer());
  return sink_->seek(to);
}

IoStatus BufWriter::flush() {
  VEK_TRY(flush_buffer());
  return sink_->flush();
}

// ---- Files ---------------------------------------------------------------------

namespace {

// One system call moves at most this much, well below every platform's cap.
constexpr size_t MAX_IO_CHUNK = size_t{1} << 30;

IoResult<int> open_path(const std::string& path, int flags) {
  // c_str() would cut the path at an embedded NUL and open a different file.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  for (;;) {
    // The mode applies only when the file is created, and the umask still narrows it.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

IoResult<uint64_t> lseek_to(int fd, off_t offset, int whence) {
  const off_t pos = ::lseek(fd, offset, whence);
  if (pos < 0) return std::unexpected(IoError::os(errno));
  return static_cast<uint64_t>(pos);
}

}  // namespace

IoResult<File> File::open_read(const std::string& path) {
  VEK_ASSIGN(const int fd, open_path(path, O_RDONLY));
  return File(fd);
}

IoResult<File> File::create_new(const std::string& path) {
  // O_EXCL makes the call fail if the path already exists.
  VEK_ASSIGN(const int fd, open_path(path, O_RDWR | O_CREAT | O_EXCL));
  return File(fd);
}

IoResult<File> File::open_write(const std::string& path) {
  // Without O_TRUNC, an existing file keeps any bytes beyond those written.
  VEK_ASSIGN(const int fd, open_path(path, O_WRONLY | O_CREAT));
  return File(fd);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::os(errno));
  return static_cast<uint64_t>(st.st_size);
}

IoResult<size_t> File::read(std::span<uint8_t> dst) {
  // A long read is cut to MAX_IO_CHUNK, so callers see a short count.
  const size_t len = std::min(dst.size(), MAX_IO_CHUNK);
  for (;;) {
    const ssize_t n = ::read(fd_, dst.data(), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

IoResult<uint64_t> File::seek_relative(int64_t distance) { return lseek_to(fd_, distance, SEEK_CUR); }

IoResult<size_t> File::write(std::span<const uint8_t> src) {
  const size_t len = std::min(src.size(), MAX_IO_CHUNK);
  for (;;) {
    const ssize_t n = ::write(fd_, src.data(), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

IoResult<uint64_t> File::seek(SeekFrom to) {
  switch (to.whence) {
    case SeekFrom::Whence::Start:
      // Larger values would turn negative as off_t, so they are refused with EINVAL.
      if (to.start > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(IoError::os(EINVAL));
      return lseek_to(fd_, static_cast<off_t>(to.start), SEEK_SET);
    case SeekFrom::Whence::Current:
      return lseek_to(fd_, to.distance, SEEK_CUR);
    case SeekFrom::Whence::End:
      return lseek_to(fd_, to.distance, SEEK_END);
  }
  return std::unexpected(IoError::os(EINVAL));
}

IoResult<uint64_t> file_size(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::os(errno));
  return static_cast<uint64_t>(st.st_size);
}

// ---- Memory maps -----------------------------------------------------------------

IoResult<std::shared_ptr<const MemoryMap>> MemoryMap::map(const File& file) {
  VEK_ASSIGN(const uint64_t size, file.size());
  // An empty file gets an empty map with null data and no mmap call.
  if (size == 0) return std::shared_ptr<const MemoryMap>(new MemoryMap(nullptr, 0));
  if (size > std::numeric_limits<size_t>::max()) return std::unexpected(IoError::os(EFBIG));
  // The map is shared and read-only, so changes made to the file by other writers can show through
  // it.
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return std::unexpected(IoError::os(errno));
  return std::shared_ptr<const MemoryMap>(new MemoryMap(static_cast<const uint8_t*>(p), static_cast<size_t>(size)));
}

MemoryMap::~MemoryMap() {
  // Null data marks the empty map, which has nothing to unmap.
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace vek
