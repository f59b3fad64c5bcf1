/*
 * Binds one METH_FASTCALL call's arguments to the parameter slots of an Args and raises TypeErrors
 * worded like the interpreter's own when the call does not fit the Signature. bind fills slots
 * from the positional arguments first, then from the keywords found by find_keyword. It then
 * raises for unknown or duplicate keywords, too many positionals, missing required positionals and
 * missing keyword-only parameters, in that order. Faults in the C++ wiring (bad text signatures,
 * misused Arg accessors) panic instead of raising, because no Python caller can cause them.
 */
#include "vekpy/py/args.hpp"

#include <fmt/format.h>

#include "vek/error.hpp"
#include "vekpy/py/exceptions.hpp"

namespace vek::py {

void bad_text_signature(const char* what) { panicf("malformed text signature: {}", what); }

void add_processing_note(std::string_view param) {
  // Attaches the note to the exception already set, so the original message and type reach the
  // caller unchanged.
  add_note_to_current(fmt::format("while processing '{}'", param));
}

void Arg::unbound_required() const { panicf("argument '{}' was not bound; its parameter has a default", name()); }

void Arg::default_not_none() const { panicf("opt() used for parameter '{}', whose default is not None", name()); }

std::string display_name(const Signature& sig) {
  // An empty owner marks a module-level function, named plainly as "name()".
  if (sig.owner.empty()) return fmt::format("{}()", sig.name);
  return fmt::format("{}.{}()", sig.owner, sig.name);
}

namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the interpreter lists names.
std::string quoted_list(std::span<const std::string_view> names) {
  // Traced: ['a','b'] gives "'a' and 'b'" (no comma for two); ['a','b','c'] adds ',' before each
  // separator, giving "'a', 'b', and 'c'".
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

[[noreturn]] void raise_missing(const Signature& sig, std::string_view kind, std::span<const std::string_view> names) {
  // For example "f() missing 2 required positional arguments: 'a' and 'b'"; `kind` is "positional"
  // or "keyword-only".
  raisef(PyExc_TypeError, "{} missing {} required {} {}: {}", display_name(sig), names.size(), kind,
         names.size() == 1 ? "argument" : "arguments", quoted_list(names));
}

[[noreturn]] void raise_too_many_positional(const Signature& sig, size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // The range form appears only when some positional parameters have defaults: required 1,
  // positional 3, given 4 gives "takes from 1 to 3 positional arguments but 4 were given".
  if (sig.required_positional != sig.positional)
    raisef(PyExc_TypeError, "{} takes from {} to {} positional arguments but {} {} given", display_name(sig),
           sig.required_positional, sig.positional, given, verb);
  raisef(PyExc_TypeError, "{} takes {} positional arguments but {} {} given", display_name(sig), sig.positional,
         given, verb);
}

// Index of the keyword-capable parameter named `key`, or -1.
int find_keyword(const Signature& sig, PyObject* key) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (!utf8) {
    PyErr_Clear();  // not a name we could have declared
    return -1;
  }
  const std::string_view name(utf8, static_cast<size_t>(size));
  // The search starts past the positional-only parameters, so such a name passed as a keyword is
  // not matched and goes on to raise_unexpected_keyword.
  for (size_t i = sig.positional_only; i < sig.count; ++i)
    if (sig.params[i].name == name) return static_cast<int>(i);
  return -1;
}

// Called for a keyword that names no parameter: the interpreter first
// reports every keyword that names a positional-only parameter.
[[noreturn]] void raise_unexpected_keyword(const Signature& sig, PyObject* kwnames, PyObject* key) {
  std::string posonly;
  // Every keyword is scanned, not just `key`, so all positional-only names misused in one call are
  // listed together, joined by ", ".
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, k), &size);
    if (!utf8) {
      PyErr_Clear();
      continue;
    }
    const std::string_view name(utf8, static_cast<size_t>(size));
    for (size_t i = 0; i < sig.positional_only; ++i) {
      if (sig.params[i].name != name) continue;
      if (!posonly.empty()) posonly += ", ";
      posonly += name;
    }
  }
  if (!posonly.empty())
    raisef(PyExc_TypeError, "{} got some positional-only arguments passed as keyword arguments: '{}'",
           display_name(sig), posonly);
  // %S formats the key object itself, so the message needs no UTF-8 conversion of the key.
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", display_name(sig).c_str(), key);
  throw_error_already_set();
}

}  // namespace

Args bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs_signed, PyObject* kwnames) {
  Args out(sig);
  const size_t nargs = static_cast<size_t>(nargs_signed);
  // Positional arguments beyond sig.positional are not stored; they only count toward the error
  // raised after the keywords are checked.
  const size_t taken = std::min<size_t>(nargs, sig.positional);
  for (size_t i = 0; i < taken; ++i) out.values_[i] = args[i];

  // Keywords first, then the positional count, then what is missing: the
  // order in which the interpreter reports a call that is wrong twice.
  if (kwnames) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const int i = find_keyword(sig, key);
      if (i < 0) raise_unexpected_keyword(sig, kwnames, key);
      // A filled slot means a positional argument (or an earlier keyword) already supplied this
      // parameter.
      if (out.values_[i]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", display_name(sig).c_str(), key);
        throw_error_already_set();
      }
      // The keyword values follow the nargs positional values in `args`, in kwnames order.
      out.values_[i] = args[nargs + static_cast<size_t>(k)];
    }
  }
  if (nargs > sig.positional) raise_too_many_positional(sig, nargs);

  std::array<std::string_view, MAX_PARAMS> missing{};
  size_t n_missing = 0;
  // Slots below nargs were all filled positionally, so the scan starts at nargs; a required
  // positional supplied by keyword counts as present.
  for (size_t i = nargs; i < sig.required_positional; ++i)
    if (!out.values_[i]) missing[n_missing++] = sig.params[i].name;
  if (n_missing) raise_missing(sig, "positional", std::span(missing.data(), n_missing));

  // n_missing is still 0 here, since any missing positional has already raised; only keyword-only
  // parameters without a default are reported.
  for (size_t i = sig.positional; i < sig.count; ++i)
    if (!out.values_[i] && !sig.params[i].has_default) missing[n_missing++] = sig.params[i].name;
  if (n_missing) raise_missing(sig, "keyword-only", std::span(missing.data(), n_missing));
  // Omitted parameters stay null, which Arg's get, opt and get_or read as omission.
  return out;
}

}  // namespace vek::py
