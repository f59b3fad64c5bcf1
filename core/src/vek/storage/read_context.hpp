// Per-reader scratch state, lent to every read_data of a tree: the pool that
// serves scratch and result buffers, the zstd decompression context of
// block-compressed leaves, and the results held for the current read. Made once and reused, so that reads in steady
// state allocate nothing.
#pragma once

#include "vek/storage/held_results.hpp"
#include "vek/util/buf_pool.hpp"

// zstd's own declaration, repeated so that this header stays free of zstd.h.
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace vek {

// Used by one reader on one thread at a time. Neither copied nor moved:
// pooled buffers point at the pool inside it, so it is handed around by
// reference (or owned through a unique_ptr). Every buffer taken from its pool
// must be released before it is destroyed.
class ReadContext {
 public:
  // An empty pool. The decompression context (no dictionary) is made on
  // the first dctx(): creating one costs about as much as reading a few
  // KiB, and most contexts (those of lazy chains over plain data) never
  // decode a block.
  ReadContext();
  ~ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  BufferPool& pool() { return pool_; }
  // Panics only when zstd cannot allocate its context.
  ZSTD_DCtx* dctx() { return dctx_ ? dctx_ : create_dctx(); }
  HeldResults& held() { return held_; }

 private:
  ZSTD_DCtx* create_dctx();

  BufferPool pool_;
  ZSTD_DCtx* dctx_ = nullptr;
  // After the pool: its buffers go back before the pool is destroyed.
  HeldResults held_;
};

}  // namespace vek
