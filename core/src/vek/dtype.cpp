/*
 * Builds and checks dtypes: the constant table of plain dtypes, alignment validation, struct
 * creation, sub-array reshaping and the debugging text form. new_struct sizes the sub-array with
 * checked_shape_size and divides the itemsize down to one element. It then tries the aligned
 * layout test before the packed one and records which one matched. set_shape uses the same size
 * check before it rescales the itemsize. Bad input comes back as a Result error, while a broken
 * internal invariant panics.
 */
#include "vek/dtype.hpp"

#include <bit>

namespace vek {

// Generated from the same kind list as ScalarKind, so entry i is the plain dtype of the kind whose
// value is i.
constinit const TypeDyn PlainTypeDyns::table[SCALAR_KIND_COUNT] = {
#define VEK_X(K, T, NAME) TypeDyn(ScalarKind::K),
    VEK_SCALAR_KINDS(VEK_X)
#undef VEK_X
};

Result<Alignment> Alignment::make(uint64_t bytes) {
  // has_single_bit rejects values such as 48, and the upper bound makes the 16-bit cast below
  // lossless.
  if (bytes == 0 || bytes > 32768 || !std::has_single_bit(bytes))
    return fail(ErrorKind::InvalidArgument,
                "invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768", bytes);
  return Alignment(static_cast<uint16_t>(bytes));
}

namespace {

// The product of sub-array extents, refused the way every shape is.
Result<uint64_t> checked_shape_size(std::span<const uint16_t> shape) {
  if (shape.size() > DTYPE_SHAPE_MAX)
    return fail(ErrorKind::InvalidArgument, "Dtype shape length exceeds the maximum supported dim number {}",
                DTYPE_SHAPE_MAX);
  uint64_t n = 1;
  for (uint16_t e : shape) {
    n *= e;
    // Checked after each multiply, so the product never wraps: with [256, 256] it reaches 65536
    // and fails, while [255, 257] gives 65535 and passes.
    if (n >= 65536) return fail(ErrorKind::InvalidArgument, "Dtype shape overflow");
  }
  // Any zero extent makes the product 0, which both callers would divide by.
  if (n == 0) return fail(ErrorKind::InvalidArgument, "Dtype shape has zero elements");
  return n;
}

// For example, round_up(5, 4) = 8 and round_up(8, 4) = 8; align is never 0 because an Alignment is
// at least 1.
constexpr uint64_t round_up(uint64_t x, uint64_t align) { return (x + align - 1) / align * align; }

}  // namespace

// Sums run in 64 bits: a running end past 65535 can match no 16-bit offset or
// itemsize, so every field of an accepted struct lies inside its element.
bool Dtype::is_packed_struct(std::span<const Field> fields, uint16_t itemsize, Alignment alignment) {
  // Packed means fields back to back in list order with no gaps: i32 at 0 and u8 at 4 need
  // itemsize 5.
  if (alignment.value() != 1) return false;
  uint64_t end = 0;
  for (const Field& f : fields) {
    if (f.offset != end) return false;
    end += f.dtype.itemsize();
  }
  return end == itemsize;
}

bool Dtype::is_aligned_struct(std::span<const Field> fields, uint16_t itemsize, Alignment alignment) {
  uint16_t largest = 1;
  for (const Field& f : fields) largest = std::max(largest, f.dtype.alignment().value());
  // The struct's alignment must be its largest field alignment; an empty field list therefore
  // needs alignment 1 and itemsize 0.
  if (alignment.value() != largest) return false;
  uint64_t end = 0;
  for (const Field& f : fields) {
    // u8 at 0, i32 at 4 and u8 at 8 pass with itemsize 12 and alignment 4, since the end of 9 pads
    // to 12.
    const uint64_t offset = round_up(end, f.dtype.alignment().value());
    if (f.offset != offset) return false;
    end = offset + f.dtype.itemsize();
  }
  return itemsize == round_up(end, alignment.value());
}

Result<Dtype> Dtype::new_struct(std::vector<Field> fields, std::span<const uint16_t> shape, uint16_t itemsize,
                                Alignment alignment) {
  VEK_ASSIGN(const uint64_t count, checked_shape_size(shape));
  // For example, itemsize 24 with shape [2, 3] gives an element size of 4.
  if (itemsize % count != 0)
    return fail(ErrorKind::InvalidArgument, "Dtype itemsize is not a multiple of the shape product");
  const auto element_size = static_cast<uint16_t>(itemsize / count);
  // Tried first, so a layout that passes both tests, such as all-u8 fields with alignment 1, is
  // flagged aligned.
  const bool aligned = is_aligned_struct(fields, element_size, alignment);
  if (!aligned && !is_packed_struct(fields, element_size, alignment))
    return fail(ErrorKind::InvalidArgument, "field offsets are not in a valid packed or aligned layout");

  // Starts from a scalar for its constructor, then overwrites each member; from here
  // kind_or_aligned_ holds the layout flag.
  Dtype d(ScalarKind::U8);
  d.form_ = Form::Struct;
  d.kind_or_aligned_ = aligned ? 1 : 0;
  d.itemsize_ = itemsize;
  d.shape_ = DtypeShape::from(shape);
  d.alignment_ = alignment;
  d.fields_ = std::make_shared<const std::vector<Field>>(std::move(fields));
  return d;
}

Status Dtype::set_shape(std::span<const uint16_t> shape) {
  VEK_ASSIGN(const uint64_t new_count, checked_shape_size(shape));
  const uint64_t current_count = shape_size();
  if (current_count == 0)
    return fail(ErrorKind::InvalidArgument,
                "Cannot set the shape of a dtype whose current shape has zero elements: {}", shape_);
  if (itemsize_ % current_count != 0) panic("assertion failed: self.itemsize().is_multiple_of(current_shape_size)");
  // Dividing first keeps the per-element size: itemsize 12 with count 6, reshaped to [4], gives 8.
  const uint64_t new_itemsize = itemsize_ / current_count * new_count;
  if (new_itemsize > 65535) return fail(ErrorKind::InvalidArgument, "Dtype shape overflow");
  itemsize_ = static_cast<uint16_t>(new_itemsize);
  shape_ = DtypeShape::from(shape);
  return {};
}

// Nested struct fields recurse into this method; doubled braces print as literal braces.
void Dtype::write_debug(std::string& out) const {
  auto it = std::back_inserter(out);
  if (form_ == Form::Scalar) {
    fmt::format_to(it, "Dtype {{ scalar: {}", static_cast<ScalarKind>(kind_or_aligned_));
  } else {
    out += "Dtype { fields: [";
    bool first = true;
    for (const Field& f : fields()) {
      if (!first) out += ", ";
      first = false;
      fmt::format_to(it, "({}, {}, ", debug_quote(f.name), f.offset);
      f.dtype.write_debug(out);
      out += ')';
    }
    out += ']';
  }
  fmt::format_to(it, ", shape: {}, itemsize: {}, alignment: {} }}", shape_, itemsize_, alignment_.value());
}

std::string Dtype::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

std::unexpected<Error> fail_check_dtype(const Dtype& found, const Dtype& expected) {
  return fail(ErrorKind::UnsupportedDtype, "expected dtype {} but got {}", expected, found);
}

std::unexpected<Error> fail_check_dtype_size_nonzero(const Dtype& dtype) {
  return fail(ErrorKind::UnsupportedDtype, "arrays of a zero-sized dtype are not supported: {}", dtype);
}

}  // namespace vek
