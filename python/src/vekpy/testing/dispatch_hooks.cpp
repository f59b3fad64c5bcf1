/*
 * Exposes the operand machinery of element-wise operations to tests: cast rules, casting an
 * operand to a scalar kind, broadcasting operands, and dispatch through small op tables. The
 * tables are LazyOpDescriptors whose row functions build no node. Instead they hand back one
 * input, converted to the chosen row's element type, so the returned Array shows both which row
 * was picked and how the inputs were converted. tables_built reports which of the four tables have
 * been built so far.
 */
#include "vekpy/testing/hooks.hpp"

#include <string_view>
#include <vector>

#include "vekpy/array/array.hpp"
#include "vekpy/ops/common/broadcast.hpp"
#include "vekpy/ops/common/dispatch.hpp"
#include "vekpy/ops/common/dtype_promote.hpp"
#include "vekpy/ops/common/operand_cast.hpp"
#include "vekpy/py/convert.hpp"
#include "vekpy/py/function.hpp"

namespace vek::py {
namespace {

ScalarKind kind_arg(const Arg& arg) {
  // Codes outside 0..SCALAR_KIND_COUNT-1 are rejected before the cast to ScalarKind, so both -1
  // and SCALAR_KIND_COUNT itself raise ValueError.
  const int32_t code = arg.get<kind::Int32>();
  if (code < 0 || code >= static_cast<int32_t>(SCALAR_KIND_COUNT)) raisef(PyExc_ValueError, "no scalar kind {}", code);
  return static_cast<ScalarKind>(code);
}

Ref scalar_to_python(const Scalar& s) {
  // Each alternative of the scalar variant maps to the matching Python type. The final branch
  // covers the complex alternative through its re and im parts.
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

// ---- Promotion and casting ----------------------------------------------------

constexpr char CAST_ALLOWED_DOC[] =
    "cast_allowed(cast, rank, precision, kind)\n--\n\n"
    "Test hook: the promotion rule for a cast rule code, operand codes and a target kind code.";
Ref cast_allowed(const Args& a) {
  const int32_t cast = a[0].get<kind::Int32>();
  const int32_t rank = a[1].get<kind::Int32>();
  const int32_t precision = a[2].get<kind::Int32>();
  const bool allowed = is_cast_allowed(static_cast<CastKind>(cast), static_cast<uint8_t>(rank),
                                       static_cast<uint8_t>(precision), kind_arg(a[3]));
  return Ref::borrow(allowed ? Py_True : Py_False);
}

constexpr char CAST_OPERAND_DOC[] =
    "cast_operand(value, kind)\n--\n\n"
    "Test hook: (rank, precision, value, array) of the operand made from value cast to a kind code; "
    "value is the scalar's new value (None for arrays), array a new Array over into_array.";
Ref cast_operand_hook(const Args& a) {
  // The operand is built with default ArrayParams, then cast to the requested kind.
  Operand op = cast_operand(Operand::from_any_with_params(a[0].get<kind::Any>(), ArrayParams(), false), kind_arg(a[1]));
  // rank_precision and the scalar value are read before std::move(op).into_array consumes the
  // operand. Reading them afterwards would use a moved-from operand.
  const RankPrecision rp = op.rank_precision();
  Ref value = op.is_scalar() ? scalar_to_python(op.scalar().value) : Ref::borrow(Py_None);
  Ref array = new_array(std::move(op).into_array());
  return Ref::checked(Py_BuildValue("(IIOO)", unsigned{rp.rank}, unsigned{rp.precision}, value.get(), array.get()));
}

// ---- Broadcasting -------------------------------------------------------------

constexpr char BROADCAST_OPERANDS_DOC[] =
    "broadcast_operands(values)\n--\n\n"
    "Test hook: the operands made from a sequence of values, broadcast together (the fixed-count forms "
    "for 2 and 3 values); a list of (variant, shape, array): array is the Array itself for an Array "
    "operand, else a new Array over into_array.";
Ref broadcast_operands_hook(const Args& a) {
  Ref seq = Ref::checked(PySequence_Fast(a[0].get<kind::Any>(), "values must be a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<Operand> ops;
  for (Py_ssize_t i = 0; i < n; ++i)
    ops.push_back(Operand::from_any_with_params(PySequence_Fast_GET_ITEM(seq.get(), i), ArrayParams(), false));
  // Two or three values go through the fixed-count broadcast_operands forms, and any other count,
  // including zero and one, goes through broadcast_operands_dyn. This lets tests cover both paths
  // with the same output format.
  if (n == 2) {
    auto out = broadcast_operands<2>({std::move(ops[0]), std::move(ops[1])});
    // ops holds only moved-from operands at this point, so it is emptied and refilled with the
    // broadcast results in order.
    ops.clear();
    for (Operand& op : out) ops.push_back(std::move(op));
  } else if (n == 3) {
    auto out = broadcast_operands<3>({std::move(ops[0]), std::move(ops[1]), std::move(ops[2])});
    ops.clear();
    for (Operand& op : out) ops.push_back(std::move(op));
  } else {
    ops = broadcast_operands_dyn(std::move(ops));
  }

  Ref result = Ref::checked(PyList_New(0));
  for (Operand& op : ops) {
    // The variant and shape are taken before into_array consumes the operand.
    const char* variant = op.is_array() ? "array" : op.is_storage() ? "storage" : "scalar";
    const DimDyn shape = operand_shape(op);
    Ref shape_tuple = Ref::checked(PyTuple_New(std::ssize(shape)));
    for (size_t d = 0; d < shape.size(); ++d)
      PyTuple_SET_ITEM(shape_tuple.get(), d, Ref::checked(PyLong_FromUnsignedLongLong(shape[d])).release());
    // An Array operand returns its own object, so a test can check identity. Other variants are
    // wrapped in a new Array.
    Ref array = op.is_array() ? Ref::borrow(op.array().object.get()) : new_array(std::move(op).into_array());
    Ref item = Ref::checked(Py_BuildValue("(sOO)", variant, shape_tuple.get(), array.get()));
    if (PyList_Append(result.get(), item.get()) < 0) throw_error_already_set();
  }
  return result;
}

// ---- Dispatch through test tables ---------------------------------------------

// The tables below build no node: their constructors hand back an input
// converted to the row's kind, which shows the row chosen and the values
// dispatch converted.
struct Pick {
  // Selects which input PICK returns. dispatch_add sets it only to 0 or 1.
  uint8_t index = 0;
};

// Row function for same-type binary rows: it returns input a for index 0 and b otherwise.
constexpr auto PICK = []<Element T>(IntoType<T> a, IntoType<T> b, Pick p) {
  return p.index == 0 ? a.handle() : b.handle();
};
constexpr auto FIRST = []<Element T>(IntoType<T> a) { return a.handle(); };
// Returns the second input converted to B, so MIXED_TABLE shows how b was cast under each row's
// rule.
constexpr auto SECOND = []<Element A, Element B>(IntoType<A>, IntoType<B> b) { return b.handle(); };

// The rows of `add`.
constinit const LazyOpDescriptor<2, Pick> ADD_TABLE("add", [] {
  // One row per listed element type, each taking both inputs as that type under the Safe rule. The
  // order of the list is the order of the rows.
  return OpFnDescriptor<2, Pick>::same_type_rows<PICK, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                                                 int64_t, f16, float, double, Complex<float>, Complex<double>>(
      CastKind::Safe);
});

// The rows of `cos`.
constinit const LazyOpDescriptor<1> COS_TABLE("cos", [] {
  using Row = OpFnDescriptor<1>;
  std::vector<Row> rows;
  rows.reserve(3);
  rows.push_back(Row::new1<f16, FIRST>(CastKind::Safe));
  rows.push_back(Row::new1<float, FIRST>(CastKind::Safe));
  rows.push_back(Row::new1<double, FIRST>(CastKind::Safe));
  return rows;
});

// Rows pairing two element types under different rules.
constinit const LazyOpDescriptor<2> MIXED_TABLE("mixed", [] {
  using Row = OpFnDescriptor<2>;
  std::vector<Row> rows;
  rows.reserve(2);
  // The first row takes a as float under Exact and b as int8_t under Any. The second row takes a
  // as double and b as int64_t, both under Safe.
  rows.push_back(Row::new2<float, int8_t, SECOND>(CastKind::Exact, CastKind::Any));
  rows.push_back(Row::new2<double, int64_t, SECOND>(CastKind::Safe, CastKind::Safe));
  return rows;
});

// A table with no rows, so dispatch through it can match nothing.
constinit const LazyOpDescriptor<1> EMPTY_TABLE("empty", [] { return std::vector<OpFnDescriptor<1>>(); });

constexpr char DISPATCH_ADD_DOC[] =
    "dispatch_add(a, b, pick=0)\n--\n\n"
    "Test hook: dispatches a and b (broadcast first) through a table with the rows of add; returns input "
    "`pick` as converted to the chosen row's kind.";
Ref dispatch_add(const Args& a) {
  // Any nonzero pick selects b: for example, pick=5 becomes index 1.
  const int32_t pick = a[2].get_or<kind::Int32>(0);
  return new_array(dispatch_binary(ADD_TABLE, a[0].get<kind::Any>(), a[1].get<kind::Any>(),
                                   Pick{static_cast<uint8_t>(pick != 0)}));
}

constexpr char DISPATCH_COS_DOC[] =
    "dispatch_cos(array)\n--\n\nTest hook: the input converted by a table with the rows of cos.";
Ref dispatch_cos(const Args& a) { return new_array(dispatch_unary(COS_TABLE, a[0].get<kind::Any>())); }

constexpr char DISPATCH_MIXED_DOC[] =
    "dispatch_mixed(a, b)\n--\n\n"
    "Test hook: rows (f32 exact, i8 any) then (f64 safe, i64 safe); returns b as converted.";
Ref dispatch_mixed(const Args& a) {
  return new_array(dispatch_binary(MIXED_TABLE, a[0].get<kind::Any>(), a[1].get<kind::Any>()));
}

constexpr char DISPATCH_EMPTY_DOC[] = "dispatch_empty(array)\n--\n\nTest hook: dispatch through a table of no rows.";
Ref dispatch_empty(const Args& a) { return new_array(dispatch_unary(EMPTY_TABLE, a[0].get<kind::Any>())); }

constexpr char TABLES_BUILT_DOC[] =
    "dispatch_tables_built()\n--\n\nTest hook: which test tables are built, as a dict by name.";
Ref tables_built(const Args&) {
  // Each value is a borrowed True or False, and O gives the dict its own reference.
  return Ref::checked(Py_BuildValue("{sOsOsOsO}", "add", ADD_TABLE.is_built() ? Py_True : Py_False, "cos",
                                    COS_TABLE.is_built() ? Py_True : Py_False, "mixed",
                                    MIXED_TABLE.is_built() ? Py_True : Py_False, "empty",
                                    EMPTY_TABLE.is_built() ? Py_True : Py_False));
}

PyMethodDef HOOKS[] = {
    function_def<CAST_ALLOWED_DOC, cast_allowed>(),
    function_def<CAST_OPERAND_DOC, cast_operand_hook>(),
    function_def<BROADCAST_OPERANDS_DOC, broadcast_operands_hook>(),
    function_def<DISPATCH_ADD_DOC, dispatch_add>(),
    function_def<DISPATCH_COS_DOC, dispatch_cos>(),
    function_def<DISPATCH_MIXED_DOC, dispatch_mixed>(),
    function_def<DISPATCH_EMPTY_DOC, dispatch_empty>(),
    function_def<TABLES_BUILT_DOC, tables_built>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_dispatch_hooks(PyObject* testing_module) {
  if (PyModule_AddFunctions(testing_module, HOOKS) < 0) throw_error_already_set();
}

}  // namespace vek::py
