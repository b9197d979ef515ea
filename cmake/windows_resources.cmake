# The program's Windows resources: icon, version information and the application manifest
# (long paths, UTF-8 as the ANSI code page, per-monitor DPI awareness v2, Windows 10 and 11).
# MSVC's linker embeds a manifest of its own, so it is given ours as a source and merges it;
# other toolchains (mingw's windres) take it in the resource script. The `windows` preset builds
# them into a test that reads them back, so a broken script fails there.
enable_language(RC)
set(SKYLOOM_ASSETS ${PROJECT_SOURCE_DIR}/assets)
configure_file(${SKYLOOM_ASSETS}/skyloom.rc.in ${PROJECT_BINARY_DIR}/skyloom.rc @ONLY)
add_library(skyloom-resources OBJECT ${PROJECT_BINARY_DIR}/skyloom.rc)
if(MSVC)
  target_sources(skyloom-resources INTERFACE ${SKYLOOM_ASSETS}/skyloom.manifest)
else()
  target_compile_definitions(skyloom-resources PRIVATE SKYLOOM_EMBED_MANIFEST)
endif()
set_property(SOURCE ${PROJECT_BINARY_DIR}/skyloom.rc APPEND PROPERTY OBJECT_DEPENDS
             ${SKYLOOM_ASSETS}/icon.ico ${SKYLOOM_ASSETS}/skyloom.manifest)
