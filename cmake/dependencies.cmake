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

if(SKYLOOM_WITH_NETWORK)
  find_package(CURL REQUIRED)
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
