// Dispatch tables: how an operation with one typed implementation per
// element type picks the implementation for its operands.
//
// A table is the operation's name and its rows in order of preference. A
// row names, per input, a cast rule and a target kind, and holds the row's
// constructor. `dispatch_args` takes the first row every operand may reach
// under the row's rules (row order is the whole promotion policy), converts
// each operand to exactly the row's kind (a lazy cast node for an array, a
// Scalar leaf for a scalar) and calls the constructor, which builds the
// typed node. Nothing reads element data.
//
// Adding an operation: one per-type constructor and one table, e.g.
//
//   // Any callable taking the typed inputs (and the operation's extra
//   // arguments, if it has any) and returning a node, a handle, or a
//   // Result of either. A generic lambda serves every row at once.
//   constexpr auto MAKE_ADD = []<Element T>(IntoType<T> a, IntoType<T> b) {
//     return Add<T>::make(std::move(a), std::move(b));
//   };
//
//   constinit const LazyOpDescriptor<2> DISPATCH_TABLE("add", [] {
//     return OpFnDescriptor<2>::same_type_rows<MAKE_ADD, uint8_t, int8_t, uint16_t, int16_t, uint32_t,
//         int32_t, uint64_t, int64_t, f16, float, double, Complex<float>, Complex<double>>(CastKind::Safe);
//   });
//
//   Ref add_impl(PyObject* a, PyObject* b) { return new_array(dispatch_binary(DISPATCH_TABLE, a, b)); }
//
// Rows of mixed types come from OpFnDescriptor<2>::new2<A, B, Ctor>(cast_a,
// cast_b) (power's exponent tables, rotations); operations with extra
// arguments name their record as the table's Args and receive it as the
// constructor's last parameter (new1_args / new2_args, or same_type_rows
// on a table with Args).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vek/element_type.hpp"
#include "vek/error.hpp"
#include "vekpy/ops/common/dtype_promote.hpp"
#include "vekpy/ops/common/operand.hpp"
#include "vek/ops/into_type.hpp"
#include "vekpy/py/exceptions.hpp"
#include "vek/storage/any.hpp"

namespace vek::py {

// One input of a row: its conversion rule, then its target kind.
struct OpFnInputDescriptor {
  CastKind cast;
  ScalarKind kind;
};
static_assert(sizeof(OpFnInputDescriptor) == 2);

// The extra-argument record of operations that have none.
struct NoArgs {};

namespace dispatch_detail {

template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// A constructor's outcome as a handle: a core error unwinds as RuntimeError
// with its message; a node is wrapped in a new handle.
template <typename R>
ArrayStorageAny into_handle(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsResult<D>::value) {
    return into_handle(into_py_result(std::forward<R>(r)));
  } else if constexpr (std::is_same_v<D, ArrayStorageAny>) {
    return std::forward<R>(r);
  } else {
    static_assert(std::is_base_of_v<ArrayStorage, D>, "a row constructor returns a node, a handle or a Result");
    return ArrayStorageAny::make(std::forward<R>(r));
  }
}

// Dispatch has converted the array to T's plain dtype; anything else is a
// broken invariant.
template <Element T>
IntoType<T> typed(ArrayStorageAny array) {
  return expect_ok(IntoType<T>::make(std::move(array)), "dispatch converts every operand to its row's kind");
}

// The steps of the row search that do not depend on the table's shape.
// Raises unsupported_dtype_error for an operand without a rank; then
// applies the all-scalar rule: when every precision is open, non-bool
// operands are tested as 64-bit.
void search_codes(std::string_view name, std::span<const Operand> operands, std::span<RankPrecision> codes);
// Whether every input admits its operand, tested in order.
bool row_fits(std::span<const OpFnInputDescriptor> inputs, std::span<const RankPrecision> codes);
// cast_operand, then into_array.
ArrayStorageAny convert_operand(Operand operand, ScalarKind kind);

}  // namespace dispatch_detail

// One row: the constructor and one input descriptor per input. Immutable,
// and callable from any number of threads at once. Rows hold a plain
// function pointer: constructors capture nothing.
template <size_t N, typename Args = NoArgs>
class OpFnDescriptor {
  static_assert(N == 1 || N == 2);

 public:
  using Arrays = std::array<ArrayStorageAny, N>;
  using Call = ArrayStorageAny (*)(Arrays&&, Args&&);

