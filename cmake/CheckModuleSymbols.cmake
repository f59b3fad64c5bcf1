# Run after the module is linked: fails the build when the module leaves a
# symbol of vek undefined. Such a module links (a shared object may refer
# to symbols it does not define) but fails at `import vek`; the usual cause
# is a node whose `extern template` declaration has no `template class`
# definition anywhere.
#   cmake -DMODULE=<path> -DNM=<nm> -P CheckModuleSymbols.cmake
execute_process(COMMAND "${NM}" -D --undefined-only --demangle "${MODULE}"
                OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]*vek::[^\n]*" missing "${undefined}")
if(missing)
  # A node's name shows as its character codes; print it as the string.
  string(REGEX MATCHALL "vek::NodeName{char \\[[0-9]+\\]{[^}]*}, \\(unsigned char\\)[0-9]+}" names "${missing}")
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    string(REGEX MATCHALL "\\(char\\)[0-9]+" codes "${name}")
    list(TRANSFORM codes REPLACE "\\(char\\)" "")
    string(ASCII ${codes} text)
    string(REPLACE "${name}" "\"${text}\"" missing "${missing}")
  endforeach()
  list(TRANSFORM missing STRIP)
  list(TRANSFORM missing REPLACE "^U +" "  ")
  list(JOIN missing "\n" lines)
  message(FATAL_ERROR "${MODULE} leaves symbols of vek undefined (a node list expanded with "
                      "VEK_NODE_EXTERN but never with VEK_NODE_DEFINE, or a declared function never defined):\n${lines}")
endif()
