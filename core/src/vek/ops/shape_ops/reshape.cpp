#include "vek/ops/shape_ops/reshape.hpp"

#include <array>
#include <optional>

namespace vek {

namespace {

using Extents = ArrayVec<uint64_t, NDIM_MAX>;

// Row-major strides in elements. They wrap only for a shape with a zero
// extent, whose strides never address anything.
Extents element_strides(std::span<const uint64_t> shape) {
  Extents s = Extents::filled(shape.size(), 0);
  uint64_t step = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    s[d] = step;
    step *= shape[d];
  }
  return s;
}

// The number of elements: 0 with any zero extent, else the product, or
// nothing when it overflows u64.
std::optional<uint64_t> element_count(std::span<const uint64_t> shape) {
  uint64_t n = 1;
  for (uint64_t e : shape)
    if (e == 0) return 0;
  for (uint64_t e : shape)
    if (__builtin_mul_overflow(n, e, &n)) return std::nullopt;
  return n;
}

// Runs at least this long, filling the destination contiguously, are read
// straight into it rather than through a covering read.
constexpr uint64_t LONG_RUN = 4096;

// A box of the source's trailing dims holding a run of consecutive
// row-major offsets, `first` the smallest.
struct LinearBox {
  uint64_t first;
  Region ranges;
};
// Up to q - 1 boxes finishing partial rows, then up to q going down.
using LinearBoxes = ArrayVec<LinearBox, 2 * NDIM_MAX>;

// The offsets a..b (a, b multiples of strides[level], within one row of
// the level above) as a box: the dims above `level` at a's index, `level`
// over the run, the dims below whole.
LinearBox box_at(uint64_t a, uint64_t b, size_t level, std::span<const uint64_t> extents,
                 std::span<const uint64_t> strides) {
  LinearBox box{a, {}};
  for (size_t p = 0; p < extents.size(); ++p) {
    if (p < level) {
      const uint64_t x = a / strides[p] % extents[p];
      box.ranges.push_back(Range{x, x + 1});
    } else if (p == level) {
      const uint64_t x = a / strides[p] % extents[p];
      box.ranges.push_back(Range{x, x + (b - a) / strides[p]});
    } else {
      box.ranges.push_back(Range{0, extents[p]});
    }
  }
  return box;
}

// The offsets a..b of a row-major shape (every extent at least 1) as
// boxes: partial rows are finished from the innermost level outwards while
// whole rows of the next level fit, then the rest is taken from the
// outermost level inwards.
LinearBoxes linear_boxes(uint64_t a, uint64_t b, std::span<const uint64_t> extents,
                         std::span<const uint64_t> strides) {
  LinearBoxes boxes;
  const size_t q = extents.size();
  if (q == 0) {
    boxes.push_back(LinearBox{a, {}});
    return boxes;
  }
  uint64_t cur = a;
  size_t level = q - 1;
  for (; level > 0; --level) {
    const uint64_t up = strides[level - 1];
    const uint64_t aligned = cur % up == 0 ? cur : cur + (up - cur % up);
    if (aligned > b) break;
    if (aligned > cur) boxes.push_back(box_at(cur, aligned, level, extents, strides));
    cur = aligned;
  }
  for (; level < q; ++level) {
    const uint64_t down = b - b % strides[level];
    if (down > cur) boxes.push_back(box_at(cur, down, level, extents, strides));
    cur = down;
  }
  return boxes;
}

}  // namespace