  // A one-input row of element type T. Ctor(IntoType<T>) for operations
  // without arguments, Ctor(IntoType<T>, Args) with them.
  template <Element T, auto Ctor>
    requires(N == 1 && std::is_same_v<Args, NoArgs>)
  static OpFnDescriptor new1(CastKind cast) {
    return OpFnDescriptor(&call1<T, Ctor, false>, {{{cast, Ty<T>::kind}}});
  }
  template <Element T, auto Ctor>
    requires(N == 1)
  static OpFnDescriptor new1_args(CastKind cast) {
    return OpFnDescriptor(&call1<T, Ctor, true>, {{{cast, Ty<T>::kind}}});
  }
  // A two-input row; A and B may differ (a value and an exponent).
  // Ctor(IntoType<A>, IntoType<B>) or Ctor(IntoType<A>, IntoType<B>, Args).
  template <Element A, Element B, auto Ctor>
    requires(N == 2 && std::is_same_v<Args, NoArgs>)
  static OpFnDescriptor new2(CastKind cast_a, CastKind cast_b) {
    return OpFnDescriptor(&call2<A, B, Ctor, false>, {{{cast_a, Ty<A>::kind}, {cast_b, Ty<B>::kind}}});
  }
  template <Element A, Element B, auto Ctor>
    requires(N == 2)
  static OpFnDescriptor new2_args(CastKind cast_a, CastKind cast_b) {
    return OpFnDescriptor(&call2<A, B, Ctor, true>, {{{cast_a, Ty<A>::kind}, {cast_b, Ty<B>::kind}}});
  }

  // One row per element type, in the order given, every input of that type
  // under `cast`; Ctor takes the extra arguments when Args is not NoArgs.
  template <auto Ctor, Element... Ts>
  static std::vector<OpFnDescriptor> same_type_rows(CastKind cast) {
    constexpr bool with_args = !std::is_same_v<Args, NoArgs>;
    std::vector<OpFnDescriptor> rows;
    rows.reserve(sizeof...(Ts));
    if constexpr (N == 1)
      (rows.push_back(OpFnDescriptor(&call1<Ts, Ctor, with_args>, {{{cast, Ty<Ts>::kind}}})), ...);
    else
      (rows.push_back(OpFnDescriptor(&call2<Ts, Ts, Ctor, with_args>, {{{cast, Ty<Ts>::kind}, {cast, Ty<Ts>::kind}}})),
       ...);
    return rows;
  }

  const std::array<OpFnInputDescriptor, N>& inputs() const { return inputs_; }

  // Builds the node over arrays of exactly the row's kinds. A core error of
  // the constructor is raised as RuntimeError with its message; Python
  // exceptions the constructor raises itself pass unchanged.
  ArrayStorageAny call(Arrays arrays, Args args) const { return call_(std::move(arrays), std::move(args)); }

 private:
  OpFnDescriptor(Call call, std::array<OpFnInputDescriptor, N> inputs) : call_(call), inputs_(inputs) {}

  template <Element T, auto Ctor, bool WithArgs>
  static ArrayStorageAny call1(Arrays&& arrays, Args&& args) {
    if constexpr (WithArgs)
      return dispatch_detail::into_handle(std::invoke(Ctor, dispatch_detail::typed<T>(std::move(arrays[0])), std::move(args)));
    else
      return dispatch_detail::into_handle(std::invoke(Ctor, dispatch_detail::typed<T>(std::move(arrays[0]))));
  }
  template <Element A, Element B, auto Ctor, bool WithArgs>
  static ArrayStorageAny call2(Arrays&& arrays, Args&& args) {
    // Both typed handles exist before the constructor runs, in input order.
    IntoType<A> a = dispatch_detail::typed<A>(std::move(arrays[0]));
    IntoType<B> b = dispatch_detail::typed<B>(std::move(arrays[1]));
    if constexpr (WithArgs)
      return dispatch_detail::into_handle(std::invoke(Ctor, std::move(a), std::move(b), std::move(args)));
    else
      return dispatch_detail::into_handle(std::invoke(Ctor, std::move(a), std::move(b)));
  }

  Call call_;
  std::array<OpFnInputDescriptor, N> inputs_;
};

// A built table: its name (used only in the error message) and its rows in
// lookup order.
template <size_t N, typename Args = NoArgs>
class OpDescriptor {
 public:
  using Row = OpFnDescriptor<N, Args>;

  OpDescriptor(std::string_view name, std::vector<Row> rows) : name_(name), rows_(std::move(rows)) {}

