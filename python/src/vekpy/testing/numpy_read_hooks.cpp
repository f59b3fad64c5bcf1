/*
 * Test hooks for tiled numpy reads. op_view wraps an Array's storage in OpView, a pass-through
 * node with a chosen block shape and read size, whose reads are timed and counted into a shared
 * log. read_log and read_elements drain that log under its mutex. planned_region, parse_index and
 * tile_shape expose the region a read plans for a held node, the parsing of a basic index, and the
 * tile extents of a whole-array read. add_numpy_read_hooks registers all six hooks through HOOKS.
 */
#include "vekpy/testing/hooks.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vekpy/array/array.hpp"
#include "vekpy/ops/shape_ops/index.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"
#include "vek/storage/read_context.hpp"
#include "vek/storage/to_ndarray.hpp"

namespace vek::py {
namespace {

// An operation node that passes its input through unchanged, with a block
// shape and read-size range of the test's choosing: it makes any array read
// like a lazy tree, tile by tile and with the thread state released.
//
// Each read_data call is logged with the steady-clock times at which it
// began and ended, measured inside the call (where a read that released the
// thread state runs detached), after an optional delay. Two threads whose
// logged calls overlap in time were reading at the same moment.
class OpView final : public ArrayStorage {
 public:
  // Shared between the OpView and the hooks that drain it. The mutex guards both fields because
  // reads may run on several threads at once.
  struct Log {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> calls;
    uint64_t elements = 0;  // elements of every region read
  };

  // The log is held by shared_ptr, so any copy of the OpView, including the one handed to
  // ArrayStorageAny::make, writes to the same log.
  OpView(ArrayStorageAny input, ArraySpecOwned spec, std::chrono::microseconds delay)
      : input_(std::move(input)), spec_(std::move(spec)), delay_(delay), log_(std::make_shared<Log>()) {}

