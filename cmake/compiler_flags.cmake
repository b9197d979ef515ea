# Warnings, source encoding and the Windows headers' settings, per compiler, in this one place.

if(MSVC)
  # /utf-8: the sources (the Chinese texts among them) are UTF-8 and stay so in the program,
  # whatever the code page of the machine that builds it. /permissive-: standard C++ only.
  add_compile_options(/W4 /utf-8 /permissive-)
else()
  # Designated initializers leave the rest at their defaults on purpose.
  add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/hardening.cmake)

if(WIN32)
  # <windows.h> otherwise defines min and max as macros (breaking std::min, numeric_limits::max)
  # and brings in Winsock, COM and the rest of the shell.
  add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)
endif()

if(MINGW)
  # Programs take the MinGW runtime (libstdc++, libgcc, winpthreads) statically, so they run
  # from any folder: the agent in its version folder, a test's copy. Those that link Qt share
  # Qt's runtime DLLs instead (SKYLOOM_SHARED_RUNTIME), one C++ runtime per process, deployed
  # beside them.
  add_link_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:SKYLOOM_SHARED_RUNTIME>>>:-static>")
endif()
