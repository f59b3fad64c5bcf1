#include "vek/ops/arith_kernels.hpp"

#include "vek/error.hpp"

namespace vek {

// The text carried to the caller is the message alone.
void panic_divide_by_zero() { panic("attempt to divide by zero"); }

void panic_divide_with_overflow() { panic("attempt to divide with overflow"); }

}  // namespace vek
