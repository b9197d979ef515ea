# Cross build for 64-bit Windows with Debian's mingw-w64, posix threads flavour (std::thread and
# std::mutex need it). Programs run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No MinGW runtime DLLs beside the programs: they run from any folder a test copies them to.
# GCC 12's C++23 <typeinfo> emits type_info::operator== in every object that compares types,
# and the static libstdc++ defines it too; the copies are the same function.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

find_program(SKYLOOM_WINE wine)
if(SKYLOOM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SKYLOOM_WINE})
endif()