Result<Reshape> Reshape::make(ArrayStorageAny source, std::span<const uint64_t> shape) {
  if (shape.size() > NDIM_MAX) return check_dim_fail(shape.size());
  const AnyMeta& meta = source.meta();
  const DimDyn& src_shape = meta.shape;
  const std::optional<uint64_t> count = element_count(src_shape);
  if (!count) panicf("reshape of a source of shape {} whose element count overflows u64", src_shape);
  const std::optional<uint64_t> requested = element_count(shape);
  if (!requested || *requested != *count)
    return fail(ErrorKind::InvalidShapeOperation, "cannot reshape array of shape {} into shape [{}]", src_shape,
                fmt::join(shape, ", "));

  const size_t n = src_shape.size();
  const size_t d = shape.size();
  const Extents S = element_strides(src_shape);
  const Extents T = element_strides(shape);

  // The spec keeps the source's block layout on output dims of a source
  // dim's stride. A later output dim may match the same source dim (a unit
  // dim shares its neighbour's stride).
  DimMap layout_match;
  size_t k = 0;
  for (size_t i = 0; i < d; ++i) {
    size_t j = k;
    while (j < n && S[j] != T[i]) ++j;
    if (j == n || (!layout_match.empty() && layout_match.back() == NO_CHILD_DIM)) {
      layout_match.push_back(NO_CHILD_DIM);
      continue;
    }
    layout_match.push_back(static_cast<uint8_t>(j));
    k = j;
  }
  SpecParts parts = remap_spec(meta.spec.dynamic, layout_match);
  bool one_to_one = d == n;
  for (size_t i = 0; i < d; ++i) {
    const uint8_t j = layout_match[i];
    if (j == NO_CHILD_DIM) {
      one_to_one = false;
      continue;
    }
    one_to_one = one_to_one && j == i;
    parts.block_shape[i] = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(shape[i], parts.block_shape[i])));
    parts.fixed[i] = parts.fixed[i] && src_shape[j] == shape[i];
  }
  if (!one_to_one) {
    parts.layout.clear();
    for (size_t i = 0; i < d; ++i) parts.layout.push_back(static_cast<uint8_t>(i));
  }

  // Reads go along a source dim only where the output dim covers all of it.
  DimMap read_match;
  k = 0;
  for (size_t i = 0; i < d; ++i) {
    size_t j = k;
    while (j < n && !(S[j] == T[i] && shape[i] != 0 && src_shape[j] >= shape[i])) ++j;
    if (j == n || (!read_match.empty() && read_match.back() == NO_CHILD_DIM)) {
      read_match.push_back(NO_CHILD_DIM);
      continue;
    }
    read_match.push_back(static_cast<uint8_t>(j));
    k = j + 1;
  }
  return Reshape(std::move(source), DimDyn::from(shape), parts.build(), read_match);
}

