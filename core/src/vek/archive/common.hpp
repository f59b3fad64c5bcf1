// The framing every archive shares: the signature "vek1" and the
// FileMetadata message, then length-delimited messages and sections whose
// places are offsets from the archive start (the stream position of the
// signature). Because nothing is absolute, archives can follow one another
// in one file and can be read from any offset of a larger stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vek/archive/io.hpp"
#include "vek/archive/schema/messages.hpp"
#include "vek/error.hpp"
#include "vek/storage/block.hpp"

namespace vek {

inline constexpr std::array<uint8_t, 4> ARCHIVE_SIGNATURE = {'v', 'e', 'k', '1'};

// Writes one archive at the current position of a buffered writer, which it
// borrows for the archive's lifetime.
class ArchiveWriter {
 public:
  // Records the archive start (the writer's position, buffered bytes written
  // out first), then writes the signature and the FileMetadata {type,
  // LIB_VERSION_SEMVER}. Failures of the stream come back unchanged; bytes
  // already written stay.
  static IoResult<ArchiveWriter> start(BufWriter& writer, v1::ArchiveType type);

  BufWriter& writer() { return *writer_; }
  // The archive start: every position in the archive is stored relative to it.
  uint64_t start_pos() const { return start_; }

  // Encodes the message length-delimited into the scratch buffer and
  // writes it.
  template <typename Msg>
  IoStatus write_message(const Msg& msg) {
    buf_.clear();
    v1::encode_length_delimited(msg, buf_);
    IoStatus ok = writer_->write_all(buf_);
    buf_.clear();
    return ok;
  }

 private:
  ArchiveWriter(BufWriter& writer, uint64_t start) : writer_(&writer), start_(start) {}

  std::vector<uint8_t> buf_;
  BufWriter* writer_;
  uint64_t start_;
};

// Reads one archive from a buffered reader, never past the archive length.
// Positions are archive positions: 0 is where the reader stood when the
// archive was opened.
class ArchiveReader {
 public:
  // The archive length is `len`, or unbounded (2^64 - 1) without one. Checks
  // the length (InvalidArchive "vek file too short: length={}" below 4, before
  // reading anything) and the signature (Io "failed to fill whole buffer" for
  // a stream that ends in it; InvalidArchive "invalid vek file: invalid header
  // magic {}" for other bytes). Leaves the reader at archive position 4.
  static Result<ArchiveReader> open(BufReader& reader, std::optional<uint64_t> len);

  // The number of bytes the source holds from the archive start, when the
  // caller knows it (a file's size): sections are then checked against it
  // before anything is allocated for them.
  void set_source_len(uint64_t bytes) { source_len_ = bytes; }
  std::optional<uint64_t> source_len() const { return source_len_; }

  IoResult<v1::FileMetadata> read_file_meta() { return read_message<v1::FileMetadata>(); }
  IoResult<v1::ArrayHeader> read_array_header() { return read_message<v1::ArrayHeader>(); }
  IoResult<v1::BlockTableHeader> read_block_table_header() { return read_message<v1::BlockTableHeader>(); }

  // InvalidArchive "section is out of archive bounds" unless offset < 2^63
  // and offset + len <= the archive length (the sum taken without wrapping).
  Status check_section_bounds(uint64_t offset, uint64_t len) const;

  uint64_t archive_len() const { return archive_len_; }
  uint64_t position() const { return archive_len_ - remaining_; }
  // Moves to an archive position (at most the archive length) by a relative
  // seek; a move within the read-ahead bytes does not touch the source.
  IoStatus seek(uint64_t archive_pos);
  // Through the limit: reads past the archive length see the end of input.
  IoResult<size_t> read(std::span<uint8_t> dst);
  IoStatus read_exact(std::span<uint8_t> dst);

 private:
  ArchiveReader(BufReader& reader, uint64_t len) : reader_(&reader), archive_len_(len), remaining_(len) {}

  // The varint length, then exactly that many bytes, then the decode. The
  // buffer grows with the bytes that actually arrive, so a huge declared
  // length costs no more memory than the data read.
  template <typename Msg>
  IoResult<Msg> read_message();
  IoResult<uint64_t> read_length_prefix();

  std::vector<uint8_t> buf_;
  BufReader* reader_;
  uint64_t archive_len_;
  uint64_t remaining_;
  std::optional<uint64_t> source_len_;
};

// Reads exactly `len` bytes at the reader's position into `out` (replacing
// its contents), growing it with the bytes that actually arrive: a corrupt
// length never costs more memory than about twice the data read. With a
// known source length, a read that cannot be satisfied fails before any
// allocation. Errors: the stream's, or UnexpectedEof "failed to fill whole
// buffer".
template <typename T, typename Alloc>
IoStatus read_exact_growing(ArchiveReader& reader, uint64_t len_bytes, std::vector<T, Alloc>& out);

extern template IoStatus read_exact_growing(ArchiveReader&, uint64_t, std::vector<uint8_t>&);
extern template IoStatus read_exact_growing(ArchiveReader&, uint64_t, BlockBytes&);
extern template IoStatus read_exact_growing(ArchiveReader&, uint64_t, std::vector<BlockLocation2>&);

}  // namespace vek
