/*
 * Runs one element-wise stage over a region for an output and one or two inputs, using only byte
 * strides and item layouts. Broadcast dims are collapsed and the remaining dims are ordered by
 * NdIterUnordered. Each innermost run is then cut into chunks, strided inputs are staged as
 * needed, and the type-erased pick is called once per chunk.
 */
#include "vek/storage/elementwise_pipeline/driver.hpp"

#include <algorithm>
#include <optional>

#include "vek/storage/elementwise_pipeline/staging.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/util/nd_iter_unordered.hpp"

namespace vek {

template <size_t N>
void to_buf_type_erased(const std::array<Operand*, N>& operands, std::span<const Range> region, ReadContext& ctx,
                        InnerLoopPick pick) {
  // N counts the output plus the inputs, so a stage has one or two inputs.
  static_assert(N >= 2 && N <= 3);
  const size_t ndim = region.size();
  VEK_ASSERT(ndim <= NDIM_MAX);

  std::array<std::span<const int64_t>, N> strides;
  for (size_t k = 0; k < N; ++k) {
    strides[k] = operands[k]->strides();
    VEK_ASSERT(strides[k].size() == ndim);
  }

  // A dim broadcast in every operand, the output included, is computed once.
  std::array<uint64_t, NDIM_MAX> extents;
  for (size_t d = 0; d < ndim; ++d) {
    uint64_t e = region[d].len();
    // A single empty range means there are no elements, so the call returns before the iterator is
    // built or the pool is touched.
    if (e == 0) return;
    bool all_zero = true;
    for (size_t k = 0; k < N; ++k) all_zero = all_zero && strides[k][d] == 0;
    // For example, a dim of length 5 with stride 0 in every operand, the output included, becomes
    // extent 1. All five output positions share the same bytes, so one evaluation fills them.
    extents[d] = all_zero ? 1 : e;
  }

  std::array<ItemLayout, N> layouts;
  std::array<bool, N> sort_by;
  for (size_t k = 0; k < N; ++k) {
    const Dtype& dt = operands[k]->dtype();
    layouts[k] = {dt.itemsize(), dt.alignment().value()};
    sort_by[k] = true;
  }
  const NdIterUnordered<N> it =
      NdIterUnordered<N>::new_with(std::span<const uint64_t>(extents.data(), ndim), strides, layouts, sort_by);

  const uint64_t inner_extent = it.shape.back();
  // For example, a run of 20000 elements is cut into chunks of 8192, 8192 and 3616.
  const uint64_t chunk = std::min(inner_extent, ELEMENTWISE_CHUNK_LEN);

  std::array<int64_t, N> inner_strides;
  for (size_t k = 0; k < N; ++k) inner_strides[k] = static_cast<int64_t>(it.strides[k].back());
  std::array<bool, N> need;
  compute_need_staging(need, inner_strides, it.contiguous, inner_extent);

  // Dropped at scope exit, also when a kernel panics: the buffers go back.
  std::array<std::optional<Staging>, N> staging;
  // The loop starts at 1 because the output is never staged, only the inputs that
  // compute_need_staging marks.
  for (size_t k = 1; k < N; ++k)
    if (need[k]) staging[k].emplace(Staging::make(ctx.pool(), operands[k]->dtype(), chunk));

  InnerLoopFlags flags{true, it.contiguous[0]};
  // A staged input counts as contiguous, since its row is copied packed at stride itemsize.
  for (size_t k = 1; k < N; ++k) flags.inputs_contiguous = flags.inputs_contiguous && (it.contiguous[k] || need[k]);

  std::array<const uint8_t*, N> base;
  for (size_t k = 0; k < N; ++k) base[k] = operands[k]->data();
  uint8_t* const out_base = operands[0]->data_mut();
  const uint64_t out_itemsize = layouts[0].size;

  // walk_inline calls this once per innermost run, passing the byte offsets of the run's first
  // elements and each operand's byte stride along it.
  const auto row_walker = [&](const NdOffsets<N>& offsets, uint64_t len, const NdOffsets<N>& run_strides) {
    NdOffsets<N> off = offsets;
    for (uint64_t remaining = len; remaining > 0;) {
      const uint64_t count = std::min(remaining, chunk);
      const int64_t out_stride = static_cast<int64_t>(run_strides[0]);
      uint8_t* const dst = out_base + static_cast<ptrdiff_t>(off[0]);
      operands[0]->set_row(dst, out_stride);
      for (size_t k = 1; k < N; ++k) {
        const uint8_t* src = base[k] + static_cast<ptrdiff_t>(off[k]);
        const int64_t s = static_cast<int64_t>(run_strides[k]);
        if (staging[k])
          operands[k]->set_row(staging[k]->row(src, count, s), static_cast<int64_t>(layouts[k].size));
        else
          operands[k]->set_row(src, s);
      }
      // The bytes from the first output element to the end of the last one. For example, count 4,
      // stride 8 and itemsize 8 give 32; with stride 0 the result is just the itemsize.
      const uint64_t span = (count - 1) * static_cast<uint64_t>(out_stride) + out_itemsize;
      pick(dst, span, out_stride, count, flags);
      remaining -= count;
      // This moves every operand past the chunk, so the next chunk starts where this one ended.
      // Staged rows are copied again from the new source offsets.
      for (size_t k = 0; k < N; ++k) off[k] += count * run_strides[k];
    }
  };
  it.walk_inline(row_walker);
}

template void to_buf_type_erased<2>(const std::array<Operand*, 2>&, std::span<const Range>, ReadContext&,
                                    InnerLoopPick);
template void to_buf_type_erased<3>(const std::array<Operand*, 3>&, std::span<const Range>, ReadContext&,
                                    InnerLoopPick);

}  // namespace vek
