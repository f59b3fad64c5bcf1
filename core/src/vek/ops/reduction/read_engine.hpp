// The reduction read engine: the one read routine behind every reduction
// node. It knows bytes, strides, element and state sizes, never element
// values; a node hands it three borrowed callables of its kernel, and typed
// fold code is entered once per innermost run through the fold entry that
// the tile callable passes on (see ops/reduction/fold.hpp).
//
// A read of an output region:
//   1. checks the region and `out`, makes the destination;
//   2. places one state cell per output element: in the destination itself
//      when a state is an output element's size and the destination is
//      aligned for it, else in a pooled buffer, row-major;
//   3. reads the input in inner tiles (one input read_data each), cells of
//      one outer tile (a block of cells with the whole reduced dims) before
//      the next, and hands each tile to the tile callable, which walks it
//      with the cells and the reduced-position counter (reduce_tile_impl);
//   4. finalises the cells into the destination (finalize_states), or fills
//      it with the empty value when nothing is reduced (R = 0).
//
// Cells are never initialised by the engine: the walk visits every dim in
// increasing order and the first tile of a cell holds reduced position 0,
// so the first run reaching a cell has counter 0 and writes it without
// reading it. Every buffer comes from the read context's pool and goes back
// on every path, a panicking kernel included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vek/dimension.hpp"
#include "vek/dtype.hpp"
#include "vek/error.hpp"
#include "vek/storage/buf.hpp"
#include "vek/storage/core_trait.hpp"
#include "vek/util/fn_ref.hpp"

namespace vek {

class ReadContext;

// One inner tile and the cells it folds into.
struct ReduceTileArgs {
  std::span<const uint64_t> tile_shape;   // one extent per input dim
  const StridedBuf* input;                // the tile as the input's read_data returned it
  uint8_t* states;                        // the cell of the tile's first element
  uint64_t states_bytes;                  // bytes of the state buffer from `states` on
  std::span<const int64_t> state_strides;  // per input dim; 0 on reduced dims
  std::span<const uint64_t> counter_strides;  // per input dim; 0 on kept dims
  uint64_t counter_base;                  // counter of the tile's first element
};

// One innermost run of a tile walk.
struct FoldInnerLoopArgs {
  const uint8_t* input;
  size_t input_bytes;
  uint8_t* state;
  size_t state_bytes;
  size_t len;                // at least 1
  ptrdiff_t input_stride;    // bytes
  ptrdiff_t state_stride;    // bytes; 0 when the run folds into one cell
  ptrdiff_t counter_stride;  // 0 when the run lies along kept dims
  uint64_t counter;          // counter of the run's first element
};

// The same for every run of a tile.
struct FoldInnerLoopFlags {
  bool one_cell;    // state stride 0
  bool contiguous;  // unit input stride, and unit state stride unless one_cell
};

// One 1-D run of cells to finalise.
struct Finalize1DArgs {
  const uint8_t* states;
  ptrdiff_t state_stride;
  uint8_t* out;
  ptrdiff_t out_stride;
  size_t len;
  uint64_t reduced_count;  // R
};

// The typed entry of one (element type, fold): called once per run.
using FoldFn = void (*)(const FoldInnerLoopArgs&, FoldInnerLoopFlags);

using TileFn = FnRef<void(const ReduceTileArgs&)>;
using FinalizeFn = FnRef<void(const Finalize1DArgs&)>;
// (output pointer, element count, output byte stride)
using EmptyFillFn = FnRef<void(uint8_t*, size_t, ptrdiff_t)>;

// What a reduction node hands the read engine, the same for every read of
// the node (the callables borrowed for the read).
struct ReductionRead {
  const ArrayStorage& input;
  std::span<const uint64_t> out_shape;
  const TypeDyn& out_type;
  uint64_t state_size;
  uint16_t state_align;
  std::span<const bool> reduced;  // one entry per input dim
  bool finalize;                  // cells need finalize to become output values
  TileFn tile;
  FinalizeFn fin;
  EmptyFillFn empty_fill;
  std::span<const uint8_t> layout_order;  // for a destination the read allocates; slowest dim first
  const ArrayStorage& node;               // the reduction node: its held results are kept under it
};

// A read of `region` of a reduction node into `out` (or a destination it
// allocates). Inside a planned read the node's region is computed once and
// requests are served from it (HeldResults::serve).
// Errors, before anything is read: the region's rank and ranges, then
// check_out_buf; then InvalidShapeOperation when the region's cells do not
// fit in 64-bit byte counts; then any error of an input read, unchanged.
Result<StridedBuf> read_data_impl(const ReductionRead& read, std::span<const Range> region, ReadContext& ctx,
                                  StridedBuf* out);

// The input region a reduction reads for an output `region`: the kept
// dims' ranges in order, the reduced dims whole.
Region reduction_input_region(std::span<const uint64_t> in_shape, std::span<const bool> reduced,
                              std::span<const Range> region);

// Folds one tile: walks it with the cells (state strides) and the counter
// (counter strides), dims of extent 1 dropped, the rest ordered by the input
// strides then the state strides and merged where all three chain, and
// calls `fold` once per innermost run. The flags are those of the walk's
// innermost dim.
void reduce_tile_impl(const ReduceTileArgs& args, uint16_t elem_size, uint16_t elem_align, uint16_t state_size,
                      uint16_t state_align, FoldFn fold);

// The geometry finalize_states works on.
struct FinalizeStatesArgs {
  std::span<const uint64_t> extents;         // the output region's extents
  std::span<const int64_t> state_strides;    // per output dim
  std::span<const int64_t> output_strides;   // per output dim
  const uint8_t* states;
  uint8_t* output;
  uint64_t reduced_count;
};

// After the last tile: R = 0 fills the region through `empty_fill`; cells
// that are the output values already (flag clear, cells in the destination)
// need nothing; otherwise `fin` runs over every (cell, output) run.
void finalize_states(const FinalizeStatesArgs& args, uint16_t state_size, uint16_t state_align, uint16_t out_size,
                     uint16_t out_align, bool finalize, FinalizeFn fin, EmptyFillFn empty_fill);

}  // namespace vek
