// The block codec: every block is filtered (byte or bit shuffle, in list
// order) and then compressed into exactly one zstd frame; decoding runs zstd
// and then the inverse filters in reverse order.
//
// The filter layouts and their order are part of every stored block. The
// compressed bytes inside a frame are whatever zstd produces at the level;
// frames carry their content size, no checksum and no dictionary id.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "vek/codec/encoder_params.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/util/aligned_vec/aligned_vec.hpp"
#include "vek/util/buf_pool.hpp"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace vek {

// What a reader needs to decode frames: the element dtype (its item size
// drives the inverse filters) and the filters in the order they were applied
// when encoding. The compression level is not needed to decode.
struct DecoderCodecConfig {
  Dtype dtype;
  FilterList filters;
  friend bool operator==(const DecoderCodecConfig&, const DecoderCodecConfig&) = default;
};

// Encodes the blocks of one compaction run, one after another. Not shared
// between threads. A failed encode leaves the encoder usable.
class Encoder {
 public:
  // A compression context at the params' level with an empty dictionary.
  // Fails with CodecError "Failed to create Zstd compressor: {}" when zstd
  // refuses the configuration; a context zstd cannot allocate is
  // std::bad_alloc.
  static Result<Encoder> make(const EncoderParams& params, Dtype dtype);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // The destination size encode() needs for a block of `len` bytes.
  static uint64_t encode_bound(uint64_t len);

  // Filters `src` (a whole number of items) and compresses it into one frame
  // at the start of `dst`; returns the frame length. Size `dst` with
  // encode_bound(src.size()). Errors: InvalidArgument "Data length is not a
  // multiple of item size" (before anything runs), CodecError "Failed to
  // compress data with Zstd: {}".
  Result<uint64_t> encode(std::span<const uint8_t> src, std::span<uint8_t> dst);

  const Dtype& dtype() const { return dtype_; }
  const FilterList& filters() const { return filters_; }

 private:
  struct CCtxFree {
    void operator()(ZSTD_CCtx* cctx) const noexcept;
  };

  Encoder(ZSTD_CCtx* cctx, Dtype dtype, const FilterList& filters);

  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx_;
  Dtype dtype_;
  // Ping-pong scratch of the filter chain; grows to the largest block seen.
  AlignedVec a_;
  AlignedVec b_;
  // Temporaries of the bit-shuffle filter. Behind a pointer because a pool
  // never moves while its buffers are on loan, and an Encoder is movable.
  std::unique_ptr<BufferPool> pool_;
  FilterList filters_;
};

// A short-lived view that decodes one block with a reader's zstd context and
// buffer pool. Borrows everything; decode() may be called any number of times.
class Decoder {
 public:
  Decoder(ZSTD_DCtx* dctx, BufferPool& pool, const Dtype& dtype, std::span<const Filter> filters)
      : dctx_(dctx), pool_(&pool), dtype_(&dtype), filters_(filters) {}

  // Decompresses the frame `src` and unfilters it into `dst`, whose length is
  // the block's byte size (a whole number of items; anything else is a broken
  // invariant). Returns the decompressed byte count, which always equals
  // dst.size(): a frame that decodes to any other size is a CodecError
  // "Failed to decompress data with Zstd: {}", like every zstd failure.
  // Takes at most one block-sized buffer from the pool (when there are
  // filters), plus the bit-shuffle filter's temporary.
  Result<uint64_t> decode(std::span<const uint8_t> src, std::span<uint8_t> dst);

 private:
  ZSTD_DCtx* dctx_;
  BufferPool* pool_;
  const Dtype* dtype_;
  std::span<const Filter> filters_;
};

}  // namespace vek
