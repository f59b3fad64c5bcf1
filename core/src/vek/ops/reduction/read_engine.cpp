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

}  // namespace

Result<StridedBuf> read_data_impl(const ArrayStorage& input, std::span<const uint64_t> out_shape,
                                  const TypeDyn& out_type, uint64_t state_size, uint16_t state_align,
                                  std::span<const bool> reduced, bool finalize, TileFn tile, FinalizeFn fin,
                                  EmptyFillFn empty_fill, std::span<const Range> region, ReadContext& ctx,
                                  StridedBuf* out, std::span<const uint8_t> layout_order, const ArrayStorage& node) {
  VEK_TRY(check_get_range(out_shape, region));
  VEK_TRY(check_out_buf(out, out_shape));
  VEK_ASSERT(state_size != 0 && state_align != 0);

  const size_t out_ndim = out_shape.size();
  const Dtype& out_dtype = out_type.dtype();
  const uint16_t out_size = out_dtype.itemsize();
  const uint16_t out_align = out_dtype.alignment().value();

  // The cells and the destination hold this many bytes each; a region of a
  // lazy view can name more than 64-bit byte counts reach.
  Words extents;
  for (const Range& r : region) extents.push_back(r.len());
  const uint64_t widest = std::max<uint64_t>(out_size, state_size);
  VEK_ASSIGN(const uint64_t region_bytes, check_shape_overflow(extents.span(), widest));
  const uint64_t cells = region_bytes / widest;

  {
    const auto compute = [&](std::span<const Range> planned) {
      return read_data_impl(input, out_shape, out_type, state_size, state_align, reduced, finalize, tile, fin,
                            empty_fill, planned, ctx, nullptr, layout_order, node);
    };
    VEK_ASSIGN(std::optional<StridedBuf> held, ctx.held().serve(node, region, out, out_dtype, compute));
    if (held) return std::move(*held);
  }

  StridedBuf dest = materialize_out_buf(out, ctx.pool(), extents.span(), out_size, out_align, layout_order);
  if (cells == 0) return dest;

  const std::span<const uint64_t> in_shape = input.shape();
  const size_t in_ndim = in_shape.size();
  VEK_ASSERT(reduced.size() == in_ndim);
  const uint16_t in_size = input.dtype().dtype().itemsize();

  Words rs, re;
  for (const Range& r : reduction_input_region(in_shape, reduced, region)) {
    rs.push_back(r.start);
    re.push_back(r.end);
  }
  Words in_extents;
  for (size_t d = 0; d < in_ndim; ++d) in_extents.push_back(re[d] - rs[d]);

  const DimDyn t = input.spec().read_shape_heuristic(in_extents.span(), in_shape, in_size);
  Words outer_t;
  for (size_t d = 0; d < in_ndim; ++d) outer_t.push_back(reduced[d] ? std::max<uint64_t>(in_shape[d], 1) : t[d]);

  // R and the counter strides: row-major over the reduced dims. R fits: the
  // input's elements fit in 64 bits unless an extent is 0, and then R is 0.
  uint64_t reduced_count = 1;
  Words cs = Words::filled(in_ndim, 0);
  for (size_t d = in_ndim; d-- > 0;) {
    if (!reduced[d]) continue;
    cs[d] = reduced_count;
    reduced_count *= in_shape[d];
  }
  for (size_t d = 0; d < in_ndim; ++d)
    if (reduced[d] && in_shape[d] == 0) reduced_count = 0;

  // Cells in the destination when they fit there exactly, else pooled.
  const std::span<uint8_t> dest_bytes = dest.data_mut();
  uint8_t* const dest_ptr = dest_bytes.data();
  const bool in_place = state_size == out_size && state_align <= out_align &&
                        reinterpret_cast<uintptr_t>(dest_ptr) % out_align == 0 &&
                        std::ranges::all_of(dest.strides(), [&](int64_t s) { return is_multiple(s, out_align); });
  PoolBuf state_pool;
  uint8_t* state_base = dest_ptr;
  uint64_t state_len = dest_bytes.size();
  Strides out_state_strides;
  if (in_place) {
    out_state_strides = Strides::from(dest.strides());
  } else {
    state_pool = ctx.pool().get(cells * state_size, state_align);
    state_base = state_pool.data();
    state_len = cells * state_size;
    out_state_strides = Strides::filled(out_ndim, 0);
    int64_t step = static_cast<int64_t>(state_size);
    for (size_t i = out_ndim; i-- > 0;) {
      out_state_strides[i] = step;
      step *= static_cast<int64_t>(extents[i]);
    }
  }

  Strides ss = Strides::filled(in_ndim, 0);
  {
    size_t j = 0;
    for (size_t d = 0; d < in_ndim; ++d)
      if (!reduced[d]) ss[d] = out_state_strides[j++];
  }

  if (reduced_count != 0) {
    Words outer_lo, outer_hi;
    for (size_t d = 0; d < in_ndim; ++d) {
      uint64_t lo, hi;
      block_range(rs[d], re[d], outer_t[d], lo, hi);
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
        os.push_back(std::max(g[d] * outer_t[d], rs[d]));
        oe.push_back(std::min((g[d] + 1) * outer_t[d], re[d]));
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
        Result<StridedBuf> buf = input.read_data(tile_region.span(), ctx, nullptr);
        if (!buf) {
          status = std::unexpected<Error>(std::move(buf).error());
          return;
        }
        const ReduceTileArgs args{tile_shape.span(),
                                  &*buf,
                                  state_base + state_offset,
                                  state_len - static_cast<uint64_t>(state_offset),
                                  ss.span(),
                                  cs.span(),
                                  counter_base};
        tile(args);
      });
    });
    if (!status) return std::unexpected<Error>(std::move(status).error());
  }

  const FinalizeStatesArgs fargs{extents.span(), out_state_strides.span(), dest.strides(),
                                 state_base,     dest_ptr,                 reduced_count};
  finalize_states(fargs, static_cast<uint16_t>(state_size), state_align, out_size, out_align, finalize, fin,
                  empty_fill);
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
