/*
 * Writes one array as an archive and reads it back. Writing starts the archive framing, then takes
 * one of two paths. For a compact source it writes the header and copies the existing block
 * frames. For any other source it compacts while reading, and the builder callback writes the
 * header only once the block shape is known, then starts the block writer that receives the
 * frames. The three readers each open an ArchiveReader in their own way and share
 * read_array_archive. That function checks the file type and header, checks that the block table
 * agrees with the shape, and builds storage whose parameters keep the stored block shape.
 */
#include "vek/archive/array.hpp"

#include <optional>

#include "vek/archive/block.hpp"
#include "vek/archive/common.hpp"
#include "vek/array/compaction.hpp"

namespace vek {

namespace {

std::unexpected<Error> io(const IoError& e) { return std::unexpected(io_error(e)); }

std::unexpected<Error> too_many_block_items(std::span<const uint32_t> block_shape, ErrorKind kind) {
  return fail(kind, "block shape {} has too many items for a block", block_shape);
}

// The product of the block dimensions is kept in 32 bits, and an empty span gives 1. An overflow
// fails with the caller's error kind: 65536 × 65536 = 2^32 already fails.
Result<uint32_t> block_item_count(std::span<const uint32_t> block_shape, ErrorKind kind) {
  uint32_t n = 1;
  for (uint32_t b : block_shape)
    if (__builtin_mul_overflow(n, b, &n)) return too_many_block_items(block_shape, kind);
  return n;
}

IoStatus write_array_header(ArchiveWriter& archive, std::span<const uint64_t> shape,
                            std::span<const uint32_t> block_shape) {
  v1::ArrayHeader header;
  header.shape.assign(shape.begin(), shape.end());
  header.block_shape.assign(block_shape.begin(), block_shape.end());
  // The shape and block shape go into a single message, written at the archive writer's current
  // position.
  return archive.write_message(header);
}

}  // namespace

Status write_to_with(const ArrayStorageAny& array, BufWriter& writer, ArrayParams params, ReadContext& ctx) {
  IoResult<ArchiveWriter> started = ArchiveWriter::start(writer, v1::ArchiveType::ArrayV1);
  if (!started) return io(started.error());
  ArchiveWriter& archive = *started;
  const std::span<const uint64_t> shape = array.shape();

  // A compact source already has a block shape and encoded frames, so its header and block-table
  // section are written directly, in the order the file layout lists them.
  if (const CompactBorrowed* compact = array.as_compact()) {
    if (IoStatus ok = write_array_header(archive, shape, compact->block_shape()); !ok) return io(ok.error());
    VEK_TRY(write_content(compact->table(), archive));
  } else {
    // Held in an optional because the block writer can only start inside the callback, once
    // nblocks and the codec are known. Declaring it outside the callback keeps the returned
    // builder pointer valid after the callback returns.
    std::optional<BlockArchiveWriter> blocks;
    VEK_TRY(compact_into_builder_dyn(
        array, params, ctx,
        [&](uint64_t nblocks, std::span<const uint32_t> block_shape,
            DecoderCodecConfig codec) -> Result<BlockTableBuilder*> {
          // The block size is checked first, so a block shape whose item count overflows fails
          // before the array header is written.
          VEK_ASSIGN(const uint32_t block_size, block_item_count(block_shape, ErrorKind::InvalidArgument));
          if (IoStatus ok = write_array_header(archive, shape, block_shape); !ok) return io(ok.error());
          VEK_ASSIGN(BlockArchiveWriter started_blocks,
                     BlockArchiveWriter::start(archive, nblocks, block_size, codec));
          blocks.emplace(std::move(started_blocks));
          return &*blocks;
        }));
  }
  // Only the flush at the end pushes the buffered bytes out. Any earlier failure returns without
  // it.
  if (IoStatus ok = writer.flush(); !ok) return io(ok.error());
  return {};
}

namespace {

// The common sequence of every reader, over a reader opened at the archive
// start; `read_table(reader)` reads the block-table section, by copy or by
// map.
template <typename Blocks, typename ReadTable>
Result<ArrayBlockTableStorageBase<Blocks>> read_array_archive(ArchiveReader& reader, const ArrayParams& params,
                                                              ReadTable&& read_table) {
  IoResult<v1::FileMetadata> meta = reader.read_file_meta();
  if (!meta) return io(meta.error());
  // The type is checked before the array header is read, so an archive of another type fails with
  // the type name it actually holds.
  if (meta->archive_type != static_cast<int32_t>(v1::ArchiveType::ArrayV1)) {
    const char* name = v1::archive_type_name(meta->archive_type);
    const std::string actual =
        name ? fmt::format("Ok({})", name) : fmt::format("Err(UnknownEnumValue({}))", meta->archive_type);
    return fail(ErrorKind::InvalidArchive, "unexpected vek file type: expected ArrayV1, actual {}", actual);
  }

  IoResult<v1::ArrayHeader> header = reader.read_array_header();
  if (!header) return io(header.error());
  const size_t ndim = header->shape.size();
  VEK_TRY(check_ndim(ndim));
  if (header->block_shape.size() != ndim)
    return fail(ErrorKind::InvalidArchive, "array block_shape has different ndim {} than shape {}",
                header->block_shape.size(), ndim);
  const DimDyn shape = DimDyn::from(header->shape);
  BlockShape block_shape;
  for (uint64_t b : header->block_shape) block_shape.push_back(static_cast<uint32_t>(b));
  // Each block dimension must lie between 1 and max(shape, 1). For example, shape 10 allows block
  // sizes 1 to 10, and a zero-length dimension allows only 1.
  for (size_t d = 0; d < ndim; ++d)
    if (block_shape[d] == 0 || block_shape[d] > std::max<uint64_t>(shape[d], 1))
      return fail(ErrorKind::InvalidArchive, "invalid block shape {} for array shape {}", block_shape, shape);

  // Grid extents by ceiling division; the padded item count checked.
  uint64_t padded = 1;
  uint64_t nblocks = 1;
  for (size_t d = 0; d < ndim; ++d) {
    // Ceiling division with checked products. For example, shape {10, 7} with block {4, 7} gives
    // grid {3, 1}, padded = 12 × 7 = 84 and nblocks = 3. A shape of 0 with block 1 gives 0 for
    // both.
    const uint64_t grid = shape[d] / block_shape[d] + (shape[d] % block_shape[d] != 0);
    uint64_t extent;
    if (__builtin_mul_overflow(grid, uint64_t{block_shape[d]}, &extent) ||
        __builtin_mul_overflow(padded, extent, &padded))
      return fail(ErrorKind::InvalidArchive, "array shape {} with block shape {} has too many items", shape,
                  block_shape);
    // Cannot overflow once the padded count fits: grid <= extent.
    nblocks *= grid;
  }
  // The same 32-bit block product as on the write side, but failures here are reported as an
  // invalid archive.
  VEK_ASSIGN(const uint32_t block_size, block_item_count(block_shape, ErrorKind::InvalidArchive));

  // The block-table section is read only after the header is checked. Its own size must then match
  // the three values derived from the shape.
  VEK_ASSIGN(BlockTable<Blocks> table, read_table(reader));
  if (table.block_size() != block_size)
    return fail(ErrorKind::InvalidArchive,
                "array blocks have block size {} that does not match expected {} from block shape {}",
                table.block_size(), block_size, block_shape);
  if (table.nitems() != padded)
    return fail(ErrorKind::InvalidArchive, "array blocks nitems {} does not match shape product {}", table.nitems(),
                padded);
  if (table.nblocks() != nblocks)
    return fail(ErrorKind::InvalidArchive, "array blocks nblocks {} does not match expected {} from shape and block_shape",
                table.nblocks(), nblocks);

  // The stored layout wins over a requested one; the caller's other
  // settings apply to the result's spec.
  ArrayParams read_params = params;
  // The stored block shape is written into a copy of the caller's params, so the caller's object
  // is left unchanged.
  VEK_TRY(read_params.block_shape(block_shape));
  VEK_ASSIGN(ArraySpecOwned spec, read_params.into_spec(shape, table.dtype(), SPEC_KIND_BLOCK_COMPRESSED));
  // The check compares the spec's block shape with the stored one.
  if (!(spec.dynamic.block_shape == block_shape)) {
    // Dims left free by the caller's block_shape_fixed_dims would be tuned
    // away from the stored layout: pin them all instead.
    ArrayVec<bool, NDIM_MAX> all;
    for (size_t d = 0; d < ndim; ++d) all.push_back(true);
    VEK_TRY(read_params.block_shape_fixed_dims(all));
  }
  // The table, shape and pinned params together make the storage, moving the table in.
  return ArrayBlockTableStorageBase<Blocks>::make(std::move(table), shape, read_params);
}

}  // namespace

Result<Compact> read_from_file_section(const std::string& path, uint64_t offset, uint64_t len,
                                       const ArrayParams& params, bool strict) {
  IoResult<File> file = File::open_read(path);
  if (!file) return io(file.error());
  // The file size is taken before the seek. It gives the bytes from offset to the end of the file,
  // or 0 when offset lies past the end, which sets the source length.
  const IoResult<uint64_t> size = file->size();
  if (!size) return io(size.error());
  // The file is positioned at the archive start before it is wrapped, so the reader's section
  // offsets count from offset.
  if (IoResult<uint64_t> at = file->seek(SeekFrom::from_start(offset)); !at) return io(at.error());
  BufReader buffered(*file);
  VEK_ASSIGN(ArchiveReader reader, ArchiveReader::open(buffered, len));
  reader.set_source_len(*size > offset ? *size - offset : 0);
  return read_array_archive<OwnedBlocks>(reader, params, [&](ArchiveReader& r) { return read_content(r, strict); });
}

Result<CompactMmap> read_from_file_mmap(const std::string& path, uint64_t offset, uint64_t len,
                                        const ArrayParams& params, bool strict) {
  IoResult<File> file = File::open_read(path);
  if (!file) return io(file.error());
  // The whole file is mapped once, independent of offset and len. The section views are later
  // taken relative to offset inside this map.
  IoResult<std::shared_ptr<const MemoryMap>> map = MemoryMap::map(*file);
  if (!map) return io(map.error());
  if (IoResult<uint64_t> at = file->seek(SeekFrom::from_start(offset)); !at) return io(at.error());
  BufReader buffered(*file);
  VEK_ASSIGN(ArchiveReader reader, ArchiveReader::open(buffered, len));
  // The source length comes from the mapped size, with 0 when offset lies past the end, as in the
  // copy path.
  const uint64_t size = (*map)->bytes().size();
  reader.set_source_len(size > offset ? size - offset : 0);
  // The source holds a shared reference to the map plus the archive's base offset. The views made
  // from it keep the map alive.
  const MmapSource source{std::move(*map), offset};
  return read_array_archive<MmapBlocks>(reader, params,
                                        [&](ArchiveReader& r) { return read_content(r, source, strict); });
}

Result<Compact> read_from(BufReader& reader, std::optional<uint64_t> len, const ArrayParams& params, bool strict) {
  VEK_ASSIGN(ArchiveReader archive, ArchiveReader::open(reader, len));
  // No source length is set here, so only len limits what is read.
  return read_array_archive<OwnedBlocks>(archive, params, [&](ArchiveReader& r) { return read_content(r, strict); });
}

}  // namespace vek
