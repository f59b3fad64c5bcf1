// Dims and shapes given as Python arguments: one integer or a tuple of
// integers, and signed dims brought into range of an array's ndim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vek/dimension.hpp"
#include "vekpy/py/ref.hpp"

namespace vek::py {

// An argument that is one integer (`Item`) or a tuple of integers (`Tuple`,
// any length). Instantiated for int32_t (dims), int64_t (shapes) and
// uint64_t (read sizes).
template <typename T>
class ItemOrTuple {
 public:
  using Tuple = std::vector<T>;

  ItemOrTuple(T item) : value_(item) {}
  ItemOrTuple(Tuple tuple) : value_(std::move(tuple)) {}

  // A tuple (or subclass) is converted item by item, an item's error
  // unchanged. Anything else is converted as one integer; if that raises
  // TypeError, TypeError "expected an int, or a tuple of ints, got {}"
  // replaces it (so lists are refused with that message).
  static ItemOrTuple extract(PyObject* obj);

  bool is_item() const { return std::holds_alternative<T>(value_); }
  T item() const { return std::get<T>(value_); }
  const Tuple& tuple() const { return std::get<Tuple>(value_); }

  // The values as a list of at most 8; a longer tuple raises ValueError
  // "Number of dimensions {} exceeds the maximum supported {}". Values are
  // not examined.
  ArrayVec<T, NDIM_MAX> into_dim_array() const;

  friend bool operator==(const ItemOrTuple&, const ItemOrTuple&) = default;

 private:
  std::variant<T, Tuple> value_;
};

extern template class ItemOrTuple<int32_t>;
extern template class ItemOrTuple<int64_t>;
extern template class ItemOrTuple<uint64_t>;

using DimList = ArrayVec<size_t, NDIM_MAX>;

// One signed dim in range for `ndim`: valid when -ndim <= dim < ndim, a
// negative dim counted from the end; else ValueError "dim {} is out of
// bounds for array of dimension {}".
size_t normalize_dim(int32_t dim, size_t ndim);

// Checks ndim <= 8 and dims.size() <= 8 (ValueError "Number of dimensions
// {} exceeds the maximum supported {}"), then normalises each dim in order.
// Order and duplicates are kept.
DimList normalize_dims(std::span<const int32_t> dims, size_t ndim);

// A given dim as normalize_dim; an absent one means dim 0 of a 1-d array
// and is refused otherwise with ValueError "dim must be specified for
// arrays with ndim != 1".
size_t normalize_dim_optional(std::optional<int32_t> dim, size_t ndim);

}  // namespace vek::py
