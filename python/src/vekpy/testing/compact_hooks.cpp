/*
 * Two test hooks for compact storage. compact_info reads a compact Array's block table and spec
 * into a dict, including each block's raw frame and, on request, each block decoded. decode_counts
 * runs the Array's numpy read with a CompactReadStatsScope active, to report which compact blocks
 * that read decoded and by which path. Both hooks check that their first argument is an Array, and
 * add_compact_hooks registers them through HOOKS.
 */
#include "vekpy/testing/hooks.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "vekpy/array/array.hpp"
#include "vekpy/array/numpy_read.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"
#include "vek/storage/compact.hpp"

namespace vek::py {
namespace {

Ref int_obj(uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }

Ref bytes_obj(std::span<const uint8_t> bytes) {
  return Ref::checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

template <typename T>
Ref int_tuple(std::span<const T> values) {
  Ref out = Ref::checked(PyTuple_New(std::ssize(values)));
  // SET_ITEM steals the new int's reference, which is why it is released.
  for (size_t i = 0; i < values.size(); ++i) PyTuple_SET_ITEM(out.get(), i, int_obj(values[i]).release());
  return out;
}

void set_item(PyObject* dict, const char* key, const Ref& value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_error_already_set();
}

void append(PyObject* list, const Ref& value) {
  if (PyList_Append(list, value.get()) < 0) throw_error_already_set();
}

// Anything that is not an Array is rejected here, before array_of is used on it.
PyObject* array_object(const Arg& arg) {
  PyObject* obj = arg.get<kind::Any>();
  if (!is_array(obj)) raise_not_instance(obj, "Array");
  return obj;
}

constexpr char COMPACT_INFO_DOC[] =
    "compact_info(array, *, decode=False)\n--\n\n"
    "Test hook: the stored layout of a compact Array as a dict: shape, block_shape, block_size (items per "
    "block), nblocks, filters (names), level, target_block_size, read_size (min, max), kind, elementwise_cost, "
    "entries ((offset, length) per block index), frames (bytes per block index) and, with decode, blocks (each "
    "block decoded, padding included).";
Ref compact_info(const Args& a) {
  const Array& array = array_of(array_object(a[0]));
  const bool decode = a[1].get_or<kind::Bool>(false);
  // as_compact is null for any other storage, and that case is reported as ValueError.
  const CompactBorrowed* view = array.storage().as_compact();
  if (!view) raise(PyExc_ValueError, "not a compact array");
  const BorrowedBlockTable& table = view->table();
  const ArraySpec spec = view->spec();

  Ref info = Ref::checked(PyDict_New());
  PyObject* d = info.get();
  set_item(d, "shape", int_tuple(view->shape()));
  set_item(d, "block_shape", int_tuple(std::span<const uint32_t>(view->block_shape())));
  set_item(d, "block_size", int_obj(table.block_size()));
  set_item(d, "nblocks", int_obj(table.nblocks()));
  Ref filters = Ref::checked(PyList_New(0));
  for (Filter f : table.codec().filters)
    append(filters.get(), make_str(f == Filter::ByteShuffle ? "byte-shuffle" : "bit-shuffle"));
  set_item(d, "filters", filters);
  set_item(d, "level", Ref::checked(PyLong_FromLong(spec.encoder().level())));
  set_item(d, "target_block_size", int_obj(spec.block_size()));
  set_item(d, "read_size", Ref::checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(spec.read_size().min),
                                                      static_cast<unsigned long long>(spec.read_size().max))));
  set_item(d, "kind", int_obj(spec.kind()));
  set_item(d, "elementwise_cost", Ref::checked(PyFloat_FromDouble(spec.elementwise_cost())));

  const std::span<const uint8_t> data = table.data();
  const std::span<const BlockLocation2> entries = table.entries();
  Ref locations = Ref::checked(PyList_New(0));
  Ref frames = Ref::checked(PyList_New(0));
  for (uint64_t i = 0; i < table.nblocks(); ++i) {
    // Each BlockLocation2 holds two blocks, so block i is at slot i % 2 of entry i / 2. For
    // example, block 5 is slot 1 of entry 2.
    const BlockLocation2& e = entries[i / 2];
    const uint64_t offset = e.offsets[i % 2];
    const uint64_t length = e.lengths[i % 2];
    // offset is checked first so that data.size() - offset cannot wrap, and length is compared
    // with the remainder so that no offset + length sum can overflow. For example, with 12 bytes
    // of data, offset 10 and length 5 fail because 5 > 2.
    if (offset > data.size() || length > data.size() - offset) raise(PyExc_ValueError, "entry outside the data");
    append(locations.get(), Ref::checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(offset),
                                                       static_cast<unsigned long long>(length))));
    // PyBytes_FromStringAndSize copies the frame out of the table's data.
    append(frames.get(), bytes_obj(data.subspan(offset, length)));
  }
  set_item(d, "entries", locations);
  set_item(d, "frames", frames);

  if (decode) {
    Ref blocks = Ref::checked(PyList_New(0));
    ReadContext ctx;
    // One buffer of block_size items times the item size is reused for every block. Each decoded
    // block is copied into its own bytes object before the next read overwrites the buffer.
    std::vector<uint8_t> block(uint64_t{table.block_size()} * table.dtype().itemsize());
    for (uint64_t i = 0; i < table.nblocks(); ++i) {
      // into_py_result surfaces a failed block read as a Python error, which ends the hook.
      into_py_result(table.read_block(i, block, ctx));
      append(blocks.get(), bytes_obj(block));
    }
    set_item(d, "blocks", blocks);
  }
  return info;
}

constexpr char DECODE_COUNTS_DOC[] =
    "decode_counts(array, index=None, *, out=None)\n--\n\n"
    "Test hook: array.numpy(index, out=out) with the compact blocks it decodes counted; returns (fast, in_place, "
    "scratch, decoded block indices in order, result).";
Ref decode_counts(const Args& a) {
  PyObject* self = array_object(a[0]);
  // An omitted index or out is passed to array_numpy as nullptr.
  PyObject* index = a[1].opt<kind::Any>().value_or(nullptr);
  PyObject* out = a[2].opt<kind::Any>().value_or(nullptr);
  CompactReadStats stats;
  Ref result;
  {
    // The braces close the scope before stats is read, so only decodes made during this
    // array_numpy call are counted.
    CompactReadStatsScope scope(stats);
    result = array_numpy(self, index, out);
  }
  Ref decoded = Ref::checked(PyList_New(0));
  for (uint64_t i : stats.decoded) append(decoded.get(), int_obj(i));
  // O takes new references, so decoded and result still drop their own on return.
  return Ref::checked(Py_BuildValue("(KKKOO)", static_cast<unsigned long long>(stats.fast),
                                    static_cast<unsigned long long>(stats.in_place),
                                    static_cast<unsigned long long>(stats.scratch), decoded.get(), result.get()));
}

PyMethodDef HOOKS[] = {
    function_def<COMPACT_INFO_DOC, compact_info>(),
    function_def<DECODE_COUNTS_DOC, decode_counts>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_compact_hooks(PyObject* testing_module) {
  if (PyModule_AddFunctions(testing_module, HOOKS) < 0) throw_error_already_set();
}

}  // namespace vek::py
