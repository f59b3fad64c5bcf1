// Compaction: streams any storage tree into freshly encoded blocks.
//
// The source is read region by region through its ordinary read_data, each
// region a whole number of new blocks; every block is zero-padded where it
// sticks out of the array, filtered and compressed into one zstd frame, and
// handed with its row-major block index to a sink (a BlockTableBuilder). The
// in-memory sink gives compact(); an archive's block section writer gives
// archive writing. Frames therefore lie in production order; only the
// location table is in index order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "vek/codec/codec.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/any.hpp"
#include "vek/storage/block.hpp"
#include "vek/storage/compact.hpp"
#include "vek/storage/params.hpp"
#include "vek/storage/read_context.hpp"

namespace vek {

// Starts the sink of one run once the block grid is known: (number of
// blocks, block shape, codec configuration). The sink it returns must stay
// alive until the run ends; its errors end the run.
using CompactionStartFn =
    std::function<Result<BlockTableBuilder*>(uint64_t nblocks, std::span<const uint32_t> block_shape,
                                             DecoderCodecConfig codec)>;

// One compaction run over `source` into the sink made by `start`:
//  - completes `params` in place: unset settings from the source's ArraySpec
//    (override_from_storage), then tune for the source's shape and dtype;
//    afterwards the params hold exactly the settings the blocks were made
//    with (also when the run fails later);
//  - reads the source in regions of whole blocks, sized from the ratio of the
//    source's block shape to the new one and scaled into the read-size range of
//    the source's ArraySpec;
//  - writes every block of the grid exactly once, then calls the sink's
//    finalize. An array with a zero extent writes no block and never reads
//    the source.
// Errors: InvalidArgument "block shape {} has too many items for a block"
// for a tuned block of 2^32 items or more (before the start function is
// called), and those of tune, Encoder::make, the start function, the
// source's read_data, encode and the sink, unchanged; the first one ends
// the run.
Status compact_into_builder_dyn(const ArrayStorageAny& source, ArrayParams& params, ReadContext& ctx,
                                const CompactionStartFn& start);

// The in-memory sink of compact(): block size = the product of the block
// shape (more than 2^32 - 1 elements is a panic).
OwnedBlockTableBuilder builder_init(uint64_t nblocks, std::span<const uint32_t> block_shape,
                                    DecoderCodecConfig codec);

// Compacts `source` into new Compact storage of the source's shape, whose
// ArraySpec is built from the completed `params` (so it reports the block shape,
// block size, read-size range and encoder settings that were used). Always
// decodes and re-encodes, also a compact source.
Result<Compact> compact_with(const ArrayStorageAny& source, ArrayParams& params, ReadContext& ctx);

// compact() without its Python half: the source, optionally converted to
// `dtype`, compacted into a new handle over Compact storage. A dtype equal
// to the source's compacts the source itself.
//
// Conversion to another dtype is not available yet: any other dtype is
// refused with UnsupportedDtype "Unsupported cast from {} to {}" (the
// source's dtype, then the target) until the lazy cast node exists to wrap
// the source in.
Result<ArrayStorageAny> compact_storage(const ArrayStorageAny& source, const std::optional<Dtype>& dtype,
                                        ArrayParams& params, ReadContext& ctx);

}  // namespace vek
