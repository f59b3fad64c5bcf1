#include "vek/storage/read_context.hpp"

#include <zstd.h>

#include "vek/error.hpp"

namespace vek {

ReadContext::ReadContext() = default;

ZSTD_DCtx* ReadContext::create_dctx() {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) [[unlikely]]
    panic("ZSTD_createDCtx failed to allocate a decompression context");
  // An empty dictionary: frames are decoded in plain no-dictionary mode.
  const size_t r = ZSTD_DCtx_loadDictionary(dctx, nullptr, 0);
  if (ZSTD_isError(r)) [[unlikely]] {
    ZSTD_freeDCtx(dctx);
    panicf("ZSTD_DCtx_loadDictionary failed: {}", ZSTD_getErrorName(r));
  }
  dctx_ = dctx;
  return dctx;
}

ReadContext::~ReadContext() { ZSTD_freeDCtx(dctx_); }  // null when never made

}  // namespace vek
