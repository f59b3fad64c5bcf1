#include "vek/ops/reduction/read_engine.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "vek/storage/read_context.hpp"
#include "vek/util/interrupt.hpp"
#include "vek/util/nd_iter_unordered.hpp"

namespace vek {

namespace {

using Words = ArrayVec<uint64_t, NDIM_MAX>;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Calls f(index) for every index vector with lo[d] <= index[d] < hi[d], in
// row-major order (last dim fastest); once for no dims, never when a range
// is empty.
template <typename F>
void for_each_grid_index(const Words& lo, const Words& hi, F&& f) {
  const size_t n = lo.size();
  for (size_t d = 0; d < n; ++d)
    if (lo[d] >= hi[d]) return;
  Words idx = lo;
  for (;;) {
    f(idx);
    size_t d = n;
    for (; d-- > 0;) {
      if (++idx[d] < hi[d]) break;
      idx[d] = lo[d];
    }
    if (d == static_cast<size_t>(-1)) return;
  }
}

// The block indices of a grid of extent `t` that [start, end) touches; an
// empty range touches none.
void block_range(uint64_t start, uint64_t end, uint64_t t, uint64_t& lo, uint64_t& hi) {
  if (start == end) {
    lo = hi = end / t;
    return;
  }
  lo = start / t;
  hi = ceil_div(end, t);
}

bool is_multiple(int64_t stride, uint64_t align) { return static_cast<uint64_t>(stride) % align == 0; }

// The output element's size and alignment.
ItemLayout out_item(const ReductionRead& r) {
  const Dtype& dtype = r.out_type.dtype();
  return ItemLayout{dtype.itemsize(), dtype.alignment().value()};
}

// The output region's extents and its number of cells.
struct OutRegion {
  Words extents;
  uint64_t cells;
};

// Checks the region and `out`, then that the region's cells and destination
// fit in 64-bit byte counts: a region of a lazy view can name more.
Result<OutRegion> check_region(const ReductionRead& r, std::span<const Range> region, const StridedBuf* out) {
  VEK_TRY(check_get_range(r.out_shape, region));
  VEK_TRY(check_out_buf(out, r.out_shape));
  VEK_ASSERT(r.state_size != 0 && r.state_align != 0);

  OutRegion checked;
  for (const Range& rg : region) checked.extents.push_back(rg.len());
  const uint64_t widest = std::max<uint64_t>(out_item(r).size, r.state_size);
  VEK_ASSIGN(const uint64_t region_bytes, check_shape_overflow(checked.extents.span(), widest));
  checked.cells = region_bytes / widest;
  return checked;
}

// Where the cells live, one per output element.
struct Cells {
  PoolBuf pool;          // empty when the cells are the destination
  uint8_t* base;         // the cell of the region's first element
  uint64_t len;          // bytes from base on
  Strides out_strides;   // per output dim
};

// Places the cells in the destination when they fit there exactly, else in
// a pooled buffer, row-major.
Cells place_cells(const ReductionRead& r, const OutRegion& region, StridedBuf& dest, ReadContext& ctx) {
  const ItemLayout out = out_item(r);
  const std::span<uint8_t> dest_bytes = dest.data_mut();
  const bool in_place = r.state_size == out.size && r.state_align <= out.align &&
                        reinterpret_cast<uintptr_t>(dest_bytes.data()) % out.align == 0 &&
                        std::ranges::all_of(dest.strides(), [&](int64_t s) { return is_multiple(s, out.align); });
  if (in_place) return Cells{PoolBuf{}, dest_bytes.data(), dest_bytes.size(), Strides::from(dest.strides())};

  const uint64_t len = region.cells * r.state_size;
  Cells cells{ctx.pool().get(len, r.state_align), nullptr, len, Strides::filled(region.extents.size(), 0)};
  cells.base = cells.pool.data();
  int64_t step = static_cast<int64_t>(r.state_size);
  for (size_t i = region.extents.size(); i-- > 0;) {
    cells.out_strides[i] = step;
    step *= static_cast<int64_t>(region.extents[i]);
  }
  return cells;
}

// The input region, its two tile grids and the reduced-position counter.
struct TilePlan {
  Words start, end;        // the input region
  DimDyn inner;            // inner tile shape: one input read each
  Words outer;             // outer tile shape: the inner one with the reduced dims whole
  Words counter_strides;   // per input dim; 0 on kept dims
  uint64_t reduced_count;  // R
};

// Chooses the input region, the inner and outer tile shapes, and the
// counter: row-major over the reduced dims.
TilePlan choose_tiles(const ReductionRead& r, std::span<const Range> region) {
  const std::span<const uint64_t> in_shape = r.input.shape();
  const size_t in_ndim = in_shape.size();
  VEK_ASSERT(r.reduced.size() == in_ndim);
  const uint16_t in_size = r.input.dtype().dtype().itemsize();

  TilePlan plan;
  for (const Range& rg : reduction_input_region(in_shape, r.reduced, region)) {
    plan.start.push_back(rg.start);
    plan.end.push_back(rg.end);
  }
  Words in_extents;
  for (size_t d = 0; d < in_ndim; ++d) in_extents.push_back(plan.end[d] - plan.start[d]);

  plan.inner = r.input.spec().read_shape_heuristic(in_extents.span(), in_shape, in_size);
  for (size_t d = 0; d < in_ndim; ++d)
    plan.outer.push_back(r.reduced[d] ? std::max<uint64_t>(in_shape[d], 1) : plan.inner[d]);

  // R fits: the input's elements fit in 64 bits unless an extent is 0, and
  // then R is 0.
  plan.reduced_count = 1;
  plan.counter_strides = Words::filled(in_ndim, 0);
  for (size_t d = in_ndim; d-- > 0;) {
    if (!r.reduced[d]) continue;
    plan.counter_strides[d] = plan.reduced_count;
    plan.reduced_count *= in_shape[d];
  }
  for (size_t d = 0; d < in_ndim; ++d)
    if (r.reduced[d] && in_shape[d] == 0) plan.reduced_count = 0;
  return plan;
}

// Reads the input in inner tiles, the cells of one outer tile before the
// next, and hands each tile to the tile callable.
Status walk_and_fold(const ReductionRead& r, const TilePlan& plan, const Cells& cells, ReadContext& ctx) {
  const size_t in_ndim = plan.start.size();
  const Words& rs = plan.start;
  const Words& re = plan.end;
  const DimDyn& t = plan.inner;
  const Words& cs = plan.counter_strides;

  // The cells' strides per input dim: 0 on reduced dims.
  Strides ss = Strides::filled(in_ndim, 0);
  {
    size_t j = 0;
    for (size_t d = 0; d < in_ndim; ++d)
      if (!r.reduced[d]) ss[d] = cells.out_strides[j++];
  }

  Words outer_lo, outer_hi;
  for (size_t d = 0; d < in_ndim; ++d) {
    uint64_t lo, hi;
    block_range(rs[d], re[d], plan.outer[d], lo, hi);
    outer_lo.push_back(lo);
    outer_hi.push_back(hi);
  }

  Status status;
  Region tile_region = Region::filled(in_ndim, Range{});
  Words tile_shape = Words::filled(in_ndim, 0);
  for_each_grid_index(outer_lo, outer_hi, [&](const Words& g) {
    if (!status) return;
    Words os, oe, inner_lo, inner_hi;
    for (size_t d = 0; d < in_ndim; ++d) {
      os.push_back(std::max(g[d] * plan.outer[d], rs[d]));
      oe.push_back(std::min((g[d] + 1) * plan.outer[d], re[d]));
      uint64_t lo, hi;
      block_range(os[d], oe[d], t[d], lo, hi);
      inner_lo.push_back(lo);
      inner_hi.push_back(hi);
    }
    for_each_grid_index(inner_lo, inner_hi, [&](const Words& h) {
      if (!status) return;
      status = poll_interrupt();
      if (!status) return;
      int64_t state_offset = 0;
      uint64_t counter_base = 0;
      for (size_t d = 0; d < in_ndim; ++d) {
        const uint64_t start = std::max(h[d] * t[d], os[d]);
        const uint64_t end = std::min((h[d] + 1) * t[d], oe[d]);
        tile_region[d] = Range{start, end};
        tile_shape[d] = end - start;
        state_offset += ss[d] * static_cast<int64_t>(start - rs[d]);
        counter_base += cs[d] * (start - rs[d]);
      }
      Result<StridedBuf> buf = r.input.read_data(tile_region.span(), ctx, nullptr);
      if (!buf) {
        status = std::unexpected<Error>(std::move(buf).error());
        return;
      }
      const ReduceTileArgs args{tile_shape.span(),
                                &*buf,
                                cells.base + state_offset,
                                cells.len - static_cast<uint64_t>(state_offset),
                                ss.span(),
                                cs.span(),
                                counter_base};
      r.tile(args);
    });
  });
  return status;
}

// Turns the cells into the output values in the destination, or fills it
// with the empty value when nothing is reduced.
void finalize_cells(const ReductionRead& r, const OutRegion& region, const Cells& cells, uint64_t reduced_count,
                    StridedBuf& dest) {
  const ItemLayout out = out_item(r);
  const FinalizeStatesArgs args{region.extents.span(), cells.out_strides.span(), dest.strides(),
                                cells.base,            dest.data_mut().data(),   reduced_count};
  finalize_states(args, static_cast<uint16_t>(r.state_size), r.state_align, out.size, out.align, r.finalize, r.fin,
                  r.empty_fill);
}

}  // namespace

Result<StridedBuf> read_data_impl(const ReductionRead& read, std::span<const Range> region, ReadContext& ctx,
                                  StridedBuf* out) {
  VEK_ASSIGN(const OutRegion out_region, check_region(read, region, out));
  {
    const auto compute = [&](std::span<const Range> planned) { return read_data_impl(read, planned, ctx, nullptr); };
    VEK_ASSIGN(std::optional<StridedBuf> held,
               ctx.held().serve(read.node, region, out, read.out_type.dtype(), compute));
    if (held) return std::move(*held);
  }

  const ItemLayout out_layout = out_item(read);
  StridedBuf dest = materialize_out_buf(out, ctx.pool(), out_region.extents.span(), out_layout.size,
                                        out_layout.align, read.layout_order);
  if (out_region.cells == 0) return dest;
  const Cells cells = place_cells(read, out_region, dest, ctx);

  const TilePlan plan = choose_tiles(read, region);
  if (plan.reduced_count != 0) VEK_TRY(walk_and_fold(read, plan, cells, ctx));

  finalize_cells(read, out_region, cells, plan.reduced_count, dest);
  return dest;
}

Region reduction_input_region(std::span<const uint64_t> in_shape, std::span<const bool> reduced,
                              std::span<const Range> region) {
  VEK_ASSERT(reduced.size() == in_shape.size());
  Region in_region;
  size_t j = 0;
  for (size_t d = 0; d < in_shape.size(); ++d) {
    if (reduced[d]) {
      in_region.push_back(Range{0, in_shape[d]});
    } else {
      VEK_ASSERT(j < region.size());
      in_region.push_back(region[j++]);
    }
  }
  VEK_ASSERT(j == region.size());
  return in_region;
}

void reduce_tile_impl(const ReduceTileArgs& args, uint16_t elem_size, uint16_t elem_align, uint16_t state_size,
                      uint16_t state_align, FoldFn fold) {
  const StridedBuf::Data data = args.input->data();
  const size_t ndim = args.tile_shape.size();
  VEK_ASSERT(data.strides.size() == ndim && args.state_strides.size() == ndim &&
             args.counter_strides.size() == ndim);

  std::array<int64_t, NDIM_MAX> counter_strides{};
  for (size_t d = 0; d < ndim; ++d) counter_strides[d] = static_cast<int64_t>(args.counter_strides[d]);
  const NdIterUnordered<3> it = NdIterUnordered<3>::new_with(
      args.tile_shape, {data.strides, args.state_strides, std::span<const int64_t>(counter_strides.data(), ndim)},
      {ItemLayout{elem_size, elem_align}, ItemLayout{state_size, state_align}, ItemLayout{1, 1}},
      {true, true, false});
  if (it.shape.back() == 0) return;

  const NdOffsets<3> inner = it.inner_strides();
  const bool one_cell = inner[1] == 0;
  const FoldInnerLoopFlags flags{one_cell, inner[0] == elem_size && (one_cell || inner[1] == state_size)};

  const uint8_t* const in = data.bytes.data();
  const uint64_t in_len = data.bytes.size();
  const auto run = [&](const NdOffsets<3>& off, uint64_t len, const NdOffsets<3>& strides) {
    const FoldInnerLoopArgs a{in + static_cast<ptrdiff_t>(off[0]),
                              static_cast<size_t>(in_len - off[0]),
                              args.states + static_cast<ptrdiff_t>(off[1]),
                              static_cast<size_t>(args.states_bytes - off[1]),
                              static_cast<size_t>(len),
                              static_cast<ptrdiff_t>(strides[0]),
                              static_cast<ptrdiff_t>(strides[1]),
                              static_cast<ptrdiff_t>(strides[2]),
                              args.counter_base + off[2]};
    fold(a, flags);
  };
  it.walk(run);
}

void finalize_states(const FinalizeStatesArgs& args, uint16_t state_size, uint16_t state_align, uint16_t out_size,
                     uint16_t out_align, bool finalize, FinalizeFn fin, EmptyFillFn empty_fill) {
  const size_t ndim = args.extents.size();
  if (args.reduced_count == 0) {
    const NdIterUnordered<1> it =
        NdIterUnordered<1>::new_with(args.extents, {args.output_strides}, {ItemLayout{out_size, out_align}}, {true});
    it.walk([&](const NdOffsets<1>& off, uint64_t len, const NdOffsets<1>& strides) {
      empty_fill(args.output + static_cast<ptrdiff_t>(off[0]), static_cast<size_t>(len),
                 static_cast<ptrdiff_t>(strides[0]));
    });
    return;
  }
  if (!finalize && args.states == args.output) return;
  VEK_ASSERT(args.state_strides.size() == ndim && args.output_strides.size() == ndim);
  const NdIterUnordered<2> it = NdIterUnordered<2>::new_with(
      args.extents, {args.output_strides, args.state_strides},
      {ItemLayout{out_size, out_align}, ItemLayout{state_size, state_align}}, {true, true});
  it.walk([&](const NdOffsets<2>& off, uint64_t len, const NdOffsets<2>& strides) {
    const Finalize1DArgs a{args.states + static_cast<ptrdiff_t>(off[1]), static_cast<ptrdiff_t>(strides[1]),
                           args.output + static_cast<ptrdiff_t>(off[0]), static_cast<ptrdiff_t>(strides[0]),
                           static_cast<size_t>(len), args.reduced_count};
    fin(a);
  });
}

}  // namespace vek
