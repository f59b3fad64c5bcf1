// Fused evaluation of element-wise expressions.
//
// Reading an element-wise node whose inputs are element-wise nodes too
// (`a * 2.0 + b`) does not evaluate each input over the whole region into a
// buffer of its own. The expression is flattened instead: the leaves (plain
// views, scalars, decoded compact blocks, shape views and anything else
// that is not element-wise) are read over the region once, in the order the
// nodes would read them, and one walk covers the region chunk by chunk,
// running every node's kernel over the chunk, children before parents, into
// small buffers that stay in the first-level cache. Every element gets the
// same kernels applied to the same values as a node-by-node evaluation, so
// the results are the same bits.
//
// Nodes take part through ArrayStorage::as_elementwise, which describes
// them: their input handles and a type-erased chunk function (one indirect
// call per chunk and node, never per element). A node whose kernel can fail
// (integer division panics) is evaluated on its own, node by node, so that
// which error a read reports never depends on how the walk was cut.
//
// The walk: dims broadcast in every operand are computed once, the rest are
// merged and ordered by NdIterUnordered, each innermost run is cut into
// chunks, inputs repeated along the run are held in a register (beside one
// packed input) or staged into a packed row, and every node's chunk
// function runs once per chunk with its input rows set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/buf.hpp"

namespace vek {

class ArrayStorageAny;
class ReadContext;

// Inputs of one element-wise node, at most.
inline constexpr size_t FUSED_MAX_INPUTS = 3;
// Leaves of one fused evaluation, at most; an input that would take more
// is evaluated by its own read instead.
inline constexpr size_t FUSED_MAX_LEAVES = 7;
// Nodes of one fused evaluation, at most.
inline constexpr size_t FUSED_MAX_STEPS = 8;
// Elements per chunk of a lone node; bounds every staging buffer (128 KiB
// for 16-byte elements).
inline constexpr uint64_t ELEMENTWISE_CHUNK_LEN = 8192;
// Bytes of the widest buffer of intermediate results: a few such buffers
// stay in the first-level cache, and each chunk is long enough that the
// calls per chunk cost little beside the work.
inline constexpr uint64_t FUSED_CHUNK_BYTES = 16 * 1024;

// Elements per chunk when intermediate results are buffered, the widest
// buffered element being `widest_itemsize` bytes.
constexpr uint64_t fused_chunk_len(uint64_t widest_itemsize) {
  const uint64_t len = FUSED_CHUNK_BYTES / (widest_itemsize == 0 ? 1 : widest_itemsize);
  return len < 1 ? 1 : len > ELEMENTWISE_CHUNK_LEN ? ELEMENTWISE_CHUNK_LEN : len;
}

// The two contiguity flags of one inner-loop call.
struct InnerLoopFlags {
  bool inputs_contiguous;  // every input contiguous along the row, or staged
  bool output_contiguous;
  friend bool operator==(const InnerLoopFlags&, const InnerLoopFlags&) = default;
};

// One input of a chunk: element i lies at ptr + i × stride.
struct ChunkInput {
  const uint8_t* ptr;
  int64_t stride;
};

// One call of a node's chunk function: `count` elements from the inputs
// into dst (element i at dst + i × dst_stride).
struct ChunkCall {
  std::array<ChunkInput, FUSED_MAX_INPUTS> inputs;
  uint8_t* dst;
  int64_t dst_stride;
  uint64_t count;
  // Every input's stride is its element size.
  bool inputs_contiguous;
  // dst_stride is the output's element size.
  bool output_contiguous;
  // Only for nodes of two inputs, with the output contiguous: input k
  // (bit k) repeats one element (stride 0) and the other input is
  // contiguous. The chunk function then keeps that element in a register.
  uint8_t constant_mask;
};

using ChunkFn = void (*)(const void* node, const ChunkCall& call);

// How an element-wise node is evaluated chunk by chunk.
struct ElementwiseDesc {
  const void* node;  // passed back to fn
  ChunkFn fn;
  uint8_t ninputs;
  // The handles the node reads, in the order of its chunk inputs; each one's
  // dtype is the element type the chunk function reads.
  std::array<const ArrayStorageAny*, FUSED_MAX_INPUTS> inputs;
  const Dtype* output_dtype;
  // The kernel can fail for some inputs (then the node is never fused).
  bool may_fail;
};

// Reads `root` (an element-wise node, described by `desc`) over `region`
// into `out` (or a new pool buffer), following the read contract of
// ArrayStorage::read_data: the caller has checked `out` against the node's
// shape. With `fuse_inputs`, its element-wise inputs are fused into the
// evaluation; without, every input is read on its own (a node whose kernel
// can fail). Errors are those of the leaves' reads, in the order the nodes
// read them.
Result<StridedBuf> read_fused(const ElementwiseDesc& root, std::span<const Range> region, ReadContext& ctx,
                              StridedBuf* out, bool fuse_inputs = true);

}  // namespace vek
