/*
 * Builds and reads Concatenate nodes. make checks that the inputs agree on rank, the non-joined
 * extents and dtype. It records the running end offsets along the joined dim, and merges the
 * inputs' layout hints and block layouts into one dynamic spec. A read takes a destination, then
 * uses for_each_part to map the region's range along the dim onto the overlapping inputs. Each
 * input writes its piece at that piece's offset in the destination. When a piece is one contiguous
 * byte run, the input gets a plain row-major view over just those bytes.
 */
#include "vek/ops/shape_ops/concatenate.hpp"

#include <algorithm>
#include <string>

#include "vek/storage/layout_hints.hpp"

namespace vek {

namespace {

// std::to_string has no 128-bit overload. The do-while yields "0" for zero, and prepending builds
// 123 as "3", then "23", then "123".
std::string decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

}  // namespace

Result<Concatenate> Concatenate::make(std::vector<ArrayStorageAny> arrays, size_t dim) {
  if (arrays.empty()) return fail(ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays");
  const AnyMeta& first = arrays[0].meta();
  const size_t ndim = first.shape.size();
  if (dim >= ndim)
    return fail(ErrorKind::InvalidShapeOperation, "concat dim {} out of bounds for arrays with ndim {}", dim, ndim);

  // The extent along `dim` is summed exactly, so that shapes in messages
  // show the true sum even past u64 (which is then an overflow).
  DimDyn shape = first.shape;
  // A 128-bit sum of u64 extents holds a total past UINT64_MAX without wrapping, so the check
  // below sees it.
  unsigned __int128 total = 0;
  // The lambda reads `total` when it is called, so a message built mid-loop shows the extent
  // summed up to that point.
  const auto shape_text = [&] {
    std::string text;
    for (size_t d = 0; d < ndim; ++d) text += (d ? ", " : "") + (d == dim ? decimal(total) : std::to_string(shape[d]));
    return "[" + text + "]";
  };
  std::vector<uint64_t> ends;
  ends.reserve(arrays.size());
  for (const ArrayStorageAny& a : arrays) {
    const AnyMeta& m = a.meta();
    bool same = m.shape.size() == ndim;
    // Every dim must match the first input except the joined one.
    for (size_t d = 0; same && d < ndim; ++d) same = d == dim || m.shape[d] == shape[d];
    if (!same)
      return fail(ErrorKind::InvalidShapeOperation, "cannot stack arrays of different shapes: {} != {}", shape_text(),
                  m.shape);
    if (!(m.dtype.dtype() == first.dtype.dtype()))
      return fail(ErrorKind::UnsupportedDtype, "cannot stack arrays of different dtypes: {} != {}", first.dtype.dtype(),
                  m.dtype.dtype());
    total += m.shape[dim];
    // The narrowing cast can truncate only when the total exceeds u64, and make then fails below
    // before `ends` is stored.
    ends.push_back(static_cast<uint64_t>(total));
  }
  const uint16_t itemsize = first.dtype.dtype().itemsize();
  if (total > UINT64_MAX)
    return fail(ErrorKind::InvalidShapeOperation, "shape has overflowed u64 product with itemsize {}: {}", itemsize,
                shape_text());
  shape[dim] = static_cast<uint64_t>(total);
  VEK_TRY(check_shape_overflow(shape, itemsize));

  // Each input counts in proportion to its share of the output.
  std::vector<HintInput> hints;
  std::vector<double> shares;
  std::vector<BlockLayoutInput> blocks;
  for (const ArrayStorageAny& a : arrays) {
    const ArraySpecDynamic& d = a.meta().spec.dynamic;
    hints.push_back(HintInput::of(d));
    // Shares are the raw extents along the dim; for example, inputs of lengths 2 and 6 weigh 2 and
    // 6.
    shares.push_back(static_cast<double>(a.meta().shape[dim]));
    blocks.push_back(BlockLayoutInput::of(d));
  }
  const CombinedHints h = combine_select_hints(hints, shares);
  const BlockLayout b = combine_block_layout(blocks);
  ArraySpecDynamic spec = ArraySpecDynamic::make(b.block_shape, b.pinned, h.weights, h.layout, h.cost);
  return Concatenate(std::move(arrays), std::move(ends), std::move(shape), std::move(spec), static_cast<uint8_t>(dim));
}

ArrayStorageInfo Concatenate::info() const {
  std::vector<const ArrayStorage*> children;
  for (const ArrayStorageAny& a : arrays_) children.push_back(&a);
  return ArrayStorageInfo("Concatenate", std::move(children));
}

Result<StridedBuf> Concatenate::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  const Dtype& dt = dtype().dtype();
  StridedBuf dest = view_destination(out, ctx, region, dt, spec_.read_layout_order);
  // Returning here keeps for_each_part from seeing an empty range, and no input is read.
  if (region_is_empty(region)) return dest;

  const DimDyn extents = region_extents(region);
  const std::span<const int64_t> dstrides = dest.strides();
  // Each input's share is then one run of bytes of its own.
  bool contiguous = is_row_major(dstrides, extents, dt.itemsize());
  for (size_t d = 0; contiguous && d < dim_; ++d) contiguous = extents[d] == 1;

  const uint64_t dstep = static_cast<uint64_t>(dstrides[dim_]);
  const auto read_part = [&](size_t i, std::span<const Range> part, uint64_t at) -> Status {
    const uint64_t offset = at * dstep;
    // Otherwise the input writes through the destination's own strides, starting at the piece's
    // byte offset.
    if (!contiguous) return read_child_into(arrays_[i], part, ctx, dest, offset, dstrides);
    const DimDyn part_extents = region_extents(part);
    const Strides strides = row_major_strides(part_extents, dt.itemsize());
    uint64_t len = dt.itemsize();
    for (uint64_t x : part_extents) len *= x;
    // Row-major strides over the subspan agree with the destination's strides over those bytes.
    StridedBuf view = StridedBuf::writable(dest.data_mut().subspan(offset, len), strides);
    VEK_TRY(arrays_[i].read_data(part, ctx, &view));
    return {};
  };
  VEK_TRY(for_each_part(region, read_part));
  return dest;
}

// The callback never fails, so for_each_part's status carries nothing here.
void Concatenate::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  (void)for_each_part(region, [&](size_t i, std::span<const Range> part, uint64_t) -> Status {
    visit(arrays_[i], part);
    return {};
  });
}

template <typename F>
Status Concatenate::for_each_part(std::span<const Range> region, F&& f) const {
  const uint64_t W = region[dim_].start;
  const uint64_t E = region[dim_].end;
  size_t i;
  // Both branches find the first input whose end exceeds W. For example, ends [3,5,9] with W=4
  // gives i=1.
  if (ends_.size() <= 32) {
    i = 0;
    while (i < ends_.size() && ends_[i] <= W) ++i;
  } else {
    i = static_cast<size_t>(std::ranges::upper_bound(ends_, W) - ends_.begin());
  }

  Region part = Region::from(region);
  for (; i < ends_.size(); ++i) {
    // Continuing that example with E=8: input 1 (lo 3) reads 1..2 at 0, input 2 (lo 5) reads 0..3
    // at 1, and the loop ends at the last input.
    const uint64_t lo = i == 0 ? 0 : ends_[i - 1];
    if (lo >= E) break;
    const uint64_t s = std::max(lo, W);
    part[dim_] = Range{s - lo, std::min(ends_[i], E) - lo};
    VEK_TRY(f(i, std::span<const Range>(part), s - W));
  }
  return {};
}

}  // namespace vek
