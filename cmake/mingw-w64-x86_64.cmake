# Cross build for 64-bit Windows with Debian's mingw-w64, posix threads flavour (std::thread and
# std::mutex need it). Programs run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The program's libraries (Qt, libcurl, libarchive, zstd, zlib, OpenSSL) built for Windows by
# scripts/windows-deps.sh, which prints the prefix: given as SKYLOOM_WINDOWS_DEPS, in the
# environment or the cache. Without it only the Win32 layer and its tests build.
if(NOT DEFINED SKYLOOM_WINDOWS_DEPS AND DEFINED ENV{SKYLOOM_WINDOWS_DEPS})
  set(SKYLOOM_WINDOWS_DEPS $ENV{SKYLOOM_WINDOWS_DEPS})
endif()
set(SKYLOOM_WINDOWS_DEPS "${SKYLOOM_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the Windows libraries (scripts/windows-deps.sh)")
# try_compile projects see only what is listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SKYLOOM_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${SKYLOOM_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(SKYLOOM_WINDOWS_DEPS)
  # Qt's build tools (moc, rcc, uic) are the host's, of the same Qt version.
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()

# GCC 12's C++23 <typeinfo> emits type_info::operator== in every object that compares types,
# and libstdc++ defines it too; the copies are the same function. Which programs take the MinGW
# runtime statically is settled in compiler_flags.cmake.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--allow-multiple-definition")

find_program(SKYLOOM_WINE wine)
if(SKYLOOM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SKYLOOM_WINE})
endif()
