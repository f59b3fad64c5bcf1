// Dtypes: a scalar kind or a struct of named fields, either possibly a small
// sub-array, with its itemsize and alignment.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vek/dimension.hpp"
#include "vek/element_type.hpp"
#include "vek/error.hpp"

namespace vek {

inline constexpr size_t DTYPE_SHAPE_MAX = 4;
// Sub-array extents of one element.
using DtypeShape = ArrayVec<uint16_t, DTYPE_SHAPE_MAX>;

// A byte alignment: a power of two from 1 to 32768.
class Alignment {
 public:
  static Result<Alignment> make(uint64_t bytes);
  static constexpr Alignment of_kind(ScalarKind kind) { return Alignment(scalar_kind_info(kind).alignment); }

  constexpr uint16_t value() const { return value_; }
  friend constexpr bool operator==(Alignment, Alignment) = default;

 private:
  constexpr explicit Alignment(uint16_t value) : value_(value) {}
  uint16_t value_;
};

struct Field;

class Dtype {
 public:
  enum class Form : uint8_t { Scalar = 0, Struct = 1 };

  // The kind with its natural itemsize and alignment, no sub-array.
  static Dtype plain(ScalarKind kind) { return Dtype(kind); }
  // A scalar of any itemsize and alignment, unchecked: only the plain ones
  // reach typed code; others are carried, printed and compared.
  static Dtype scalar(ScalarKind kind, uint16_t itemsize, Alignment alignment) {
    Dtype d(kind);
    d.itemsize_ = itemsize;
    d.alignment_ = alignment;
    return d;
  }
  // itemsize covers the whole element, sub-array included. The fields must
  // lie in the aligned or the packed layout, tested in list order.
  static Result<Dtype> new_struct(std::vector<Field> fields, std::span<const uint16_t> shape, uint16_t itemsize,
                                  Alignment alignment);
  // Layout tests over one struct element (itemsize without the sub-array).
  static bool is_packed_struct(std::span<const Field> fields, uint16_t itemsize, Alignment alignment);
  static bool is_aligned_struct(std::span<const Field> fields, uint16_t itemsize, Alignment alignment);

  // Replaces the sub-array shape, rescaling the itemsize; unchanged on error.
  Status set_shape(std::span<const uint16_t> shape);

  Form form() const { return form_; }
  bool is_scalar() const { return form_ == Form::Scalar; }
  bool is_struct() const { return form_ == Form::Struct; }
  std::optional<ScalarKind> scalar_kind() const {
    if (form_ != Form::Scalar) return std::nullopt;
    return static_cast<ScalarKind>(kind_or_aligned_);
  }
  // Set for a struct whose fields form the aligned (C) layout.
  bool aligned_flag() const { return form_ == Form::Struct && kind_or_aligned_ != 0; }
  uint16_t itemsize() const { return itemsize_; }
  Alignment alignment() const { return alignment_; }
  const DtypeShape& shape() const { return shape_; }
  // Product of the sub-array extents (1 without a sub-array).
  uint64_t shape_size() const {
    uint64_t n = 1;
    for (uint16_t e : shape_) n *= e;
    return n;
  }
  // Empty for a scalar.
  inline std::span<const Field> fields() const;

  // Natural itemsize and alignment of a scalar kind, no sub-array.
  bool is_plain() const {
    if (form_ != Form::Scalar || !shape_.empty()) return false;
    const ScalarKindInfo& k = scalar_kind_info(static_cast<ScalarKind>(kind_or_aligned_));
    return itemsize_ == k.itemsize && alignment_.value() == k.alignment;
  }
  // The typed paths' check: a few fixed fields, no field list touched.
  bool is_plain_of(ScalarKind kind) const {
    return form_ == Form::Scalar && kind_or_aligned_ == static_cast<uint8_t>(kind) && shape_.empty() &&
           itemsize_ == scalar_kind_info(kind).itemsize && alignment_.value() == scalar_kind_info(kind).alignment;
  }

  // Dtype { scalar: I16, shape: [2, 3], itemsize: 12, alignment: 2 }
  std::string debug() const;
  void write_debug(std::string& out) const;

  friend bool operator==(const Dtype& a, const Dtype& b);