  std::string_view name() const { return name_; }
  std::span<const Row> rows() const { return rows_; }

  // The first row every operand may reach (the operands broadcast already),
  // each operand converted to that row's kind in operand order, then the
  // row's constructor; returns the new node's handle. Raises RuntimeError
  // "Op {} does not support operands with dtypes [{}]" when an operand has
  // no rank or no row fits, and the first conversion or constructor error
  // otherwise. Consumes the operands and arguments on every path.
  ArrayStorageAny dispatch_args(std::array<Operand, N> operands, Args args = Args{}) const {
    std::array<RankPrecision, N> codes;
    for (size_t i = 0; i < N; ++i) codes[i] = operands[i].rank_precision();
    dispatch_detail::search_codes(name_, operands, codes);
    for (const Row& row : rows_) {
      if (!dispatch_detail::row_fits(row.inputs(), codes)) continue;
      // Converted left to right; on a failure the arrays made so far and the
      // operands not yet converted are dropped.
      auto arrays = [&]<size_t... I>(std::index_sequence<I...>) {
        return typename Row::Arrays{dispatch_detail::convert_operand(std::move(operands[I]), row.inputs()[I].kind)...};
      }(std::make_index_sequence<N>{});
      return row.call(std::move(arrays), std::move(args));
    }
    throw unsupported_dtype_error(name_, operands);
  }

 private:
  std::string_view name_;
  std::vector<Row> rows_;
};

// An operation's DISPATCH_TABLE: built on first use, then read without a
// lock for the rest of the process (never freed). The first caller builds;
// callers arriving meanwhile wait on a mutex with their thread state
// attached. That cannot deadlock: `build` only allocates rows and never
// calls into Python, so the builder never waits for the interpreter. A
// failed build (out of memory) leaves the table unbuilt for the next caller.
template <size_t N, typename Args = NoArgs>
class LazyOpDescriptor {
 public:
  using Table = OpDescriptor<N, Args>;
  using Rows = std::vector<OpFnDescriptor<N, Args>>;
  using Build = Rows (*)();

  // `name` is static text.
  constexpr LazyOpDescriptor(std::string_view name, Build build) : name_(name), build_(build) {}
  LazyOpDescriptor(const LazyOpDescriptor&) = delete;
  LazyOpDescriptor& operator=(const LazyOpDescriptor&) = delete;

  const Table& get() const {
    if (const Table* table = table_.load(std::memory_order_acquire)) [[likely]]
      return *table;
    return build_once();
  }
  bool is_built() const { return table_.load(std::memory_order_acquire) != nullptr; }

  ArrayStorageAny dispatch_args(std::array<Operand, N> operands, Args args = Args{}) const {
    return get().dispatch_args(std::move(operands), std::move(args));
  }

 private:
  const Table& build_once() const {
    std::lock_guard lock(mutex_);
    if (const Table* table = table_.load(std::memory_order_relaxed)) return *table;
    const Table* table = new Table(name_, build_());
    table_.store(table, std::memory_order_release);
    return *table;
  }

  std::string_view name_;
  Build build_;
  mutable std::mutex mutex_;
  mutable std::atomic<const Table*> table_{nullptr};
};

// The road of a one-input operation's function: the argument as an operand
// (default params), then dispatch. Returns the new node's handle.
template <typename Args>
ArrayStorageAny dispatch_unary(const LazyOpDescriptor<1, Args>& table, PyObject* array, Args args = Args{}) {
  Operand op = Operand::from_any_with_params(array, ArrayParams(), false);
  return table.dispatch_args({std::move(op)}, std::move(args));
}
inline ArrayStorageAny dispatch_unary(const LazyOpDescriptor<1>& table, PyObject* array) {
  return dispatch_unary<NoArgs>(table, array);
}

// The same for two inputs, converted in order and broadcast to one shape
// before dispatch.
std::array<Operand, 2> binary_operands(PyObject* a, PyObject* b);
template <typename Args>
ArrayStorageAny dispatch_binary(const LazyOpDescriptor<2, Args>& table, PyObject* a, PyObject* b,
                                Args args = Args{}) {
  return table.dispatch_args(binary_operands(a, b), std::move(args));
}
inline ArrayStorageAny dispatch_binary(const LazyOpDescriptor<2>& table, PyObject* a, PyObject* b) {
  return dispatch_binary<NoArgs>(table, a, b);
}

}  // namespace vek::py
