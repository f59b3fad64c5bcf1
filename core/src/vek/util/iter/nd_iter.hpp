// Row-major iteration over an n-d index box [begin, end), with extensions
// that keep values derived from the position (running offsets, the part of a
// region inside the current block) up to date as the index moves.
//
// A step touches only the dims that change: the last dim moves on, and a dim
// that runs out wraps back to its begin and hands the step to the dim before
// it. Extensions follow with additions; nothing divides per step and nothing
// allocates (every list is inline with capacity NDIM_MAX).
//
// Generic over the dimension type: DimDyn (rank up to 8) or Dim<N> (rank 1 to
// 4, where the per-dim loops get compile-time bounds).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "vek/dimension.hpp"

namespace vek {

// A per-dim list of the given rank with every entry `value`.
template <typename D>
D nd_dim_filled(size_t ndim, uint64_t value) {
  if constexpr (std::is_same_v<D, DimDyn>) {
    return DimDyn(DimDyn::Base::filled(ndim, value));
  } else {
    if (ndim != D::ndim()) assert_dim_fail_fixed(ndim, D::ndim());
    D d;
    d.extents.fill(value);
    return d;
  }
}

// ---- Extensions ------------------------------------------------------------
//
// An extension provides, and NdIter calls directly (no virtual dispatch):
//   bool check_ndim(size_t ndim) const;      every per-dim list has ndim entries
//   void advance_dim(size_t dim, const D& index);                 index[dim] grew by one
//   void reset_dim(size_t dim, const D& index, uint64_t extent);  index[dim] rewound to begin
//   Value value() const;                     copied into every item

// No state and an empty value.
struct NdIterExtNone {
  struct Value {
    friend bool operator==(Value, Value) = default;
  };
  bool check_ndim(size_t) const { return true; }
  template <typename D>
  void advance_dim(size_t, const D&) {}
  template <typename D>
  void reset_dim(size_t, const D&, uint64_t) {}
  Value value() const { return {}; }
};

// Two extensions side by side; hooks go to `first`, then to `second`.
template <typename A, typename B>
struct NdIterExtPair {
  using Value = std::pair<typename A::Value, typename B::Value>;
  A first;
  B second;

  bool check_ndim(size_t ndim) const { return first.check_ndim(ndim) && second.check_ndim(ndim); }
  template <typename D>
  void advance_dim(size_t dim, const D& index) {
    first.advance_dim(dim, index);
    second.advance_dim(dim, index);
  }
  template <typename D>
  void reset_dim(size_t dim, const D& index, uint64_t extent) {
    first.reset_dim(dim, index, extent);
    second.reset_dim(dim, index, extent);
  }
  Value value() const { return {first.value(), second.value()}; }
};

// A running offset: start + Σ (index[d] − begin[d]) × strides[d]. Strides and
// offset are unsigned and wrap, so a stride may stand for a backward step.
template <typename D, typename T = uint64_t>
struct NdIterExtStridesOffset {
  using Value = T;
  D strides;
  T offset = 0;

  bool check_ndim(size_t ndim) const { return strides.ndim() == ndim; }
  void advance_dim(size_t dim, const D&) { offset += static_cast<T>(strides[dim]); }
  void reset_dim(size_t dim, const D&, uint64_t extent) {
    offset -= static_cast<T>(strides[dim]) * static_cast<T>(extent - 1);
  }
  T value() const { return offset; }
};

// N running offsets, each following its own stride list.
template <typename D, typename T, size_t N>
struct NdIterExtStridesOffsetMulti {
  using Value = std::array<T, N>;
  std::array<D, N> strides;
  std::array<T, N> offsets{};

  bool check_ndim(size_t ndim) const {
    return std::all_of(strides.begin(), strides.end(), [&](const D& s) { return s.ndim() == ndim; });
  }
  void advance_dim(size_t dim, const D&) {
    for (size_t i = 0; i < N; ++i) offsets[i] += static_cast<T>(strides[i][dim]);
  }
  void reset_dim(size_t dim, const D&, uint64_t extent) {
    for (size_t i = 0; i < N; ++i) offsets[i] -= static_cast<T>(strides[i][dim]) * static_cast<T>(extent - 1);
  }
  Value value() const { return offsets; }
};

// Where a region [b, e) of one dim meets a grid of blocks of extent s.
struct BlockDimRange {
  uint64_t first_block;   // b / s
  uint64_t first_offset;  // b mod s
  uint64_t first_size;    // min(e − b, s − b mod s)
  // The block holding e: one past the last touched block when e is a
  // multiple of s, and then never visited (its last_size is 0).
  uint64_t last_block;
  uint64_t last_offset;  // b mod s when the region starts and ends in one block, else 0
  uint64_t last_size;    // (e mod s) − last_offset

  // Divides once here so that stepping only compares. Panics on s = 0.
  static BlockDimRange compute(uint64_t begin, uint64_t end, uint64_t block_extent);
  friend bool operator==(const BlockDimRange&, const BlockDimRange&) = default;
};

// The part of the current block that the region covers: per dim, where it
// starts inside the block and how long it is.
template <typename D>
struct NdBlockPart {
  D offset;
  D size;
  friend bool operator==(const NdBlockPart&, const NdBlockPart&) = default;
};

// Iterates block indices; keeps the region's part of the current block.
template <typename D>
struct NdIterExtBlockOffsetSize {
  using Value = NdBlockPart<D>;
  D block_shape;
  ArrayVec<BlockDimRange, NDIM_MAX> ranges;
  D offset;
  D size;

