# Floating point is bit-exact by design: no contraction into FMA, no fast-math.
add_compile_options(-ffp-contract=off -fno-fast-math -fno-math-errno -Wall -Wextra -Wno-unused-parameter)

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
message(STATUS "vek: arch flags '${VEK_ARCH_FLAGS}'")

if(VEK_SANITIZE)
  # float-cast-overflow is not part of GCC's "undefined" group: out-of-range
  # float->int conversions must never run, so check for them too.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow
                      -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
