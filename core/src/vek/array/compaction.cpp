#include "vek/array/compaction.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "vek/util/aligned_vec/aligned_vec.hpp"
#include "vek/util/interrupt.hpp"
#include "vek/util/iter/nd_iter.hpp"
#include "vek/util/nd_copy.hpp"
#include "vek/util/scale.hpp"

namespace vek {

namespace {

// Scratch of a run is aligned for the vectorised filters, and at least to
// the element alignment.
constexpr uint64_t SCRATCH_ALIGN = 128;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint32_t block_elements_u32(std::span<const uint32_t> block_shape) {
  uint32_t n = 1;
  for (uint32_t b : block_shape)
    if (__builtin_mul_overflow(n, b, &n)) [[unlikely]]
      panicf("block shape {} holds 2^32 or more elements", block_shape);
  return n;
}

// Whether a whole block of `block` extents lies in memory at `strides` as
// its row-major layout `block_strides` would place it: every dim of extent
// above 1 has exactly that stride.
bool block_lies_row_major(std::span<const int64_t> strides, std::span<const uint32_t> block,
                          const Strides& block_strides) {
  for (size_t d = 0; d < strides.size(); ++d)
    if (block[d] > 1 && strides[d] != block_strides[d]) return false;
  return true;
}

}  // namespace

OwnedBlockTableBuilder builder_init(uint64_t nblocks, std::span<const uint32_t> block_shape,
                                    DecoderCodecConfig codec) {
  // Room for the frames of the whole array is reserved once: growing the
  // data frame by frame would move it again and again. Never more than the
  // compress bound of the whole (padded) array.
  const uint32_t block_elems = block_elements_u32(block_shape);
  const uint64_t raw = sat_mul(sat_mul(nblocks, block_elems), codec.dtype.itemsize());
  const uint64_t expected = raw == UINT64_MAX ? 0 : Encoder::encode_bound(raw);
  return OwnedBlockTableBuilder::start(nblocks, block_elems, std::move(codec), expected);
}

Status compact_into_builder_dyn(const ArrayStorageAny& source, ArrayParams& params, ReadContext& ctx,
                                const CompactionStartFn& start) {
  // Settings and block grid.
  const std::span<const uint64_t> shape = source.shape();
  const size_t ndim = shape.size();
  const Dtype& dtype = source.dtype().dtype();
  const ArraySpec source_spec = source.spec();
  params.override_from_storage(source_spec);
  VEK_TRY(params.tune(shape, dtype));

  const BlockShape block = *params.block_shape();
  VEK_ASSERT(block.size() == ndim);
  // A block shape from the params can hold more items than a block table
  // records: refused before anything is read or written.
  uint32_t block_elems = 1;
  for (uint32_t b : block)
    if (__builtin_mul_overflow(block_elems, b, &block_elems)) [[unlikely]]
      return fail(ErrorKind::InvalidArgument, "block shape {} has too many items for a block", block);
  DimDyn grid;
  uint64_t nblocks = 1;
  for (size_t d = 0; d < ndim; ++d) {
    grid.push_back(ceil_div(shape[d], block[d]));
    if (__builtin_mul_overflow(nblocks, grid[d], &nblocks)) [[unlikely]]
      panicf("block grid of shape {} with block shape {} has more than 2^64 - 1 blocks", shape, block);
  }
  std::array<uint64_t, NDIM_MAX> grid_strides{};
  {
    uint64_t step = 1;
    for (size_t d = ndim; d-- > 0;) {
      grid_strides[d] = step;
      step *= grid[d];
    }
  }

  const EncoderParams settings = params.encoder().value_or(EncoderParams{});
  VEK_ASSIGN(Encoder encoder, Encoder::make(settings, dtype));
  DecoderCodecConfig codec{dtype, settings.filters()};

  const uint64_t itemsize = dtype.itemsize();
  const uint16_t alignment = dtype.alignment().value();
  const uint64_t block_bytes = itemsize * block_elems;  // u16 x u32: fits
  DimDyn block_dims;
  for (uint32_t b : block) block_dims.push_back(b);
  const Strides block_strides = row_major_strides(block_dims, itemsize);
  const uint64_t bound = Encoder::encode_bound(block_bytes);

  // Read shape in blocks, from the ratio of the source's blocks to the new
  // ones, scaled into the source's read-size range (the source's: a read
  // size in the params only reaches the new storage's ArraySpec).
  const BlockShape& source_block = source_spec.block_shape();
  VEK_ASSERT(source_block.size() == ndim);
  DimDyn read_shape;
  for (size_t d = 0; d < ndim; ++d) read_shape.push_back(std::max<uint64_t>(1, source_block[d] / block[d]));
  const ReadSize read_size = source_spec.read_size();
  const uint64_t lo = std::max<uint64_t>(1, read_size.min / block_bytes);
  const uint64_t hi = std::max<uint64_t>(1, read_size.max / block_bytes);
  scale_read_shape(read_shape.span(), grid, grid, lo, hi, source_spec.scale_weights(), source_spec.scale_order());

  // Regions are whole blocks, so interior region boundaries are block
  // boundaries.
  DimDyn region_shape, region_grid;
  for (size_t d = 0; d < ndim; ++d) {
    region_shape.push_back(sat_mul(read_shape[d], block[d]));
    region_grid.push_back(ceil_div(shape[d], region_shape[d]));
  }

  VEK_ASSIGN(BlockTableBuilder* const sink, start(nblocks, block, std::move(codec)));
  VEK_ASSERT(sink != nullptr);

  const uint64_t scratch_align = std::max<uint64_t>(alignment, SCRATCH_ALIGN);
  AlignedVec block_buf(scratch_align);
  AlignedVec frame_buf(scratch_align);
  const NdCopyFn copy = NdCopier::copy_fn(static_cast<uint16_t>(itemsize), alignment);
  NdCopier copier;
  copier.itemsize = static_cast<uint16_t>(itemsize);
  copier.alignment = alignment;
  copier.dst_strides = block_strides;

  const DimDyn zeros = DimDyn::filled(ndim, 0);
  const Region whole = full_region(shape);
  const HeldResults::Scope held(ctx.held(), source, whole);
  Region region;
  DimDyn region_size, region_blocks;
  auto regions = NdIterBuilder<DimDyn>(zeros, region_grid).build();
  while (auto q = regions.next()) {
    region.clear();
    region_size.clear();
    region_blocks.clear();
    uint64_t region_bytes = itemsize;
    uint64_t first_block = 0;
    for (size_t d = 0; d < ndim; ++d) {
      const uint64_t begin = q->index[d] * region_shape[d];
      const uint64_t size = std::min(region_shape[d], shape[d] - begin);
      region.push_back(Range{begin, begin + size});
      region_size.push_back(size);
      region_blocks.push_back(ceil_div(size, block[d]));
      first_block += q->index[d] * read_shape[d] * grid_strides[d];
      if (__builtin_mul_overflow(region_bytes, size, &region_bytes)) [[unlikely]]
        panicf("region {} of {}-byte items does not fit in memory", region_size, itemsize);
    }

    // The region in whatever layout the source delivers it: a view of the
    // source's own memory for in-memory data (nothing copied), else a
    // buffer the source filled.
    VEK_ASSIGN(const StridedBuf source_region, source.read_data(region, ctx, nullptr));
    const StridedBuf::Data view = source_region.data();
    copier.src_strides = Strides::from(view.strides);

    auto blocks = NdIterBuilder<DimDyn>(zeros, region_blocks).build();
    while (auto k = blocks.next()) {
      VEK_TRY(poll_interrupt());
      uint64_t index = first_block;
      uint64_t src_offset = 0;
      bool partial = false;
      copier.shape.clear();
      for (size_t d = 0; d < ndim; ++d) {
        const uint64_t begin = k->index[d] * block[d];
        const uint64_t extent = std::min<uint64_t>(block[d], region_size[d] - begin);
        index += k->index[d] * grid_strides[d];
        src_offset += begin * static_cast<uint64_t>(view.strides[d]);
        partial |= extent < block[d];
        copier.shape.push_back(extent);
      }

      // A whole block laid out row-major in the source is encoded where it
      // lies. Otherwise it is gathered; a block sticking out of the array is
      // zero past the array's edge, a full block is overwritten whole.
      std::span<const uint8_t> block_bytes_in;
      if (!partial && block_lies_row_major(view.strides, block, block_strides)) {
        block_bytes_in = view.bytes.subspan(src_offset, block_bytes);
      } else {
        block_buf.resize_uninit(block_bytes);
        if (partial) std::memset(block_buf.data(), 0, block_bytes);
        if (ndim == 0) {
          std::memcpy(block_buf.data(), view.bytes.data(), itemsize);
        } else {
          copier.src = std::as_bytes(view.bytes.subspan(src_offset));
          copier.dst = std::as_writable_bytes(block_buf.bytes());
          copy(copier);
        }
        block_bytes_in = block_buf.bytes();
      }

      // Straight into the sink's memory where it lends it.
      if (const std::span<uint8_t> space = sink->frame_space(bound); !space.empty()) {
        VEK_ASSIGN(const uint64_t frame_len, encoder.encode(block_bytes_in, space));
        VEK_TRY(sink->commit_block(index, frame_len));
      } else {
        frame_buf.resize_uninit(bound);
        VEK_ASSIGN(const uint64_t frame_len, encoder.encode(block_bytes_in, frame_buf.bytes()));
        VEK_TRY(sink->write_compressed_block(index, frame_buf.bytes().first(frame_len)));
      }
    }
  }
  return sink->finalize();
}

Result<Compact> compact_with(const ArrayStorageAny& source, ArrayParams& params, ReadContext& ctx) {
  std::optional<OwnedBlockTableBuilder> builder;
  VEK_TRY(compact_into_builder_dyn(
      source, params, ctx,
      [&](uint64_t nblocks, std::span<const uint32_t> block_shape,
          DecoderCodecConfig codec) -> Result<BlockTableBuilder*> {
        builder.emplace(builder_init(nblocks, block_shape, std::move(codec)));
        return &*builder;
      }));
  VEK_ASSERT(builder.has_value());
  VEK_ASSIGN(OwnedBlockTable table, std::move(*builder).into_table());
  VEK_ASSIGN(Compact node, Compact::make(std::move(table), source.shape(), params));
  // The completed params reproduce the block shape the frames were cut to.
  VEK_ASSERT(node.block_shape() == *params.block_shape());
  return Result<Compact>(std::move(node));
}

Result<ArrayStorageAny> compact_storage(const ArrayStorageAny& source, const std::optional<Dtype>& dtype,
                                        ArrayParams& params, ReadContext& ctx) {
  const Dtype& from = source.dtype().dtype();
  // Until the lazy cast node exists, only the source's own dtype can be
  // compacted; converting wraps the source in a cast node here.
  if (dtype && !(*dtype == from)) [[unlikely]]
    return fail(ErrorKind::UnsupportedDtype, "Unsupported cast from {} to {}", from, *dtype);
  VEK_ASSIGN(Compact node, compact_with(source, params, ctx));
  return ArrayStorageAny::make(std::move(node));
}

}  // namespace vek
