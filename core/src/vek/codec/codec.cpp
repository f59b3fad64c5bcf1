/*
 * Turns blocks into single zstd frames and back, with a list of byte or bit shuffle filters run
 * before compression and undone after decompression. Encoder owns a zstd compression context and
 * two aligned buffers that the filter steps alternate between. Decoder decompresses into one of
 * its output and a pooled buffer, chosen so that the reversed filter chain ends in the output. Bit
 * shuffle takes its scratch from a BufferPool in either direction.
 */
#include "vek/codec/codec.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <zstd.h>

#include "vek/codec/filter/bit_shuffle.hpp"
#include "vek/codec/filter/byte_shuffle.hpp"

namespace vek {

namespace {

// The vectorised filters like their buffers aligned at least this far.
constexpr uint64_t SCRATCH_ALIGN = 128;
constexpr uint64_t BIT_SHUFFLE_TEMP_ALIGN = 16;

// Runs one filter in the direction given by encode, from src into dst; both callers pass a dst of
// src's size.
void apply_filter(Filter filter, bool encode, std::span<const uint8_t> src, std::span<uint8_t> dst,
                  size_t item_size, BufferPool& pool) {
  switch (filter) {
    case Filter::ByteShuffle:
      if (encode)
        byte_shuffle_encode(src, dst, item_size);
      else
        byte_shuffle_decode(src, dst, item_size);
      return;
    case Filter::BitShuffle: {
      const size_t temp_len = bit_shuffle_scratch_size(src.size(), item_size);
      PoolBuf temp;
      std::span<uint8_t> scratch;
      // Scratch is requested only when bit shuffle asks for some; otherwise an empty span is
      // passed.
      if (temp_len > 0) {
        temp = pool.get(temp_len, BIT_SHUFFLE_TEMP_ALIGN);
        scratch = temp.bytes().first(temp_len);
      }
      if (encode)
        bit_shuffle_encode(src, dst, item_size, scratch);
      else
        bit_shuffle_decode(src, dst, item_size, scratch);
      return;
    }
  }
  // This is reached only for a Filter value outside the enumerators handled above.
  panicf("invalid filter value {}", static_cast<unsigned>(filter));
}

}  // namespace

void Encoder::CCtxFree::operator()(ZSTD_CCtx* cctx) const noexcept { ZSTD_freeCCtx(cctx); }

// a_ and b_ are aligned to the larger of the item alignment and 128 bytes.
Encoder::Encoder(ZSTD_CCtx* cctx, Dtype dtype, const FilterList& filters)
    : cctx_(cctx),
      dtype_(std::move(dtype)),
      a_(std::max<uint64_t>(dtype_.alignment().value(), SCRATCH_ALIGN)),
      b_(std::max<uint64_t>(dtype_.alignment().value(), SCRATCH_ALIGN)),
      pool_(std::make_unique<BufferPool>()),
      filters_(filters) {}

Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::make(const EncoderParams& params, Dtype dtype) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  // An allocation failure surfaces as bad_alloc, not as an error Result.
  if (!cctx) [[unlikely]]
    throw std::bad_alloc();
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, params.level());
  // Blocks are independent frames: no dictionary, ever.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0);
  if (ZSTD_isError(rc)) [[unlikely]]
    return fail(ErrorKind::CodecError, "Failed to create Zstd compressor: {}", ZSTD_getErrorName(rc));
  // The raw context passes to cctx_, which frees it through CCtxFree.
  return Encoder(cctx.release(), std::move(dtype), params.filters());
}

// This is zstd's worst-case frame size for len input bytes.
uint64_t Encoder::encode_bound(uint64_t len) { return ZSTD_compressBound(len); }

Result<uint64_t> Encoder::encode(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  const uint64_t s = dtype_.itemsize();
  const uint64_t n = src.size();
  // An item size of 0 admits only an empty block; otherwise the length must be whole items, so 10
  // bytes of 4-byte items fails.
  if (s == 0 ? n != 0 : n % s != 0) [[unlikely]]
    return fail(ErrorKind::InvalidArgument, "Data length is not a multiple of item size");

  // An empty block (the only one an item size of 0 admits) needs no filter.
  std::span<const uint8_t> input = src;
  if (n > 0 && !filters_.empty()) {
    AlignedVec* out = &a_;
    AlignedVec* other = &b_;
    // Each filter reads the previous output and writes into the other buffer, so two buffers serve
    // any number of filters; with [A, B], A writes a_ and B writes b_.
    for (size_t i = 0; i < filters_.size(); ++i) {
      out->resize_uninit(n);
      apply_filter(filters_[i], /*encode=*/true, input, out->bytes(), s, *pool_);
      input = out->bytes();
      std::swap(out, other);
    }
  }

  // The last filter's output, or src when no filter ran, is compressed into dst as one frame.
  const size_t written = ZSTD_compress2(cctx_.get(), dst.data(), dst.size(), input.data(), input.size());
  if (ZSTD_isError(written)) [[unlikely]]
    return fail(ErrorKind::CodecError, "Failed to compress data with Zstd: {}", ZSTD_getErrorName(written));
  return written;
}

Result<uint64_t> Decoder::decode(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  const uint64_t m = dst.size();
  // An empty output skips both the filters and the scratch buffer.
  const size_t k = m > 0 ? filters_.size() : 0;
  const size_t s = dtype_->itemsize();

  // The filter steps alternate between dst and P; starting zstd in the one
  // the parity of k picks makes the last step land in dst without a copy.
  PoolBuf p_buf;
  std::span<uint8_t> p;
  if (k > 0) {
    p_buf = pool_->get(m, SCRATCH_ALIGN);
    p = p_buf.bytes().first(m);
  }
  // With k = 1, zstd writes p and the single filter writes p into dst. With k = 2, zstd writes
  // dst, and the filters go from dst to p and then from p to dst.
  std::span<uint8_t> current = k % 2 == 0 ? dst : p;
  std::span<uint8_t> other = k % 2 == 0 ? p : dst;

  const size_t got = ZSTD_decompressDCtx(dctx_, current.data(), m, src.data(), src.size());
  if (ZSTD_isError(got)) [[unlikely]]
    return fail(ErrorKind::CodecError, "Failed to decompress data with Zstd: {}", ZSTD_getErrorName(got));
  // Bytes past a short frame's content would be stale buffer contents
  // passed off as data.
  if (got != m) [[unlikely]]
    return fail(ErrorKind::CodecError, "Failed to decompress data with Zstd: frame holds {} bytes, expected {}",
                got, m);

  // Filters are undone from last to first, the reverse of encode's order.
  for (size_t i = k; i-- > 0;) {
    apply_filter(filters_[i], /*encode=*/false, current, other, s, *pool_);
    std::swap(current, other);
  }
  return got;
}

}  // namespace vek