Result<StridedBuf> Reshape::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  VEK_TRY(check_get_range(shape_, region));
  VEK_TRY(check_out_buf(out, shape_));
  const Dtype& dt = dtype().dtype();
  if (region_is_empty(region)) return view_destination(out, ctx, region, dt, spec_.read_layout_order);

  const DimDyn& src_shape = source_.meta().shape;
  const size_t n = src_shape.size();
  const size_t d = shape_.size();
  const uint64_t itemsize = dt.itemsize();
  const Extents S = element_strides(src_shape);
  const Extents T = element_strides(shape_);

  const Matching match = matching();
  const size_t m = match.count;
  const size_t suffix = match.suffix;
  const Region cover = cover_region(region, match);
  // Every dim matched, or the rest all of extent 1: the other source dims
  // have extent 1 too, and the node is a view that only adds or drops unit
  // dims.
  if (m == d || suffix == n) return read_child_view(source_, cover, matched_, ctx, out);

  // The destination's strides; without `out` the node's layout is the
  // identity (a reshape matching every dim one to one has m == d).
  const DimDyn extents = region_extents(region);
  const Strides ds = out ? Strides::from(out->strides()) : row_major_strides(extents, itemsize);
  const auto dstride = [&](size_t i) { return static_cast<uint64_t>(ds[i]); };

  // The run: output dims k..d-1, the ones after k requested whole, whose
  // destination strides step `unit` bytes per row-major offset. It then
  // covers one range of offsets, contiguous in the source's order too.
  size_t k = d - 1;
  bool have_unit = region[k].len() > 1;
  uint64_t unit = have_unit ? dstride(k) : 0;
  while (k > m) {
    if (region[k].start != 0 || region[k].end != shape_[k]) break;
    const size_t c = k - 1;
    if (region[c].len() > 1) {
      uint64_t want;
      if (!have_unit) {
        unit = dstride(c);  // every dim after c has extent 1, so T[c] is 1
        have_unit = true;
      } else if (__builtin_mul_overflow(T[c], unit, &want) || want != dstride(c)) {
        break;
      }
    }
    k = c;
  }
  if (!have_unit) unit = itemsize;  // runs of one element

  const std::span<const uint64_t> suffix_extents = std::span<const uint64_t>(src_shape).subspan(suffix);
  const std::span<const uint64_t> suffix_strides = S.span().subspan(suffix);
  uint64_t positions = 1, region_elems = 1, first = 0;
  for (size_t i = 0; i < d; ++i) {
    region_elems *= extents[i];
    if (i >= m) first += region[i].start * T[i];
    if (i >= m && i < k) positions *= extents[i];
  }
  const uint64_t run_len = extents[k] * T[k];

  // Into a destination, runs that each fill a long contiguous stretch of it
  // (or a single run that is a single box) are read straight into it.
  // Otherwise (no destination, short runs, or runs scattered over the
  // destination) the source is read once over the box covering the region,
  // if that box is at most twice the region or the source is in memory
  // (whose read of the box is a view): without a destination that
  // buffer is handed back as a view when the region is a pattern of strides
  // in it, and otherwise the region is copied out of it, in one strided copy
  // where it can be (a transposing one where the destination needs it).
  const bool one_read =
      positions == 1 && linear_boxes(first, first + run_len, suffix_extents, suffix_strides).size() == 1;
  const bool direct = out != nullptr && (one_read || (unit == itemsize && run_len >= LONG_RUN));
  uint64_t cover_first = 0;
  bool covering = false;
  if (!direct) {
    const uint64_t slab = suffix_strides[0];
    cover_first = cover[suffix].start * slab;
    uint64_t cover_elems = cover[suffix].len() * slab;
    for (size_t i = 0; i < m; ++i) cover_elems *= extents[i];
    // One strided copy out of an in-memory child's view beats a read per
    // run: it can transpose in cache-sized blocks where runs scatter.
    covering = cover_elems / 2 <= region_elems || source_.meta().spec.kind == SPEC_KIND_IN_MEMORY;
  }

  std::optional<StridedBuf> whole;
  if (covering) {
    VEK_ASSIGN(whole, source_.read_data(cover, ctx, nullptr));
    // Linear when each suffix dim steps S[j] times one unit of the
    // buffer: then every output dim is a stride of it.
    const std::span<const int64_t> bs = whole->strides();
    std::optional<uint64_t> bunit;
    bool linear = true;
    for (size_t p = suffix_extents.size(); p-- > 0;) {
      if (cover[suffix + p].len() <= 1) continue;
      const uint64_t b = static_cast<uint64_t>(bs[suffix + p]);
      if (!bunit) bunit = b;  // the inner suffix dims have extent 1 here
      uint64_t want;
      if (__builtin_mul_overflow(suffix_strides[p], *bunit, &want) || want != b) linear = false;
    }
    if (linear) {
      const uint64_t u = bunit.value_or(itemsize);
      std::array<int64_t, NDIM_MAX> strides{};
      for (size_t i = 0; i < d; ++i) {
        if (i < m) strides[i] = bs[matched_[i]];
        else if (extents[i] > 1) strides[i] = static_cast<int64_t>(T[i] * u);
      }
      const std::span<const int64_t> out_strides(strides.data(), d);
      const uint64_t offset = (first - cover_first) * u;
      if (out == nullptr) return std::move(*whole).offset_by(offset).with_strides(out_strides);
      StridedBuf dest = out->writable_view();
      copy_block(NdCopier::copy_fn(dt), dt, whole->data().bytes.subspan(offset), out_strides, dest.data_mut(),
                 dest.strides(), extents);
      return dest;
    }
  }

  StridedBuf dest = view_destination(out, ctx, region, dt, spec_.read_layout_order);
  const NdCopyFn copy = NdCopier::copy_fn(dt);
  Strides src_strides = Strides::filled(n, 0);
  for (size_t i = 0; i < m; ++i) src_strides[matched_[i]] = ds[i];

  // One range of offsets per position of the unmatched dims before the run,
  // in row-major order; each range read (or copied from the covering
  // buffer) box by box. The matched dims read what the cover holds of them.
  Region src_region = cover;
  std::array<uint64_t, NDIM_MAX> pos{};
  for (;;) {
    uint64_t base = 0;
    uint64_t offset = 0;
    for (size_t i = m; i < k; ++i) {
      base += (region[i].start + pos[i]) * T[i];
      offset += pos[i] * dstride(i);
    }
    const uint64_t a = base + region[k].start * T[k];
    const uint64_t b = base + region[k].end * T[k];
    for (const LinearBox& box : linear_boxes(a, b, suffix_extents, suffix_strides)) {
      for (size_t p = 0; p < box.ranges.size(); ++p) {
        src_region[suffix + p] = box.ranges[p];
        src_strides[suffix + p] = box.ranges[p].len() > 1 ? static_cast<int64_t>(suffix_strides[p] * unit) : 0;
      }
      const uint64_t at = offset + (box.first - a) * unit;
      if (!whole) {
        VEK_TRY(read_child_into(source_, src_region, ctx, dest, at, src_strides));
        continue;
      }
      // The box inside the covering buffer: matched dims start with it.
      uint64_t from = 0;
      for (size_t j = suffix; j < n; ++j)
        from += (src_region[j].start - cover[j].start) * static_cast<uint64_t>(whole->strides()[j]);
      const DimDyn box_extents = region_extents(src_region);
      copy_block(copy, dt, whole->data().bytes.subspan(from), whole->strides(), dest.data_mut().subspan(at),
                 src_strides, box_extents);
    }

    size_t i = k;
    while (i-- > m) {
      if (++pos[i] < region[i].len()) break;
      pos[i] = 0;
    }
    if (i == static_cast<size_t>(-1) || i < m) break;
  }
  return dest;
}

