#define VEK_NUMPY_DEFINE_API
#include "vekpy/py/numpy.hpp"

#include <atomic>

namespace vek::py {

namespace {
std::atomic<bool> numpy_ready{false};
}

void ensure_numpy() {
  if (numpy_ready.load(std::memory_order_acquire)) [[likely]]
    return;
  // Concurrent first callers each run the import; they store the same table
  // pointer, and the interpreter serialises the module import itself.
  if (_import_array() < 0) throw_error_already_set();
  numpy_ready.store(true, std::memory_order_release);
}

}  // namespace vek::py
