#pragma once

#include <memory>
#include <utility>

namespace vek {

// The last result a function computed on the calling thread, for functions
// called again and again with the same arguments. Declare the slot as
// `thread_local std::unique_ptr<T>`: the value lives on the heap, so the
// module's thread-local block stays small enough for the loader to place it
// in static TLS, where every thread-local access is a fixed offset.
template <typename T>
void keep_last(std::unique_ptr<T>& slot, T value) {
  if (slot)
    *slot = std::move(value);
  else
    slot = std::make_unique<T>(std::move(value));
}

}  // namespace vek
