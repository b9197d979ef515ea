# Run by cpack before it packs (CPACK_PRE_BUILD_SCRIPTS), and by `cmake -P` with the same
# variables: a package must never trust a key whose private half lies in a demo-signing-key
# folder (scripts/run.sh makes one in build-demo/), since anyone with the build tree could sign
# a package for it. Looks in the build folder being packed and in every build folder of the
# source tree, so that a build that once got the demo key is refused as well.
#
# CPACK_SKYLOOM_PACKAGE_KEYS  the keys the build trusts (as SKYLOOM_PACKAGE_KEYS)
# CPACK_SKYLOOM_SOURCE_DIR    the source tree
# CPACK_SKYLOOM_BINARY_DIR    the build folder being packed
cmake_policy(SET CMP0057 NEW)
string(REGEX REPLACE "[ \t\r\n,;]+" ";" _keys "${CPACK_SKYLOOM_PACKAGE_KEYS}")
file(GLOB _demo_keys
  "${CPACK_SKYLOOM_BINARY_DIR}/demo-signing-key/public.txt"
  "${CPACK_SKYLOOM_SOURCE_DIR}/build*/demo-signing-key/public.txt")
foreach(_file IN LISTS _demo_keys)
  file(READ "${_file}" _demo)
  string(STRIP "${_demo}" _demo)
  if(NOT _demo STREQUAL "" AND _demo IN_LIST _keys)
    message(FATAL_ERROR
      "SKYLOOM_PACKAGE_KEYS holds the demo signing key of ${_file}, whose private half lies "
      "beside it: no package is made with it. Configure this build with the vendor's keys "
      "(cmake --preset default -DSKYLOOM_PACKAGE_KEYS=...) or with none.")
  endif()
endforeach()
