// Array archives: one array per archive, after the framing:
//
//   signature, FileMetadata (archive_type ArrayV1)
//   ArrayHeader        shape and block shape (u64 per dim)
//   block-table section (archive/block.hpp)
//
// with n = product of ceil(shape / block) blocks of product(block) items
// each, edge blocks padded, numbered row-major over the block grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vek/archive/io.hpp"
#include "vek/error.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/compact.hpp"
#include "vek/storage/params.hpp"
#include "vek/storage/read_context.hpp"

namespace vek {

// Writes `array` as one archive at the writer's position and leaves the
// writer at the archive's end, flushed. A compact source is copied frame by
// frame without decoding (params and ctx unused); any other source is
// compacted while it is read, with `params` and `ctx`, so neither its data
// nor its frames are ever held whole. A failure leaves a partial archive.
Status write_to_with(const ArrayStorageAny& array, BufWriter& writer, ArrayParams params, ReadContext& ctx);

// Reads the archive at `offset` of the file at `path`, `len` bytes long, by
// copy. Sections reaching past the file's end fail before anything is
// allocated for them.
Result<Compact> read_from_file_section(const std::string& path, uint64_t offset, uint64_t len,
                                       const ArrayParams& params, bool strict);

// The same over a read-only map of the whole file: the data and location
// table are views of the map, which the result keeps alive. Views are taken
// only inside the map, whatever `len` says.
Result<CompactMmap> read_from_file_mmap(const std::string& path, uint64_t offset, uint64_t len,
                                        const ArrayParams& params, bool strict);

// Reads the archive at the reader's position by copy, never more than `len`
// bytes when given. Leaves the reader after the last section it read.
Result<Compact> read_from(BufReader& reader, std::optional<uint64_t> len, const ArrayParams& params, bool strict);

}  // namespace vek
