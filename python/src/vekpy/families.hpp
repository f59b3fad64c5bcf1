// Every binding file that contributes module functions or Array members,
// one line each: X(NAME) declares `NAME_FAMILY`, defined in that file.
#pragma once

#include "vekpy/py/family.hpp"

#define VEK_FAMILIES(X)                                                                  \
  X(ARRAY)       /* array/array_members.cpp: numpy, item, plain, properties, protocol */ \
  X(COMPACT)     /* array/compact.cpp */                                                 \
  X(ASARRAY)     /* ops/as_array.cpp */                                                  \
  X(CAST)        /* ops/cast_fn.cpp */                                                   \
  X(ARITH)       /* ops/arith_fn.cpp */                                                  \
  X(UNARY)       /* ops/unary_fn.cpp */                                                  \
  X(COMPLEX)     /* ops/complex_fn.cpp */                                                \
  X(BROADCAST)   /* ops/shape_ops/broadcast_fn.cpp */                                    \
  X(INSERT_DIM)  /* ops/shape_ops/insert_dim_fn.cpp */                                   \
  X(SUB_DTYPE)   /* ops/sub_dtype_fn.cpp */                                              \
  X(BITWISE)     /* ops/bitwise_fn.cpp */                                                \
  X(LOGICAL1)    /* ops/logical1_fn.cpp */                                               \
  X(REDUCTION)   /* ops/reduction_fn.cpp */

namespace vek::py {

#define VEK_DECLARE_FAMILY(NAME) extern const Family NAME##_FAMILY;
VEK_FAMILIES(VEK_DECLARE_FAMILY)
#undef VEK_DECLARE_FAMILY

}  // namespace vek::py