  // Facts of the region [begin, end) (in elements) against `block_shape`;
  // starts with the values of the grid's first block.
  static NdIterExtBlockOffsetSize for_region(const D& begin, const D& end, const D& block_shape);

  bool check_ndim(size_t ndim) const { return block_shape.ndim() == ndim && ranges.size() == ndim; }
  void advance_dim(size_t dim, const D& index) {
    const BlockDimRange& r = ranges[dim];
    if (index[dim] == r.last_block) {
      offset[dim] = r.last_offset;
      size[dim] = r.last_size;
    } else {
      offset[dim] = 0;
      size[dim] = block_shape[dim];
    }
  }
  void reset_dim(size_t dim, const D& index, uint64_t) {
    const BlockDimRange& r = ranges[dim];
    if (index[dim] == r.first_block) {
      offset[dim] = r.first_offset;
      size[dim] = r.first_size;
    } else {
      offset[dim] = 0;
      size[dim] = block_shape[dim];
    }
  }
  Value value() const { return {offset, size}; }
};

template <typename D>
NdIterExtBlockOffsetSize<D> NdIterExtBlockOffsetSize<D>::for_region(const D& begin, const D& end,
                                                                    const D& block_shape) {
  const size_t ndim = begin.ndim();
  VEK_ASSERT(end.ndim() == ndim);
  VEK_ASSERT(block_shape.ndim() == ndim);
  NdIterExtBlockOffsetSize ext{block_shape, {}, nd_dim_filled<D>(ndim, 0), nd_dim_filled<D>(ndim, 0)};
  for (size_t dim = 0; dim < ndim; ++dim) {
    VEK_ASSERT(begin[dim] <= end[dim]);
    const BlockDimRange r = BlockDimRange::compute(begin[dim], end[dim], block_shape[dim]);
    ext.ranges.push_back(r);
    ext.offset[dim] = r.first_offset;
    ext.size[dim] = r.first_size;
  }
  return ext;
}

// ---- Iterator ----------------------------------------------------------------

template <typename D, typename V>
struct NdIterItem {
  D index;
  V value;  // the extension's value at `index`
};

template <typename D, typename E = NdIterExtNone>
class NdIter {
 public:
  using Item = NdIterItem<D, typename E::Value>;

  // Starts at begin. Ranks must agree and begin[d] <= end[d] (panics otherwise).
  static NdIter new_with_begin(const D& begin, const D& end, E extensions) {
    const size_t ndim = begin.ndim();
    VEK_ASSERT(end.ndim() == begin.ndim());
    VEK_ASSERT(extensions.check_ndim(ndim));
    NdIter it{begin, std::move(extensions)};
    bool empty = false;
    for (size_t d = 0; d < ndim; ++d) {
      VEK_ASSERT(begin[d] <= end[d]);
      it.shape_[d] = end[d] - begin[d];
      empty |= it.shape_[d] == 0;
    }
    it.remaining_ = it.shape_;
    // A rank-0 box has exactly one position.
    it.done_ = ndim > 0 && empty;
    return it;
  }

  // The current position and the extension's value, then one step on.
  std::optional<Item> next() {
    if (done_) return std::nullopt;
    Item item{index_, extensions_.value()};
    size_t d = index_.ndim();
    for (;;) {
      if (d == 0) {
        done_ = true;
        break;
      }
      --d;
      if (--remaining_[d] != 0) {
        ++index_[d];
        extensions_.advance_dim(d, index_);
        break;
      }
      remaining_[d] = shape_[d];
      index_[d] -= shape_[d] - 1;
      extensions_.reset_dim(d, index_, shape_[d]);
    }
    return item;
  }

  bool done() const { return done_; }
  const D& shape() const { return shape_; }
  const E& extensions() const { return extensions_; }

 private:
  NdIter(const D& begin, E extensions) : shape_(begin), remaining_(begin), index_(begin), extensions_(std::move(extensions)) {}

  D shape_;
  D remaining_;  // positions left in the current sweep of each dim, the current one included
  D index_;
  E extensions_;
  bool done_ = false;
};

// Gathers begin, end and extensions; `build` validates once.
template <typename D, typename E = NdIterExtNone>
struct NdIterBuilder {
  D begin;
  D end;
  E extensions;

  NdIterBuilder(D begin_, D end_)
    requires std::is_same_v<E, NdIterExtNone>
      : begin(std::move(begin_)), end(std::move(end_)), extensions{} {}
  NdIterBuilder(D begin_, D end_, E extensions_)
      : begin(std::move(begin_)), end(std::move(end_)), extensions(std::move(extensions_)) {}

  // This builder's begin and end must be the block-grid range of the region
  // [region_begin, region_end): per dim b / s up to ceil(e / s), or up to
  // b / s when the region is empty in that dim. Items then carry block
  // indices, and the part of block k in dim d is the global range
  // [k × s + offset[d], k × s + offset[d] + size[d]).
  NdIterBuilder<D, NdIterExtBlockOffsetSize<D>> with_block_offset_size_ext(const D& region_begin,
                                                                           const D& region_end,
                                                                           const D& block_shape) const
    requires std::is_same_v<E, NdIterExtNone>
  {
    return {begin, end, NdIterExtBlockOffsetSize<D>::for_region(region_begin, region_end, block_shape)};
  }

  NdIter<D, E> build() const { return NdIter<D, E>::new_with_begin(begin, end, extensions); }
};

}  // namespace vek
