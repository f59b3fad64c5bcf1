// Method definitions for module functions and methods from a docstring and
// a body:
//
//   constexpr char SUM_DOC[] = "sum(array, dim=None, *, keepdim=False)\n--\n\n...";
//   (or a DocText assembled with doc_concat / forward_doc, py/doc.hpp)
//   Ref sum(const Args& a) { ... a[1].opt<kind::Dims>() ... }
//   const PyMethodDef SUM_DEF = function_def<SUM_DOC, sum>();
//
// The text signature at the start of the docstring declares the parameters
// (see py/signature.hpp); the body receives them bound, in that order, and
// runs inside the entry-point guard. A body is `R body(const Args&)` or
// `R body(PyObject* self, const Args&)` (self: the module, or the instance
// for methods), R being Ref, Result<Ref> or void.
#pragma once

#include <array>

#include "vekpy/py/args.hpp"
#include "vekpy/py/doc.hpp"
#include "vekpy/py/entry.hpp"

namespace vek::py {

namespace detail {

template <size_t N>
constexpr std::array<char, N + 1> nul_terminated(std::string_view s) {
  std::array<char, N + 1> out{};
  for (size_t i = 0; i < N; ++i) out[i] = s[i];
  return out;
}

template <auto Body>
decltype(auto) call_body(PyObject* self, const Args& args) {
  if constexpr (std::is_invocable_v<decltype(Body), PyObject*, const Args&>)
    return Body(self, args);
  else
    return Body(args);
}

// The name binding errors give the owner of a method; none for a module
// function. Chosen by specialisation rather than by testing the pointer:
// under the sanitizers GCC keeps null checks of object addresses, so
// `Owner != nullptr` is no longer a constant expression.
template <const char* Owner>
constexpr std::string_view owner_name() {
  return Owner;
}
template <>
constexpr std::string_view owner_name<nullptr>() {
  return {};
}

template <const auto& Doc, auto Body, const char* Owner>
struct FastcallEntry {
  static constexpr Signature sig = parse_signature(doc_view(Doc), owner_name<Owner>());
  static constexpr auto name = nul_terminated<sig.name.size()>(sig.name);

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return call_body<Body>(self, bind(sig, args, nargs, kwnames)); });
  }
};

template <const auto& Doc, auto Body, const char* Owner>
struct NoArgsEntry {
  static constexpr Signature sig = parse_signature(doc_view(Doc), owner_name<Owner>());
  static_assert(sig.count == 0, "a METH_NOARGS method takes only $self");
  static constexpr auto name = nul_terminated<sig.name.size()>(sig.name);

  static PyObject* call(PyObject* self, PyObject*) {
    return guard([&] { return Body(self); });
  }
};

template <typename Fn>
PyCFunction as_cfunction(Fn* fn) {
  // The interpreter calls through the type the flags name; the detour over
  // void(*)() is the sanctioned way to store other function types here.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace detail

// A module function: METH_FASTCALL | METH_KEYWORDS.
template <const auto& Doc, auto Body>
PyMethodDef function_def() {
  using E = detail::FastcallEntry<Doc, Body, nullptr>;
  return {E::name.data(), detail::as_cfunction(&E::call), METH_FASTCALL | METH_KEYWORDS, doc_c_str(Doc)};
}

// A method of class `Owner` with parameters; its signature starts with
// "$self" and binding errors name it "Owner.name()".
template <const char* Owner, const auto& Doc, auto Body>
PyMethodDef method_def() {
  using E = detail::FastcallEntry<Doc, Body, Owner>;
  return {E::name.data(), detail::as_cfunction(&E::call), METH_FASTCALL | METH_KEYWORDS, doc_c_str(Doc)};
}

// A method without parameters ("name($self)"): METH_NOARGS, and the body
// is `R body(PyObject* self)`.
template <const char* Owner, const auto& Doc, auto Body>
PyMethodDef noargs_method_def() {
  using E = detail::NoArgsEntry<Doc, Body, Owner>;
  return {E::name.data(), detail::as_cfunction(&E::call), METH_NOARGS, doc_c_str(Doc)};
}

}  // namespace vek::py
