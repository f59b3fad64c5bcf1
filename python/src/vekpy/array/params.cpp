#include "vekpy/array/params.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vekpy/py/convert.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vekpy/util/dims.hpp"

namespace vek::py {
namespace {

std::string_view utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &size);
  if (!s) throw_error_already_set();
  return {s, static_cast<size_t>(size)};
}

// Takes the current Python exception and renders it as "{type}: {message}",
// the form in which a failed value conversion is embedded in the key's
// TypeError.
std::string take_current_error_text() {
#if PY_VERSION_HEX >= 0x030C0000
  Ref exc = Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref type_ref = Ref::steal(type);
  Ref tb_ref = Ref::steal(tb);
  Ref exc = Ref::steal(value);
#endif
  if (!exc) return "?";
  std::string out = type_name(exc.get());
  out += ": ";
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  Py_ssize_t size = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (s) {
    out.append(s, static_cast<size_t>(size));
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

// The interpreter's sequence check, or a registered collections.abc.Sequence
// (NumPy arrays pass the former).
bool is_sequence(PyObject* obj) { return PySequence_Check(obj) || is_abc_sequence(obj); }

// A sequence other than str, converted item by item in order; the first
// failing item fails the whole value.
template <typename Item>
std::vector<Item> extract_list(PyObject* obj, std::string_view items, Item (*extract_item)(PyObject*)) {
  if (PyUnicode_Check(obj)) raisef(PyExc_TypeError, "a str cannot be taken as a sequence of {}", items);
  if (!is_sequence(obj)) raise_not_instance(obj, "Sequence");
  std::vector<Item> out;
  Ref it = Ref::checked(PyObject_GetIter(obj));
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(extract_item(item.get()));
  if (PyErr_Occurred()) throw_error_already_set();
  return out;
}

// A block extent: any integer (through __index__); one outside u32 is
// refused with the value and the range in the text.
uint32_t extract_u32(PyObject* obj) {
  constexpr uint32_t MAX = std::numeric_limits<uint32_t>::max();
  Ref index = Ref::checked(PyNumber_Index(obj));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw_error_already_set();
  if (overflow == 0 && v >= 0 && v <= MAX) return static_cast<uint32_t>(v);
  Ref text = Ref::steal(PyObject_Str(index.get()));
  // Past the interpreter's digit limit str() fails; the range still says it.
  if (!text) PyErr_Clear();
  raisef(PyExc_OverflowError, "{} is out of range for u32 (0 to {})", text ? utf8(text.get()) : "the value", MAX);
}

// Stored as 0/1: std::vector<bool> has no contiguous storage to lend.
uint8_t extract_flag(PyObject* obj) { return kind::Bool::extract(obj) ? 1 : 0; }

std::string extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_not_instance(obj, "str");
  return std::string(utf8(obj));
}

// Converts a value with `extract`; its Python error becomes TypeError
// "{key} must be of type {type}: {inner error}".
template <typename Extract>
auto convert_value(PyObject* value, std::string_view key, std::string_view type, Extract extract) {
  try {
    return extract(value);
  } catch (const ErrorAlreadySet&) {
    const std::string inner = take_current_error_text();
    raisef(PyExc_TypeError, "{} must be of type {}: {}", key, type, inner);
  }
}

// A snapshot of the dict, keyed by the UTF-8 bytes of its keys (std::string
// orders bytes as unsigned char). Values are borrowed from the snapshot.
class Entries {
 public:
  explicit Entries(PyObject* dict) : snapshot_(Ref::checked(PyDict_Copy(dict))) {
    // The copy is private to this call, so walking it runs no other code
    // that could change it.
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(snapshot_.get(), &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise_not_instance(key, "str");
      entries_.emplace(std::string(utf8(key)), value);
    }
  }

  // Removes `key`; its value, or null when it is absent or None.
  PyObject* take(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    PyObject* value = it->second;
    entries_.erase(it);
    return value == Py_None ? nullptr : value;
  }

  // The keys not taken, in ascending byte order.
  void refuse_leftovers() const {
    if (entries_.empty()) return;
    std::string keys;
    for (const auto& [key, value] : entries_) {
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    raisef(PyExc_TypeError, "Unexpected array params kwargs: {}", keys);
  }

 private:
  Ref snapshot_;
  std::map<std::string, PyObject*, std::less<>> entries_;
};

template <typename T, typename Extract>
std::optional<T> take_converted(Entries& entries, std::string_view key, std::string_view type, Extract extract) {
  PyObject* value = entries.take(key);
  if (!value) return std::nullopt;
  return convert_value(value, key, type, extract);
}

Filter filter_from_name(std::string_view name) {
  if (name == "byte-shuffle") return Filter::ByteShuffle;
  if (name == "bit-shuffle") return Filter::BitShuffle;
  raisef(PyExc_ValueError, "Unsupported filter: {}", name);
}

}  // namespace

ArrayParams resolve_array_params(PyObject* params) {
  if (!params || params == Py_None) return {};
  Entries entries(kind::Dict::extract(params));

  // Every value is converted, and unknown keys refused, before anything is
  // applied: a type error wins over every later check.
  const auto block_shape = take_converted<std::vector<uint32_t>>(
      entries, "block_shape", "list[u32]", [](PyObject* v) { return extract_list(v, "ints", &extract_u32); });
  const auto fixed_dims = take_converted<std::vector<uint8_t>>(
      entries, "block_shape_fixed_dims", "list[bool]", [](PyObject* v) { return extract_list(v, "bools", &extract_flag); });
  const auto block_size = take_converted<uint64_t>(entries, "block_size", "u64", &kind::UInt64::extract);
  const auto read_size =
      take_converted<ItemOrTuple<uint64_t>>(entries, "read_size", "ItemOrTuple<u64>", &ItemOrTuple<uint64_t>::extract);
  const auto codec = take_converted<std::string>(entries, "codec", "str", &extract_str);
  const auto level = take_converted<int32_t>(entries, "compression_level", "i32", &kind::Int32::extract);
  const auto filters = take_converted<std::vector<std::string>>(
      entries, "filters", "list[str]", [](PyObject* v) { return extract_list(v, "strs", &extract_str); });
  entries.refuse_leftovers();

  ArrayParams out;
  // More than 8 block dims is ordinary bad input: the setter's error becomes
  // RuntimeError, not an internal error.
  if (block_shape) into_py_result(out.block_shape(*block_shape));
  if (fixed_dims) {
    auto flags = std::make_unique<bool[]>(fixed_dims->size());
    for (size_t i = 0; i < fixed_dims->size(); ++i) flags[i] = (*fixed_dims)[i] != 0;
    into_py_result(out.block_shape_fixed_dims(std::span<const bool>(flags.get(), fixed_dims->size())));
  }
  if (block_size) out.block_size(*block_size);
  if (read_size) {
    if (read_size->is_item()) {
      out.read_size(read_size->item(), read_size->item());
    } else {
      const auto& sizes = read_size->tuple();
      if (sizes.empty() || sizes.size() > 2)
        raisef(PyExc_ValueError, "read_size must be a scalar or a 2-element tuple, got {} elements", sizes.size());
      out.read_size(sizes.front(), sizes.back());
    }
  }
  if (codec) {
    if (*codec != "zstd") raisef(PyExc_ValueError, "Unsupported codec: {}", *codec);
    out.codec();
  }
  if (level) into_py_result(out.level(*level));
  if (filters) {
    std::vector<Filter> chain;
    chain.reserve(filters->size());
    for (const std::string& name : *filters) chain.push_back(filter_from_name(name));
    into_py_result(out.filters(chain));
  }
  return out;
}

}  // namespace vek::py
