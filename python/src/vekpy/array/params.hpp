// The `params` dictionary taken by the functions that create, store or load
// arrays: block layout and codec settings. Only the settings the user gave
// are set, so later steps can inherit the rest from a source array or tune
// them for the array's shape and dtype (which is also where the values are
// validated against that shape).
#pragma once

#include <optional>

#include "vekpy/py/ref.hpp"
#include "vek/storage/params.hpp"

namespace vek::py {

// `params` is null, None or a dict (or subclass); callers refuse other
// objects with kind::Dict before this runs. No dict gives ArrayParams with
// every field unset.
//
// Keys: block_shape, block_shape_fixed_dims, block_size, read_size, codec,
// compression_level, filters; a None value counts as absent. Failures, in
// the order they are checked: a non-str key, a value of the wrong type or
// range ("{key} must be of type {type}: {ExcType}: {message}") and
// unknown keys raise TypeError; a read_size tuple of other than 1 or 2
// items, a codec other than "zstd" and an unknown filter name raise
// ValueError; a level outside -128..127 and more than 4 filters unwind as
// core Errors (RuntimeError at the entry-point guard); more than 8 block
// dims or pinned-dim flags is a Panic.
ArrayParams resolve_array_params(PyObject* params);

// The form `Arg::opt<kind::Dict>()` returns.
inline ArrayParams resolve_array_params(std::optional<PyObject*> params) {
  return resolve_array_params(params.value_or(nullptr));
}

}  // namespace vek::py