void Reshape::child_regions(std::span<const Range> region, ChildRegionFn visit) const {
  visit(source_, cover_region(region, matching()));
}

Reshape::Matching Reshape::matching() const {
  size_t m = 0;
  while (m < matched_.size() && matched_[m] != NO_CHILD_DIM) ++m;
  return Matching{m, m == 0 ? 0 : matched_[m - 1] + 1u};
}

Region Reshape::cover_region(std::span<const Range> region, Matching match) const {
  const DimDyn& src_shape = source_.meta().shape;
  const size_t n = src_shape.size();
  const size_t d = shape_.size();
  const size_t m = match.count;
  const size_t suffix = match.suffix;
  // Matched dims over their requested ranges; source dims skipped between
  // matches have extent 1.
  Region cover = Region::filled(n, Range{0, 1});
  for (size_t i = 0; i < m; ++i) cover[matched_[i]] = region[i];
  if (m == d || suffix == n) return cover;

  // The box covering every row-major offset the unmatched dims reach: slabs
  // of the first suffix dim, the dims after it whole.
  const Extents S = element_strides(src_shape);
  const Extents T = element_strides(shape_);
  uint64_t first = 0, last = 0;
  for (size_t i = m; i < d; ++i) {
    first += region[i].start * T[i];
    last += (region[i].end - 1) * T[i];
  }
  cover[suffix] = Range{first / S[suffix], last / S[suffix] + 1};
  for (size_t p = suffix + 1; p < n; ++p) cover[p] = Range{0, src_shape[p]};
  return cover;
}

}  // namespace vek