  Result<StridedBuf> read_data(std::span<const Range> region, ReadContext& ctx, StridedBuf* out) const override {
    // begin is taken before the delay, so each logged interval includes the sleep.
    const int64_t begin = now_ns();
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    Result<StridedBuf> r = input_.read_data(region, ctx, out);
    const int64_t end = now_ns();
    // The element count is computed before locking, so the lock covers only the two updates. A
    // failed read is logged too, and its result is returned unchanged.
    const uint64_t elements = region_extents(region).element_count();
    const std::lock_guard lock(log_->mutex);
    log_->calls.emplace_back(begin, end);
    log_->elements += elements;
    return r;
  }
  const std::shared_ptr<Log>& log() const { return log_; }
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const TypeDyn& dtype() const override { return input_.dtype(); }
  ArraySpec spec() const override { return spec_.as_spec(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("OpView", input_); }
  // As a pass-through node, it visits the input with the same region it was asked for.
  void child_regions(std::span<const Range> region, ChildRegionFn visit) const override { visit(input_, region); }

 private:
  static int64_t now_ns() {
    // steady_clock is monotonic, so begin and end times taken on different threads can be
    // compared.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  ArrayStorageAny input_;
  ArraySpecOwned spec_;
  std::chrono::microseconds delay_;
  std::shared_ptr<Log> log_;
};

const Array& array_arg(const Arg& arg) {
  PyObject* obj = arg.get<kind::Any>();
  if (!is_array(obj)) raise_not_instance(obj, "Array");
  return array_of(obj);
}

OpView::Log& op_view_log(const Arg& arg) {
  // The OpView sits inside the Array's storage wrapper, and any other storage raises TypeError.
  // The returned log is owned through that storage.
  const auto* view = dynamic_cast<const OpView*>(&array_arg(arg).storage().storage());
  if (view == nullptr) raise(PyExc_TypeError, "not an op_view array");
  return *view->log();
}

// [(start, end), ...]
Ref ranges_list(std::span<const Range> region) {
  Ref out = Ref::checked(PyList_New(std::ssize(region)));
  for (size_t d = 0; d < region.size(); ++d) {
    Ref range = Ref::checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(region[d].start),
                                           static_cast<unsigned long long>(region[d].end)));
    PyList_SET_ITEM(out.get(), d, range.release());
  }
  return out;
}

constexpr char OP_VIEW_DOC[] =
    "op_view(array, block_shape, read_size, *, in_memory=False, delay=0.0)\n--\n\n"
    "Test hook: the array behind a pass-through node with the given block shape (sequence) and read size "
    "in bytes, so that reads of it are tiled; in_memory makes it report the in-memory leaf kind instead. "
    "Each of its reads first sleeps `delay` seconds and is logged (see read_log).";
Ref op_view(const Args& a) {
  const Array& array = array_arg(a[0]);
  const std::vector<int32_t> block = a[1].get<kind::Int32Seq>();
  const uint64_t read_size = a[2].get<kind::UInt64>();
  const AnyMeta& meta = array.storage().meta();
  ArrayParams params;
  // The int32 extents are copied to uint32 for params.block_shape, and the read size is used as
  // both the min and the max.
  const std::vector<uint32_t> extents(block.begin(), block.end());
  into_py_result(params.block_shape(extents));
  params.read_size(read_size, read_size);
  // in_memory reports the in-memory leaf kind instead of the op kind, while keeping the same
  // tiling.
  const uint8_t kind = a[3].get_or<kind::Bool>(false) ? SPEC_KIND_IN_MEMORY : SPEC_KIND_OP;
  ArraySpecOwned spec = into_py_result(params.into_spec(meta.shape, meta.dtype.dtype(), kind));
  // Seconds become whole microseconds by truncation: 0.0015 gives 1500, and anything under 1e-6
  // gives no delay.
  const auto delay = std::chrono::microseconds(static_cast<int64_t>(a[4].get_or<kind::Float>(0.0) * 1e6));
  return new_array(ArrayStorageAny::make(OpView(array.storage(), std::move(spec), delay)));
}

constexpr char READ_LOG_DOC[] =
    "read_log(array)\n--\n\n"
    "Test hook: the (begin, end) steady-clock nanoseconds of every read of an op_view array so far, "
    "in the order they ended; the log is emptied.";
Ref read_log(const Args& a) {
  OpView::Log& log = op_view_log(a[0]);
  std::vector<std::pair<int64_t, int64_t>> calls;
  {
    const std::lock_guard lock(log.mutex);
    // Swapping under the lock empties the log in one step. The Python list is then built outside
    // the lock, so reads on other threads are not held up.
    calls.swap(log.calls);
  }
  Ref out = Ref::checked(PyList_New(std::ssize(calls)));
  for (size_t i = 0; i < calls.size(); ++i) {
    Ref call = Ref::checked(Py_BuildValue("(LL)", static_cast<long long>(calls[i].first),
                                          static_cast<long long>(calls[i].second)));
    PyList_SET_ITEM(out.get(), i, call.release());
  }
  return out;
}

constexpr char READ_ELEMENTS_DOC[] =
    "read_elements(array)\n--\n\n"
    "Test hook: the number of elements all reads of an op_view array have asked for since the last call.";
Ref read_elements(const Args& a) {
  OpView::Log& log = op_view_log(a[0]);
  uint64_t elements = 0;
  {
    const std::lock_guard lock(log.mutex);
    // exchange reads the total and resets it to zero under the lock, so the elements of each read
    // are counted in exactly one call.
    elements = std::exchange(log.elements, 0);
  }
  return Ref::checked(PyLong_FromUnsignedLongLong(elements));
}

constexpr char PLANNED_REGION_DOC[] =
    "planned_region(array, index, node)\n--\n\n"
    "Test hook: the region [(start, end), ...] that a read of array[index] plans for the node of the array "
    "`node` (a reduction whose result the read holds), or None where the read plans nothing for it.";
Ref planned_region(const Args& a) {
  const Array& root = array_arg(a[0]);
  const Array& node = array_arg(a[2]);
  // The index is parsed against the root's shape. While scope lives, held results are planned for
  // that region, so planned_region must be queried inside it.
  const BasicIndex idx = parse_basic_index(a[1].get<kind::Any>(), root.storage().meta().shape);
  ReadContext ctx;
  const HeldResults::Scope scope(ctx.held(), root.storage(), idx.region);
  const std::optional<Region> region = ctx.held().planned_region(node.storage().storage());
  if (!region) return Ref::borrow(Py_None);
  return ranges_list(*region);
}

constexpr char PARSE_INDEX_DOC[] =
    "parse_index(index, shape)\n--\n\n"
    "Test hook: ([(start, end), ...], [integer flag, ...]) of a basic index over `shape` (a sequence of "
    "extents up to 2**64 - 1), by the rules of slice() and numpy().";
Ref parse_index(const Args& a) {
  PyObject* index = a[0].get<kind::Any>();
  Ref seq = Ref::checked(PySequence_Tuple(a[1].get<kind::Any>()));
  std::vector<uint64_t> shape;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
    // PyLong_AsUnsignedLongLong signals failure with -1, which has the same bits as 2**64 - 1, a
    // valid extent. Only PyErr_Occurred tells the two apart.
    const unsigned long long e = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(seq.get(), i));
    if (e == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_already_set();
    shape.push_back(e);
  }
  const BasicIndex idx = parse_basic_index(index, shape);
  Ref ranges = ranges_list(idx.region);
  Ref flags = Ref::checked(PyList_New(std::ssize(idx.region)));
  // flags has one entry per dim of the region, True where the index was an integer in that dim.
  for (size_t d = 0; d < idx.region.size(); ++d)
    PyList_SET_ITEM(flags.get(), d, Ref::borrow(idx.integer_dims[d] ? Py_True : Py_False).release());
  return Ref::checked(PyTuple_Pack(2, ranges.get(), flags.get()));
}

constexpr char TILE_SHAPE_DOC[] =
    "tile_shape(array)\n--\n\nTest hook: the tile extents of a tiled read of the whole array.";
Ref tile_shape(const Args& a) {
  const Array& array = array_arg(a[0]);
  // The tile is computed for the full region of the array's shape.
  const DimDyn tile = to_ndarray_tile_shape(array.storage(), full_region(array.storage().meta().shape));
  Ref out = Ref::checked(PyTuple_New(std::ssize(tile)));
  for (size_t d = 0; d < tile.size(); ++d)
    PyTuple_SET_ITEM(out.get(), d, Ref::checked(PyLong_FromUnsignedLongLong(tile[d])).release());
  return out;
}

// The all-null entry ends the table, as PyModule_AddFunctions requires.
PyMethodDef HOOKS[] = {
    function_def<OP_VIEW_DOC, op_view>(),
    function_def<TILE_SHAPE_DOC, tile_shape>(),
    function_def<READ_LOG_DOC, read_log>(),
    function_def<READ_ELEMENTS_DOC, read_elements>(),
    function_def<PLANNED_REGION_DOC, planned_region>(),
    function_def<PARSE_INDEX_DOC, parse_index>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_numpy_read_hooks(PyObject* testing_module) {
  if (PyModule_AddFunctions(testing_module, HOOKS) < 0) throw_error_already_set();
}

}  // namespace vek::py
