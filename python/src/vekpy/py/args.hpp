// Binding FASTCALL arguments to parameters, and converting each bound
// argument by the kind of its parameter.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vekpy/py/ref.hpp"
#include "vekpy/py/signature.hpp"

namespace vek::py {

// The note a failed conversion gets: "while processing '{}'".
void add_processing_note(std::string_view param);

// One bound argument: the object given for a parameter (null when omitted).
// Conversions take a kind from py/convert.hpp, e.g. `arg.opt<kind::Dims>()`;
// a failed conversion keeps its exception and gets the note naming the
// parameter.
class Arg {
 public:
  Arg(PyObject* obj, const Param& param) : obj_(obj), param_(&param) {}

  std::string_view name() const { return param_->name; }
  // The object as given, borrowed; null when the argument was omitted.
  PyObject* object() const { return obj_; }

  // A parameter that binding guarantees (no default).
  template <typename Kind>
  typename Kind::type get() const {
    if (!obj_) unbound_required();
    return convert<Kind>();
  }
  // A parameter whose default is None: omitted and None both give nullopt.
  template <typename Kind>
  std::optional<typename Kind::type> opt() const {
    if (!param_->default_none) default_not_none();
    if (!obj_ || obj_ == Py_None) return std::nullopt;
    return convert<Kind>();
  }
  // A parameter with another default: only omission gives `fallback`;
  // an explicit None is converted like any value.
  template <typename Kind>
  typename Kind::type get_or(typename Kind::type fallback) const {
    if (!obj_) return fallback;
    return convert<Kind>();
  }

 private:
  template <typename Kind>
  typename Kind::type convert() const {
    try {
      return Kind::extract(obj_);
    } catch (const ErrorAlreadySet&) {
      add_processing_note(param_->name);
      throw;
    }
  }
  // Wiring faults of a binding function, not user errors.
  [[noreturn]] void unbound_required() const;
  [[noreturn]] void default_not_none() const;

  PyObject* obj_;
  const Param* param_;
};

// The arguments of one call, by parameter index (the order of the text
// signature). Holds borrowed references: valid for the duration of the call.
class Args {
 public:
  explicit Args(const Signature& sig) : sig_(&sig) {}
  Arg operator[](size_t i) const { return Arg(values_[i], sig_->params[i]); }
  size_t size() const { return sig_->count; }
  const Signature& signature() const { return *sig_; }

 private:
  friend Args bind(const Signature&, PyObject* const*, Py_ssize_t, PyObject*);
  const Signature* sig_;
  std::array<PyObject*, MAX_PARAMS> values_{};
};

// Binds a METH_FASTCALL | METH_KEYWORDS call to `sig` by the interpreter's
// rules; a mismatch raises TypeError with the interpreter's messages, the
// callable named "name()" or "Owner.name()".
Args bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// "name()" or "Owner.name()", as binding errors name the callable.
std::string display_name(const Signature& sig);

}  // namespace vek::py
