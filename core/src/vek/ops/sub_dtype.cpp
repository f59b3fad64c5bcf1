#include "vek/ops/sub_dtype.hpp"

#include <algorithm>
#include <utility>

#include "vek/dimension.hpp"

namespace vek {

Result<SubDtype> SubDtype::make(ArrayStorageAny inner, std::string_view name) {
  const Dtype& parent = inner.meta().dtype.dtype();
  if (!parent.shape().empty())
    return fail(ErrorKind::UnsupportedDtype,
                "Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}", parent);
  const auto fields = parent.fields();
  const auto field = std::ranges::find_if(fields, [&](const Field& f) { return f.name == name; });
  if (field == fields.end())
    return fail(ErrorKind::UnsupportedDtype, "dtype {} does not have a field named '{}'", parent, name);
  VEK_TRY(check_dtype_size_nonzero(field->dtype));
  // The parent's layout rule already keeps every field inside the element;
  // the view's reads rely on it, so it is checked again here.
  if (uint32_t{field->offset} + field->dtype.itemsize() > parent.itemsize())
    return fail(ErrorKind::UnsupportedDtype, "field '{}' of dtype {} lies outside its element", name, parent);
  return SubDtype(TypeDyn(field->dtype), std::move(inner), field->offset);
}

Result<StridedBuf> SubDtype::read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const {
  const std::span<const uint64_t> parent_shape = shape();
  if (region.size() != parent_shape.size()) return get_range_fail_ndim(parent_shape.size(), region.size());
  VEK_TRY(check_out_buf(out, parent_shape));
  VEK_ASSIGN(StridedBuf parent, inner_.read_data(region, ctx, nullptr));

  DimDyn extents;
  bool empty = false;
  for (const Range& r : region) {
    extents.push_back(r.end - r.start);
    empty |= r.end == r.start;
  }
  if (!out) return empty ? std::move(parent) : std::move(parent).offset_by(offset_);
  StridedBuf view = out->writable_view();
  if (!empty) {
    // Field addresses need not be aligned to the field (packed parents):
    // the copier picks unaligned word moves where they are not.
    const StridedBuf::Data src = parent.data();
    view.copy_from(src.bytes.subspan(offset_), src.strides, extents, dtype_.dtype());
  }
  return view;
}

}  // namespace vek
