/*
 * Test-only functions for vek._testing that expose Array and storage internals. They report the
 * cached dtype and read-context flags, poison the cache lock, and show the order in which read
 * contexts are reused. They also show how operands and scalars are built from Python values and
 * what text a storage tree prints. Each body is bound by function_def from its docstring signature
 * and collected in HOOKS, which add_array_hooks adds to the module. Trees for the text hook are
 * built from nested tuples into NamedNode objects that only report a name and children.
 */
#include "vekpy/testing/hooks.hpp"

#include <memory>
#include <string>
#include <vector>

#include "vekpy/array/array.hpp"
#include "vekpy/array/repr.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {
namespace {

// Takes any object and raises TypeError for a non-Array, for example "'int' object is not an
// instance of 'Array'".
const Array& array_arg(const Arg& arg) {
  PyObject* obj = arg.get<kind::Any>();
  if (!is_array(obj)) raise_not_instance(obj, "Array");
  return array_of(obj);
}

constexpr char CACHE_STATE_DOC[] =
    "array_cache_state(array)\n--\n\nTest hook: (dtype object cached, read context cached) of an Array.";
Ref cache_state(const Args& a) {
  const Array& array = array_arg(a[0]);
  // The "O" format takes its own reference, so the borrowed Py_True and Py_False need no extra
  // increment.
  return Ref::checked(Py_BuildValue("(OO)", array.has_cached_dtype() ? Py_True : Py_False,
                                    array.has_cached_context() ? Py_True : Py_False));
}

constexpr char POISON_DOC[] =
    "array_poison(array)\n--\n\nTest hook: poisons an Array's cache lock as a panic under it would.";
void poison(const Args& a) { array_arg(a[0]).poison_for_testing(); }

constexpr char READ_CTX_PAIR_DOC[] =
    "array_read_ctx_pair(array)\n--\n\n"
    "Test hook: takes two read contexts of an Array at once and gives them back in order; returns "
    "(first, second, cached afterwards) as context identities.";
Ref read_ctx_pair(const Args& a) {
  const Array& array = array_arg(a[0]);
  uintptr_t first = 0, second = 0;
  {
    // Both guards are held at once, so the second cannot be handed the context the first already
    // holds; a context's identity is its address.
    ContextGuard g1 = read_ctx(array);
    ContextGuard g2 = read_ctx(array);
    first = reinterpret_cast<uintptr_t>(&g1.context());
    second = reinterpret_cast<uintptr_t>(&g2.context());
    // g2 is given back first, then g1: the last given back stays cached.
  }
  // Taken after both guards are given back, so the test can compare `cached` with `first` and
  // `second` to see which one was kept.
  ContextGuard again = read_ctx(array);
  const uintptr_t cached = reinterpret_cast<uintptr_t>(&again.context());
  // The "K" format reads unsigned long long, so each address is widened to exactly that type.
  return Ref::checked(Py_BuildValue("(KKK)", static_cast<unsigned long long>(first),
                                    static_cast<unsigned long long>(second), static_cast<unsigned long long>(cached)));
}

// Maps each Scalar alternative to a Python object. A bool maps to the shared True or False, and
// borrow adds the reference the caller owns. The remaining alternative is built from its re and im
// parts as a complex.
Ref scalar_to_python(const Scalar& s) {
  return std::visit(
      [](auto v) -> Ref {
        using V = decltype(v);
        if constexpr (std::is_same_v<V, bool>) return Ref::borrow(v ? Py_True : Py_False);
        else if constexpr (std::is_same_v<V, uint64_t>) return Ref::checked(PyLong_FromUnsignedLongLong(v));
        else if constexpr (std::is_same_v<V, int64_t>) return Ref::checked(PyLong_FromLongLong(v));
        else if constexpr (std::is_same_v<V, double>) return Ref::checked(PyFloat_FromDouble(v));
        else return Ref::checked(PyComplex_FromDoubles(v.re, v.im));
      },
      s.value());
}

constexpr char OPERAND_DOC[] =
    "operand(value, scalar_only=False)\n--\n\n"
    "Test hook: (variant, rank, precision, payload, array) of the operand made from value; payload is the "
    "Array object, None for storage, or the scalar's value; array is a new Array over into_array.";
Ref operand_hook(const Args& a) {
  // scalar_only is false when the second argument is omitted.
  Operand op = Operand::from_any_with_params(a[0].get<kind::Any>(), ArrayParams(), a[1].get_or<kind::Bool>(false));
  const RankPrecision rp = op.rank_precision();
  const char* variant = op.is_array() ? "array" : op.is_storage() ? "storage" : "scalar";
  // Payload, variant and rank are read before into_array consumes `op` on the next line.
  Ref payload = op.is_array()    ? Ref::borrow(op.array().object.get())
                : op.is_scalar() ? scalar_to_python(op.scalar().value)
                                 : Ref::borrow(Py_None);
  Ref array = new_array(std::move(op).into_array());
  // The "I" format takes unsigned int; the braces reject any narrowing conversion at compile time.
  return Ref::checked(Py_BuildValue("(sIIOO)", variant, unsigned{rp.rank}, unsigned{rp.precision}, payload.get(),
                                    array.get()));
}

constexpr char SCALAR_FROM_ANY_DOC[] =
    "scalar_from_any(value)\n--\n\nTest hook: (rank, value) of Scalar::from_any(value).";
Ref scalar_from_any_hook(const Args& a) {
  const Scalar s = Scalar::from_any(a[0].get<kind::Any>());
  Ref value = scalar_to_python(s);
  return Ref::checked(Py_BuildValue("(IO)", unsigned{s.rank()}, value.get()));
}

// A node that only has a name and children, to print trees of any shape.
class NamedNode final : public ArrayStorage {
 public:
  NamedNode(std::string name, std::vector<std::unique_ptr<NamedNode>> children, ArraySpecOwned spec)
      : name_(std::move(name)), children_(std::move(children)), spec_(std::move(spec)) {}

