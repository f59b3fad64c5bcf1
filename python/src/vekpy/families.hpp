// Every binding file that contributes module functions or Array members,
// one line each: X(NAME) declares `NAME_FAMILY`, defined in that file.
#pragma once

#include "vekpy/py/family.hpp"

#define VEK_FAMILIES(X)                                                                  \
  X(ARRAY)       /* array/array_members.cpp: numpy, item, plain, properties, protocol */ \
  X(COMPACT)     /* array/compact.cpp */                                                 \
  X(ARCHIVE)     /* archive/archive_fn.cpp: read_array, write_array, Array.write_to */   \
  X(ASARRAY)     /* ops/as_array.cpp */                                                  \
  X(CAST)        /* ops/cast_fn.cpp */                                                   \
  X(ARITH)       /* ops/arith_fn.cpp */                                                  \
  X(CMP)         /* ops/cmp_fn.cpp: comparisons and their operators, maximum, minimum */ \
  X(ISCLOSE)     /* ops/isclose_fn.cpp */                                                \
  X(CLAMP)       /* ops/clamp_fn.cpp */                                                  \
  X(WHERE)       /* ops/where_fn.cpp */                                                  \
  X(UNARY)       /* ops/unary_fn.cpp */                                                  \
  X(COMPLEX)     /* ops/complex_fn.cpp */                                                \
  X(BROADCAST)   /* ops/shape_ops/broadcast_fn.cpp */                                    \
  X(INSERT_DIM)  /* ops/shape_ops/insert_dim_fn.cpp */                                   \
  X(SLICE)       /* ops/shape_ops/slice_fn.cpp */                                        \
  X(REMOVE_DIM)  /* ops/shape_ops/remove_dim_fn.cpp: remove_dim, squeeze */              \
  X(JOIN)        /* ops/shape_ops/join_fn.cpp: concatenate, stack */                     \
  X(PERMUTE_DIMS) /* ops/shape_ops/permute_dims_fn.cpp: permute_dims, swapdims, T */     \
  X(FLIP)        /* ops/shape_ops/flip_fn.cpp */                                         \
  X(ROLL)        /* ops/shape_ops/roll_fn.cpp */                                         \
  X(TILE)        /* ops/shape_ops/tile_fn.cpp */                                         \
  X(REPEAT)      /* ops/shape_ops/repeat_fn.cpp */                                       \
  X(RESHAPE)     /* ops/shape_ops/reshape_fn.cpp: reshape, flatten */                    \
  X(SUB_DTYPE)   /* ops/sub_dtype_fn.cpp */                                              \
  X(BITWISE)     /* ops/bitwise_fn.cpp */                                                \
  X(LOGICAL1)    /* ops/logical1_fn.cpp */                                               \
  X(REDUCTION)   /* ops/reduction_fn.cpp */

namespace vek::py {

#define VEK_DECLARE_FAMILY(NAME) extern const Family NAME##_FAMILY;
VEK_FAMILIES(VEK_DECLARE_FAMILY)
#undef VEK_DECLARE_FAMILY

}  // namespace vek::py