 private:
  friend class TypeDyn;
  constexpr explicit Dtype(ScalarKind kind)
      : form_(Form::Scalar),
        kind_or_aligned_(static_cast<uint8_t>(kind)),
        itemsize_(scalar_kind_info(kind).itemsize),
        alignment_(Alignment::of_kind(kind)) {}

  Form form_;
  uint8_t kind_or_aligned_;  // ScalarKind of a scalar; aligned flag of a struct
  uint16_t itemsize_;
  DtypeShape shape_;
  Alignment alignment_;
  // Shared and immutable: copies are cheap and behave as deep copies.
  std::shared_ptr<const std::vector<Field>> fields_;
};

struct Field {
  std::string name;
  uint16_t offset;
  Dtype dtype;
  friend bool operator==(const Field&, const Field&) = default;
};

inline std::span<const Field> Dtype::fields() const {
  if (!fields_) return {};
  return *fields_;
}

// Same count, and field by field the same name, offset and dtype.
inline bool fields_eq(std::span<const Field> a, std::span<const Field> b) { return std::ranges::equal(a, b); }

// The aligned flag is not compared: it follows from the layout.
inline bool operator==(const Dtype& a, const Dtype& b) {
  if (a.form_ != b.form_ || a.itemsize_ != b.itemsize_ || a.alignment_ != b.alignment_ || !(a.shape_ == b.shape_))
    return false;
  if (a.form_ == Dtype::Form::Scalar) return a.kind_or_aligned_ == b.kind_or_aligned_;
  return a.fields_ == b.fields_ || fields_eq(a.fields(), b.fields());
}

// The run-time element type.
class TypeDyn {
 public:
  explicit TypeDyn(Dtype dtype) : dtype_(std::move(dtype)) {}
  const Dtype& dtype() const { return dtype_; }

  // The process-wide constant of a kind's plain dtype, which nodes answer
  // from `dtype()` by reference.
  static inline const TypeDyn& plain(ScalarKind kind);
  template <Element T>
  static const TypeDyn& of() {
    return plain(Ty<T>::kind);
  }

  friend bool operator==(const TypeDyn&, const TypeDyn&) = default;

 private:
  friend struct PlainTypeDyns;
  constexpr explicit TypeDyn(ScalarKind kind) : dtype_(kind) {}
  Dtype dtype_;
};

// Constant-initialised, so usable from other static initialisers.
struct PlainTypeDyns {
  static const TypeDyn table[SCALAR_KIND_COUNT];
};

inline const TypeDyn& TypeDyn::plain(ScalarKind kind) {
  (void)scalar_kind_info(kind);  // range check
  return PlainTypeDyns::table[static_cast<size_t>(kind)];
}

template <Element T>
const Dtype& Ty<T>::dtype() {
  return TypeDyn::plain(kind).dtype();
}
template <Element T>
const TypeDyn& Ty<T>::type_dyn() {
  return TypeDyn::plain(kind);
}

// ---- Checks --------------------------------------------------------------

std::unexpected<Error> fail_check_dtype(const Dtype& found, const Dtype& expected);
std::unexpected<Error> fail_check_dtype_size_nonzero(const Dtype& dtype);

inline Status check_dtype(const Dtype& expected, const Dtype& found) {
  if (!(found == expected)) [[unlikely]]
    return fail_check_dtype(found, expected);
  return {};
}

inline Status check_dtype_size_nonzero(const Dtype& dtype) {
  if (dtype.itemsize() == 0) [[unlikely]]
    return fail_check_dtype_size_nonzero(dtype);
  return {};
}

}  // namespace vek

// Display: the short name of a plain dtype, the debugging form otherwise.
template <>
struct fmt::formatter<vek::Dtype> : fmt::formatter<std::string_view> {
  auto format(const vek::Dtype& d, format_context& ctx) const {
    using Base = fmt::formatter<std::string_view>;
    if (d.is_plain()) return Base::format(vek::scalar_kind_info(*d.scalar_kind()).short_name, ctx);
    return Base::format(d.debug(), ctx);
  }
};
template <>
struct fmt::formatter<vek::Alignment> : fmt::formatter<uint16_t> {
  auto format(vek::Alignment a, format_context& ctx) const { return fmt::formatter<uint16_t>::format(a.value(), ctx); }
};