  // The node carries no data, so reading it always panics.
  Result<StridedBuf> read_data(std::span<const Range>, ReadContext&, StridedBuf*) const override {
    panic("a named test node cannot be read");
  }
  // An empty shape, so each node is a zero-dimensional Bool.
  std::span<const uint64_t> shape() const override { return {}; }
  const TypeDyn& dtype() const override { return TypeDyn::plain(ScalarKind::Bool); }
  ArraySpec spec() const override { return spec_.as_spec(); }
  ArrayStorageInfo info() const override {
    std::vector<const ArrayStorage*> children;
    for (const auto& c : children_) children.push_back(c.get());
    return ArrayStorageInfo(name_, std::move(children));
  }

 private:
  std::string name_;
  std::vector<std::unique_ptr<NamedNode>> children_;
  ArraySpecOwned spec_;
};

// (name, [children...]) or a bare name for a leaf.
std::unique_ptr<NamedNode> named_tree(PyObject* obj, int depth) {
  // Caps the recursion so deeply nested input raises ValueError instead of exhausting the C++
  // stack.
  if (depth > 10000) raise(PyExc_ValueError, "tree too deep");
  ArraySpecOwned spec = into_py_result(ArrayParams().into_spec({}, Dtype::plain(ScalarKind::Bool), 1));
  std::vector<std::unique_ptr<NamedNode>> children;
  PyObject* name = obj;
  if (PyTuple_Check(obj)) {
    if (PyTuple_GET_SIZE(obj) != 2) raise(PyExc_ValueError, "a node is (name, [children])");
    name = PyTuple_GET_ITEM(obj, 0);
    // The fast sequence owns the list or tuple of children, which keeps the borrowed items alive
    // through the recursive calls.
    Ref seq = Ref::checked(PySequence_Fast(PyTuple_GET_ITEM(obj, 1), "children must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
      children.push_back(named_tree(PySequence_Fast_GET_ITEM(seq.get(), i), depth + 1));
  }
  Py_ssize_t size = 0;
  // The name must be a str, or the conversion's TypeError is rethrown. For example, ("root", ["a",
  // ("b", ["c"])]) gives root with children a and b, and b with child c.
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (!text) throw_error_already_set();
  return std::make_unique<NamedNode>(std::string(text, static_cast<size_t>(size)), std::move(children),
                                     std::move(spec));
}

constexpr char STORAGE_TEXT_DOC[] =
    "storage_text(tree)\n--\n\n"
    "Test hook: the storage text of a tree of named nodes, each a name or (name, [children]).";
Ref storage_text(const Args& a) {
  // The unique_ptr owns the whole tree, which is freed when the hook returns.
  const std::unique_ptr<NamedNode> root = named_tree(a[0].get<kind::Any>(), 0);
  return make_str(fmt::format("{}", StorageFormatter{*root}));
}

// The zeroed entry ends the table for PyModule_AddFunctions.
PyMethodDef HOOKS[] = {
    function_def<CACHE_STATE_DOC, cache_state>(),
    function_def<POISON_DOC, poison>(),
    function_def<READ_CTX_PAIR_DOC, read_ctx_pair>(),
    function_def<OPERAND_DOC, operand_hook>(),
    function_def<SCALAR_FROM_ANY_DOC, scalar_from_any_hook>(),
    function_def<STORAGE_TEXT_DOC, storage_text>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_array_hooks(PyObject* testing_module) {
  // A negative result means the error is already set, so it is rethrown as ErrorAlreadySet.
  if (PyModule_AddFunctions(testing_module, HOOKS) < 0) throw_error_already_set();
}

}  // namespace vek::py
