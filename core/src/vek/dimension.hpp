// Dims and shapes: small inline lists (at most NDIM_MAX entries, no heap).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/error.hpp"

namespace vek {

inline constexpr size_t NDIM_MAX = 8;

[[noreturn]] void extend_panic();

// Fixed-capacity inline vector: an 8-bit count followed by N slots.
template <typename T, size_t N>
class ArrayVec {
  static_assert(N <= 255);

 public:
  static constexpr size_t CAPACITY = N;
  using value_type = T;

  constexpr ArrayVec() = default;
  constexpr ArrayVec(std::initializer_list<T> values) { extend(std::span<const T>(values.begin(), values.size())); }
  static ArrayVec from(std::span<const T> values) {
    ArrayVec v;
    v.extend(values);
    return v;
  }
  // A list of `count` copies of `value`.
  static ArrayVec filled(size_t count, const T& value) {
    if (count > N) panic("assertion failed: ndim <= NDIM_MAX");
    ArrayVec v;
    std::fill_n(v.data_.begin(), count, value);
    v.len_ = static_cast<uint8_t>(count);
    return v;
  }

  void push_back(const T& value) {
    if (len_ >= N) panic("assertion failed: self.len() < Self::CAPACITY");
    data_[len_++] = value;
  }
  void extend(std::span<const T> values) {
    if (values.size() > N - len_) extend_panic();
    std::copy(values.begin(), values.end(), data_.begin() + len_);
    len_ = static_cast<uint8_t>(len_ + values.size());
  }
  void pop_back() { VEK_ASSERT(len_ > 0); --len_; }
  void clear() { len_ = 0; }
  void truncate(size_t n) { if (n < len_) len_ = static_cast<uint8_t>(n); }

  constexpr size_t size() const { return len_; }
  constexpr bool empty() const { return len_ == 0; }
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  T* begin() { return data_.data(); }
  T* end() { return data_.data() + len_; }
  const T* begin() const { return data_.data(); }
  const T* end() const { return data_.data() + len_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[len_ - 1]; }
  const T& back() const { return data_[len_ - 1]; }
  std::span<T> span() { return {data_.data(), len_}; }
  std::span<const T> span() const { return {data_.data(), len_}; }
  operator std::span<const T>() const { return span(); }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  uint8_t len_ = 0;
  std::array<T, N> data_{};
};

// A half-open range start..end of one dim.
struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  constexpr uint64_t len() const { return end - start; }
  friend constexpr bool operator==(const Range&, const Range&) = default;
};

[[noreturn]] void assert_dim_fail_dyn(size_t count);
[[noreturn]] void assert_dim_fail_fixed(size_t count, size_t n);

// A shape of run-time rank (at most 8 dims).
class DimDyn : public ArrayVec<uint64_t, NDIM_MAX> {
 public:
  using Base = ArrayVec<uint64_t, NDIM_MAX>;
  DimDyn() = default;
  DimDyn(std::initializer_list<uint64_t> v) {
    if (v.size() > NDIM_MAX) assert_dim_fail_dyn(v.size());
    extend(std::span<const uint64_t>(v.begin(), v.size()));
  }
  DimDyn(const Base& b) : Base(b) {}
  // Callers run check_ndim first where the count comes from user input.
  static DimDyn from(std::span<const uint64_t> extents) {
    if (extents.size() > NDIM_MAX) assert_dim_fail_dyn(extents.size());
    DimDyn d;
    d.extend(extents);
    return d;
  }
  size_t ndim() const { return size(); }
  // Product of the extents (1 for 0-d); wraps on overflow: use
  // checked_size() where the shape is untrusted.
  uint64_t element_count() const {
    uint64_t n = 1;
    for (uint64_t e : *this) n *= e;
    return n;
  }
};

// A shape of compile-time rank N (1 to 4).
template <size_t N>
struct Dim {
  static_assert(N >= 1 && N <= 4);
  std::array<uint64_t, N> extents{};
  static Dim from(std::span<const uint64_t> e) {
    if (e.size() != N) assert_dim_fail_fixed(e.size(), N);
    Dim d;
    std::copy(e.begin(), e.end(), d.extents.begin());
    return d;
  }
  static constexpr size_t ndim() { return N; }
  std::span<const uint64_t> span() const { return extents; }
  uint64_t operator[](size_t i) const { return extents[i]; }
  uint64_t& operator[](size_t i) { return extents[i]; }
};

using Region = ArrayVec<Range, NDIM_MAX>;
using Strides = ArrayVec<int64_t, NDIM_MAX>;

// The region covering a whole shape.
Region full_region(std::span<const uint64_t> shape);
// The extent (end - start) of each range.
DimDyn region_extents(std::span<const Range> region);
// True when some range of the region is empty.
bool region_is_empty(std::span<const Range> region);

// The row-major byte strides of `extents` (the last dim's is itemsize),
// and whether `strides` are exactly those.
Strides row_major_strides(std::span<const uint64_t> extents, uint64_t itemsize);
bool is_row_major(std::span<const int64_t> strides, std::span<const uint64_t> extents, uint64_t itemsize);

// ---- Checks --------------------------------------------------------------

std::unexpected<Error> check_dim_fail(size_t count);
std::unexpected<Error> get_range_fail_ndim(size_t shape_ndim, size_t region_ndim);
std::unexpected<Error> check_range_fail(size_t dim, Range range, uint64_t extent);
std::unexpected<Error> shape_overflow_fail(std::span<const uint64_t> shape, uint64_t itemsize);

inline Status check_ndim(size_t count) {
  if (count > NDIM_MAX) [[unlikely]]
    return check_dim_fail(count);
  return {};
}

// The region's rank first, then its ranges dim by dim.
inline Status check_get_range(std::span<const uint64_t> shape, std::span<const Range> region) {
  if (region.size() != shape.size()) [[unlikely]]
    return get_range_fail_ndim(shape.size(), region.size());
  for (size_t d = 0; d < shape.size(); ++d) {
    const Range r = region[d];
    if (!(r.start <= r.end && r.end <= shape[d])) [[unlikely]]
      return check_range_fail(d, r, shape[d]);
  }
  return {};
}

// Product of the extents times itemsize, each step checked.
Result<uint64_t> check_shape_overflow(std::span<const uint64_t> shape, uint64_t itemsize);

}  // namespace vek

template <>
struct fmt::formatter<vek::Range> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const vek::Range& r, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}..{}", r.start, r.end);
  }
};
// fmt's range support prints ArrayVec and DimDyn as [a, b, c].
template <typename T, size_t N>
struct fmt::is_range<vek::ArrayVec<T, N>, char> : std::true_type {};
template <>
struct fmt::is_range<vek::DimDyn, char> : std::true_type {};
