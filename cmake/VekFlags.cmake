# Floating point is bit-exact by design: no contraction into FMA, no fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math -fno-math-errno -Wall -Wextra -Wno-unused-parameter)
if(VEK_WERROR)
  add_compile_options(-Werror)
endif()

set(VEK_ARCH_FLAGS "")
if(VEK_ARCH STREQUAL "auto")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND EXISTS "/proc/cpuinfo")
    file(READ "/proc/cpuinfo" _cpuinfo)
    if(_cpuinfo MATCHES "[ \t]avx2[ \n]" AND _cpuinfo MATCHES "[ \t]f16c[ \n]")
      set(VEK_ARCH_FLAGS -march=x86-64-v3 -mno-fma)
    endif()
  endif()
elseif(NOT VEK_ARCH STREQUAL "default")
  set(VEK_ARCH_FLAGS -march=${VEK_ARCH} -mno-fma)
endif()
if(VEK_ARCH_FLAGS)
  add_compile_options(${VEK_ARCH_FLAGS})
endif()
# GCC's generic x86-64 tuning expands short copies and fills of run-time
# length (dims, strides, argument slots) into `rep movs`/`rep stos`, whose
# start-up costs tens of cycles on every call; small ones become plain moves
# instead, and long ones go to the C library.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_compile_options(-mmemcpy-strategy=unrolled_loop:256:noalign,libcall:-1:noalign
                      -mmemset-strategy=unrolled_loop:256:noalign,libcall:-1:noalign)
  # Thread-locals through TLS descriptors: the loader resolves each to a
  # fixed offset where it can, instead of a __tls_get_addr call per access.
  add_compile_options(-mtls-dialect=gnu2)
endif()
message(STATUS "vek: arch flags '${VEK_ARCH_FLAGS}'")

if(VEK_SANITIZE)
  # float-cast-overflow is not part of GCC's "undefined" group: out-of-range
  # float->int conversions must never run, so check for them too.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow
                      -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
