/*
 * Implements the framing shared by every archive. ArchiveWriter::start records the archive start
 * and writes the signature and the metadata. ArchiveReader::open checks the length and the
 * signature. After that, every read goes through read, which clamps to remaining_, so nothing past
 * the archive length is ever seen. position() is archive_len_ - remaining_, and seek turns an
 * archive position into a relative move of the buffered reader. A message read takes a varint
 * prefix, fills the shared scratch buffer buf_ through read_exact_growing, then decodes it.
 */
#include "vek/archive/common.hpp"

#include <algorithm>
#include <limits>

namespace vek {

IoResult<ArchiveWriter> ArchiveWriter::start(BufWriter& writer, v1::ArchiveType type) {
  // The position is taken before the signature goes out, so it is the archive start that every
  // stored offset is relative to.
  VEK_ASSIGN(const uint64_t start, writer.position());
  ArchiveWriter archive(writer, start);
  VEK_TRY(writer.write_all(ARCHIVE_SIGNATURE));
  VEK_TRY(archive.write_message(v1::FileMetadata{static_cast<int32_t>(type), v1::LIB_VERSION_SEMVER}));
  return archive;
}

Result<ArchiveReader> ArchiveReader::open(BufReader& reader, std::optional<uint64_t> len) {
  // Without a length, the limit check below passes, and reads are bounded only by the stream
  // itself.
  const uint64_t limit = len.value_or(std::numeric_limits<uint64_t>::max());
  if (limit < ARCHIVE_SIGNATURE.size()) return fail(ErrorKind::InvalidArchive, "vek file too short: length={}", limit);
  ArchiveReader archive(reader, limit);
  std::array<uint8_t, 4> magic{};
  if (IoStatus ok = archive.read_exact(magic); !ok) return std::unexpected(io_error(ok.error()));
  if (magic != ARCHIVE_SIGNATURE) return fail(ErrorKind::InvalidArchive, "invalid vek file: invalid header magic {}", magic);
  return archive;
}

Status ArchiveReader::check_section_bounds(uint64_t offset, uint64_t len) const {
  uint64_t end;
  // The sum is checked for wrapping: offset 2^63 - 8 with len 2^63 + 16 would wrap to 8 and pass a
  // plain comparison.
  if (offset >= (uint64_t{1} << 63) || __builtin_add_overflow(offset, len, &end) || end > archive_len_)
    return fail(ErrorKind::InvalidArchive, "section is out of archive bounds");
  return {};
}

IoStatus ArchiveReader::seek(uint64_t archive_pos) {
  VEK_ASSERT(archive_pos <= archive_len_);
  const uint64_t here = position();
  // Both positions lie below 2^64, so the distance fits 64 bits as a
  // difference; it must also fit a signed move.
  const uint64_t magnitude = archive_pos >= here ? archive_pos - here : here - archive_pos;
  // Example: from 100 back to 40 gives magnitude 60 and distance -60.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "invalid seek to a negative or overflowing position"));
  const auto distance = archive_pos >= here ? static_cast<int64_t>(magnitude) : -static_cast<int64_t>(magnitude);
  VEK_TRY(reader_->seek_relative(distance));
  // remaining_ is set from the target rather than adjusted, so it always matches position().
  remaining_ = archive_len_ - archive_pos;
  return {};
}

IoResult<size_t> ArchiveReader::read(std::span<uint8_t> dst) {
  // At the archive end this returns 0, which is end of input, without calling the stream.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(dst.size(), remaining_));
  if (want == 0) return size_t{0};
  VEK_ASSIGN(const size_t n, reader_->read(dst.first(want)));
  // Taking the minimum keeps remaining_ from underflowing if the stream reports more than it was
  // asked for.
  remaining_ -= std::min<uint64_t>(n, want);
  return n;
}

IoStatus ArchiveReader::read_exact(std::span<uint8_t> dst) { return read_exact_with(*this, dst); }

IoResult<uint64_t> ArchiveReader::read_length_prefix() {
  uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    uint8_t byte = 0;
    VEK_ASSIGN(const size_t n, read(std::span<uint8_t>(&byte, 1)));
    if (n == 0)
      return std::unexpected(
          IoError::eof(i == 0 ? "unexpected end of file while reading message" : "unexpected end of file"));
    // A prefix of more than ten bytes, or one past 64 bits, no writer makes.
    if (i == 9 && byte > 1) return std::unexpected(IoError(IoErrorKind::InvalidData, "invalid varint"));
    // Seven bits per byte, lowest group first. Example: bytes 0xAC 0x02 give 0x2C | (2 << 7) =
    // 300.
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) return value;
  }
}

template <typename Msg>
IoResult<Msg> ArchiveReader::read_message() {
  VEK_ASSIGN(const uint64_t len, read_length_prefix());
  // The scratch buffer is reused by every message, and its old contents are replaced.
  VEK_TRY(read_exact_growing(*this, len, buf_));
  auto msg = v1::decode(buf_, static_cast<const Msg*>(nullptr));
  if (!msg) return std::unexpected(IoError(IoErrorKind::InvalidData, msg.error().to_string()));
  return std::move(*msg);
}

// These are the only message types instantiated here, so read_message compiles only for these
// three.
template IoResult<v1::FileMetadata> ArchiveReader::read_message();
template IoResult<v1::ArrayHeader> ArchiveReader::read_message();
template IoResult<v1::BlockTableHeader> ArchiveReader::read_message();

namespace {

// The first step of a read whose length is not known to be there; each
// later step reads as much as has arrived so far, so the buffer holds at
// most about twice the bytes received.
constexpr uint64_t GROWTH_START_BYTES = uint64_t{1} << 16;

}  // namespace

template <typename T, typename Alloc>
IoStatus read_exact_growing(ArchiveReader& reader, uint64_t len_bytes, std::vector<T, Alloc>& out) {
  static_assert(std::is_trivially_copyable_v<T>);
  VEK_ASSERT(len_bytes % sizeof(T) == 0);
  out.clear();
  const uint64_t count = len_bytes / sizeof(T);
  // With a known source length, a length longer than what is left fails before any allocation, and
  // then a single resize and read suffice.
  if (const std::optional<uint64_t> source = reader.source_len()) {
    const uint64_t pos = reader.position();
    if (pos > *source || len_bytes > *source - pos) return std::unexpected(IoError::eof(FILL_WHOLE_BUFFER));
    out.resize(static_cast<size_t>(count));
    return reader.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), static_cast<size_t>(len_bytes)));
  }
  uint64_t have = 0;
  // first_step counts elements: 65536 bytes of uint8_t, or 2730 entries of a 24-byte
  // BlockLocation2. It is at least 1 for very large T.
  const uint64_t first_step = std::max<uint64_t>(1, GROWTH_START_BYTES / sizeof(T));
  while (have < count) {
    // Each step is at least what has already arrived. Example: 200000 bytes are read in steps of
    // 65536, 65536 and 68928.
    const uint64_t step = std::min(count - have, std::max(have, first_step));
    out.resize(static_cast<size_t>(have + step));
    // A failed read leaves `out` resized past the bytes actually read.
    VEK_TRY(reader.read_exact(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data() + have), static_cast<size_t>(step * sizeof(T)))));
    have += step;
  }
  return {};
}

template IoStatus read_exact_growing(ArchiveReader&, uint64_t, std::vector<uint8_t>&);
template IoStatus read_exact_growing(ArchiveReader&, uint64_t, BlockBytes&);
template IoStatus read_exact_growing(ArchiveReader&, uint64_t, std::vector<BlockLocation2>&);

}  // namespace vek
