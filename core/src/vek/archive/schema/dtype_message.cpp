/*
 * Converts element types between the system's Dtype and the schema record v1::Dtype, and measures
 * how deeply structs nest. dtype_to_proto copies numbers out recursively and cannot fail.
 * dtype_from_proto treats the message as untrusted: it bounds every number before any narrowing
 * cast, builds a scalar or a struct Dtype, and applies the sub-array shape last. Both directions
 * recurse once per struct level.
 */
#include "vek/archive/schema/dtype_message.hpp"

#include <bit>

namespace vek {

v1::Dtype dtype_to_proto(const Dtype& dtype) {
  v1::Dtype msg;
  if (const std::optional<ScalarKind> kind = dtype.scalar_kind()) {
    // Kind codes shift up by one so that 0 stays Unspecified on the wire. Only little-endian is
    // ever written.
    msg.kind = v1::DtypeScalar{static_cast<int32_t>(*kind) + 1, static_cast<int32_t>(v1::Endianness::Little)};
  } else {
    v1::DtypeStruct s;
    s.fields.reserve(dtype.fields().size());
    for (const Field& f : dtype.fields()) {
      v1::DtypeStruct::Field field;
      field.name = f.name;
      field.offset = f.offset;
      // Each field's dtype is boxed in a fresh message, one recursion per nesting level.
      field.dtype = std::make_unique<v1::Dtype>(dtype_to_proto(f.dtype));
      s.fields.push_back(std::move(field));
    }
    msg.kind = std::move(s);
  }
  msg.shape.assign(dtype.shape().begin(), dtype.shape().end());
  msg.itemsize = dtype.itemsize();
  msg.alignment = dtype.alignment().value();
  return msg;
}

namespace {

std::unexpected<Error> shape_too_large() {
  return fail(ErrorKind::InvalidArchive, "dtype shape has too many elements (size overflow)");
}

}  // namespace

Result<Dtype> dtype_from_proto(const v1::Dtype& msg) {
  // Alignment must be a power of two from 1 to 32768. These bounds come before the uint16_t casts
  // below, so those casts keep every bit.
  if (msg.alignment == 0 || msg.alignment > 32768 || !std::has_single_bit(msg.alignment))
    return fail(ErrorKind::InvalidArchive, "invalid dtype alignment: {}", msg.alignment);
  if (msg.itemsize >= 65536)
    return fail(ErrorKind::InvalidArchive, "dtype itemsize exceeds maximum supported itemsize: {}", msg.itemsize);
  VEK_TRY(check_ndim(msg.shape.size()));
  // Each extent is bounded first, so every factor in the product below is under 65536.
  for (uint32_t e : msg.shape)
    if (e >= 65536) return shape_too_large();
  // A zero extent is not refused here: set_shape names it below.
  uint64_t count = 1;
  // The running count stops at 65536, so nothing larger than 65535 * 65535 is ever multiplied.
  // Shape [300, 300] gives 300, then 90000, which is refused. A zero extent drops the count to 0
  // and passes here.
  for (uint32_t e : msg.shape) {
    count *= e;
    if (count >= 65536) return shape_too_large();
  }
  ArrayVec<uint16_t, NDIM_MAX> shape;
  for (uint32_t e : msg.shape) shape.push_back(static_cast<uint16_t>(e));
  const auto itemsize = static_cast<uint16_t>(msg.itemsize);
  // Cannot fail: the alignment was bounded to a power of two above.
  const Alignment alignment = expect_ok(Alignment::make(msg.alignment), "alignment checked above");

  // A placeholder, replaced on every path that reaches set_shape.
  Dtype result = Dtype::plain(ScalarKind::U8);
  if (std::holds_alternative<std::monostate>(msg.kind))
    return fail(ErrorKind::InvalidArchive, "dtype kind is missing (not a scalar or struct)");
  if (const auto* scalar = std::get_if<v1::DtypeScalar>(&msg.kind)) {
    // Wire kinds 1 to SCALAR_KIND_COUNT map back to codes 0 to SCALAR_KIND_COUNT - 1.
    if (scalar->kind < 1 || scalar->kind > static_cast<int32_t>(SCALAR_KIND_COUNT))
      return fail(ErrorKind::InvalidArchive, "unknown dtype scalar kind (unspecified)");
    const auto kind = static_cast<ScalarKind>(scalar->kind - 1);
    if (scalar->endianness == static_cast<int32_t>(v1::Endianness::Big))
      return fail(ErrorKind::InvalidArchive, "big-endian dtypes are not supported");
    if (scalar->endianness != static_cast<int32_t>(v1::Endianness::Little))
      return fail(ErrorKind::InvalidArchive, "unknown dtype endianness (not little or big)");
    const ScalarKindInfo& info = scalar_kind_info(kind);
    // A scalar must keep its kind's natural alignment.
    if (msg.alignment != info.alignment)
      return fail(ErrorKind::InvalidArchive, "dtype alignment {} does not match expected alignment {} for scalar kind {}",
                  msg.alignment, info.alignment, kind);
    // itemsize covers the whole sub-array. A 4-byte kind with shape [2, 3] needs 24, and an empty
    // shape leaves count at 1.
    const uint64_t expected = uint64_t{info.itemsize} * count;
    if (msg.itemsize != expected)
      return fail(ErrorKind::InvalidArchive,
                  "dtype itemsize {} does not match expected itemsize {} for scalar kind {} with shape size {}",
                  msg.itemsize, expected, kind, count);
    result = Dtype::plain(kind);
  } else {
    // Cannot throw: the absent and scalar kinds were handled above.
    const auto& structure = std::get<v1::DtypeStruct>(msg.kind);
    std::vector<Field> fields;
    fields.reserve(structure.fields.size());
    for (const v1::DtypeStruct::Field& f : structure.fields) {
      // At most 65535 keeps the uint16_t cast exact.
      if (f.offset > 65535)
        return fail(ErrorKind::InvalidArchive, "dtype struct field offset exceeds maximum supported offset");
      if (!f.dtype) return fail(ErrorKind::InvalidArchive, "dtype struct field is missing dtype");
      VEK_ASSIGN(Dtype field_dtype, dtype_from_proto(*f.dtype));
      fields.push_back(Field{f.name, static_cast<uint16_t>(f.offset), std::move(field_dtype)});
    }
    Result<Dtype> made = Dtype::new_struct(std::move(fields), shape, itemsize, alignment);
    // Struct layout errors are reported as InvalidArchive, keeping their text.
    if (!made) return fail(ErrorKind::InvalidArchive, "invalid dtype: {}", made.error().message());
    result = std::move(*made);
  }
  if (Status ok = result.set_shape(shape); !ok)
    return fail(ErrorKind::InvalidArchive, "invalid dtype shape: {}", ok.error().message());
  return result;
}

uint32_t dtype_struct_depth(const Dtype& dtype) {
  uint32_t deepest = 0;
  // Each field adds one level to its own depth, so a struct of scalars has depth 1.
  for (const Field& f : dtype.fields()) deepest = std::max(deepest, 1 + dtype_struct_depth(f.dtype));
  return deepest;
}

}  // namespace vek
