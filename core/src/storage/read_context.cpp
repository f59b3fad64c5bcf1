#include "storage/read_context.hpp"

#include <zstd.h>

#include "error.hpp"

namespace vek {

ReadContext::ReadContext() : dctx_(ZSTD_createDCtx()) {
  if (dctx_ == nullptr) [[unlikely]]
    panic("ZSTD_createDCtx failed to allocate a decompression context");
  // An empty dictionary: frames are decoded in plain no-dictionary mode.
  const size_t r = ZSTD_DCtx_loadDictionary(dctx_, nullptr, 0);
  if (ZSTD_isError(r)) [[unlikely]] {
    ZSTD_freeDCtx(dctx_);
    panicf("ZSTD_DCtx_loadDictionary failed: {}", ZSTD_getErrorName(r));
  }
}

ReadContext::~ReadContext() { ZSTD_freeDCtx(dctx_); }

}  // namespace vek
