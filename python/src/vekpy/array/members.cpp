// The order of the members of `vek.Array`. Every member is defined by the
// family that owns it (families.hpp); a name no family defines yet is
// skipped, and a member a family defines but no list names is a wiring
// fault reported when the type is made.
#include "vekpy/array/members.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>

#include "vek/error.hpp"
#include "vekpy/families.hpp"

namespace vek::py {

namespace {

// Methods in the class's declaration order, then the protocol methods the
// class answers itself, then the operator methods in the order of their
// operators (a method and its reflected twin together).
constexpr std::string_view METHOD_ORDER[] = {
    "numpy", "item", "plain", "compact", "write_to",
    "add", "subtract", "multiply", "divide", "pow",
    "negative", "abs", "exp", "sqrt", "square", "ceil", "floor", "round",
    "all", "any", "max", "min", "argmax", "argmin", "sum", "mean", "prod", "std", "var",
    "cast",
    "reshape", "flatten", "permute_dims", "swapdims", "broadcast", "slice", "squeeze", "unsqueeze",
    "repeat", "flip", "roll", "tile",
    "sin", "cos", "tan", "asin", "acos", "atan", "log",
    "clamp", "sign",
    "is_finite", "is_infinite", "is_nan",
    "insert_dim", "remove_dim",
    // protocol
    "__pos__", "__bool__", "__len__", "__str__", "__repr__", "__array__",
    // operators
    "__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
    "__truediv__", "__rtruediv__", "__floordiv__", "__rfloordiv__", "__pow__", "__rpow__",
    "__lshift__", "__rlshift__", "__rshift__", "__rrshift__",
    "__and__", "__rand__", "__or__", "__ror__", "__xor__", "__rxor__",
    "__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__",
    "__neg__", "__abs__", "__invert__",
};

constexpr std::string_view PROPERTY_ORDER[] = {"shape", "ndim", "size", "dtype", "T", "real", "imag"};

#define VEK_FAMILY_ADDRESS(NAME) &NAME##_FAMILY,
const Family* const FAMILIES[] = {VEK_FAMILIES(VEK_FAMILY_ADDRESS)};
#undef VEK_FAMILY_ADDRESS

const char* member_name(const PyMethodDef& def) { return def.ml_name; }
const char* member_name(const PyGetSetDef& def) { return def.name; }

// Every family's members of one kind (`member` of Family) in the order of
// `names`, then the zeroed terminator the type spec expects.
template <typename Def>
std::vector<Def> in_order(std::span<const std::string_view> names, std::span<const Def> Family::*member,
                          const char* what) {
  std::vector<Def> out;
  for (std::string_view name : names)
    for (const Family* family : FAMILIES)
      for (const Def& def : family->*member)
        if (name == member_name(def)) out.push_back(def);
  for (const Family* family : FAMILIES)
    for (const Def& def : family->*member)
      if (std::ranges::find(names, std::string_view(member_name(def))) == names.end())
        throw Panic(fmt::format("Array {} {} has no place in the member order", what, member_name(def)));
  out.push_back(Def{});
  return out;
}

}  // namespace

// Made once and kept: the type object points into them for good.
PyMethodDef* array_methods() {
  static std::vector<PyMethodDef> methods = in_order<PyMethodDef>(METHOD_ORDER, &Family::methods, "method");
  return methods.data();
}

PyGetSetDef* array_getset() {
  static std::vector<PyGetSetDef> properties = in_order<PyGetSetDef>(PROPERTY_ORDER, &Family::properties, "property");
  return properties.data();
}

const std::vector<PyType_Slot>& array_family_slots() {
  static const std::vector<PyType_Slot> slots = [] {
    std::vector<PyType_Slot> out;
    for (const Family* family : FAMILIES)
      for (const PyType_Slot& slot : family->slots) {
        if (std::ranges::any_of(out, [&](const PyType_Slot& s) { return s.slot == slot.slot; }))
          throw Panic(fmt::format("Array type slot {} is defined by two families", slot.slot));
        out.push_back(slot);
      }
    return out;
  }();
  return slots;
}

}  // namespace vek::py
