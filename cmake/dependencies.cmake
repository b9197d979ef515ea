# Every library through its CMake package first (vcpkg provides those, as do most
# distributions), with pkg-config only as the fallback. Each ends as one target named
# skyloom::<name> where the two ways differ.

if(CMAKE_CROSSCOMPILING)
  # nlohmann/json is header-only: the host's copy serves, without the rest of the host's
  # /usr/include coming along.
  find_path(NLOHMANN_JSON_HOST_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(COPY ${NLOHMANN_JSON_HOST_INCLUDE}/nlohmann DESTINATION ${PROJECT_BINARY_DIR}/host-headers)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE
                             ${PROJECT_BINARY_DIR}/host-headers)
  if(SKYLOOM_WITH_NETWORK AND (SKYLOOM_TESTS OR SKYLOOM_WITH_DEMO))
    # The header-only form, from the Windows libraries' prefix (Debian's package splits it).
    find_path(HTTPLIB_INCLUDE httplib.h REQUIRED)
    add_library(httplib::httplib INTERFACE IMPORTED)
    target_include_directories(httplib::httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE})
    target_link_libraries(httplib::httplib INTERFACE ws2_32)
  endif()
else()
  find_package(nlohmann_json 3 REQUIRED)
endif()
find_package(Threads REQUIRED)

# skyloom_dependency(<name> <pkg-config module> <package targets...>): the first package target
# that exists, else the pkg-config module.
function(skyloom_dependency name module)
  add_library(skyloom::${name} INTERFACE IMPORTED GLOBAL)
  foreach(candidate IN LISTS ARGN)
    if(TARGET ${candidate})
      target_link_libraries(skyloom::${name} INTERFACE ${candidate})
      return()
    endif()
  endforeach()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(${name}_pc REQUIRED IMPORTED_TARGET GLOBAL ${module})
  target_link_libraries(skyloom::${name} INTERFACE PkgConfig::${name}_pc)
endfunction()

if(CMAKE_CROSSCOMPILING AND WIN32 AND (SKYLOOM_WITH_NETWORK OR SKYLOOM_WITH_QT)
   AND NOT SKYLOOM_WINDOWS_DEPS)
  message(FATAL_ERROR "The Windows libraries are missing: set SKYLOOM_WINDOWS_DEPS to the prefix "
                      "that scripts/windows-deps.sh prints")
endif()
if(SKYLOOM_WITH_NETWORK)
  find_package(CURL REQUIRED)
  if(MINGW)
    # Built as static libraries for Windows (scripts/windows-deps.sh); this way FindOpenSSL also
    # links the system libraries they call.
    set(OPENSSL_USE_STATIC_LIBS TRUE)
  endif()
  find_package(OpenSSL REQUIRED)
  find_package(zstd CONFIG QUIET)
  skyloom_dependency(zstd libzstd zstd::libzstd_shared zstd::libzstd_static zstd::libzstd)
  find_package(LibArchive QUIET)
  skyloom_dependency(archive libarchive LibArchive::LibArchive)
  if(SKYLOOM_TESTS OR SKYLOOM_WITH_DEMO)
    find_package(httplib CONFIG QUIET)
    skyloom_dependency(httplib cpp-httplib httplib::httplib)
  endif()
endif()
if(SKYLOOM_WITH_QT)
  # D-Bus only where the program talks to the desktop through it (Linux); Windows has none.
  set(skyloom_qt_components Widgets Network)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND skyloom_qt_components DBus)
  endif()
  find_package(Qt6 REQUIRED COMPONENTS ${skyloom_qt_components})
endif()
