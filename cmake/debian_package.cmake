# `cpack -G DEB` in the build folder packs what `cmake --install` installs into
# skyloom_<version>_<arch>.deb, with the libraries' packages read off the binaries.

include(GNUInstallDirs)

# Debian wants the manual page and the changelog compressed, reproducibly (no name, no time).
find_program(GZIP gzip REQUIRED)
set(debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(debian_out ${PROJECT_BINARY_DIR}/debian)
configure_file(${debian_dir}/skyloom.1 ${debian_out}/skyloom.1 @ONLY)
configure_file(${debian_dir}/changelog.in ${debian_out}/changelog @ONLY)
foreach(name skyloom.1 changelog)
  add_custom_command(OUTPUT ${debian_out}/${name}.gz
                     COMMAND ${GZIP} -9nkf ${debian_out}/${name}
                     DEPENDS ${debian_out}/${name})
  list(APPEND debian_compressed ${debian_out}/${name}.gz)
endforeach()
add_custom_target(debian-docs ALL DEPENDS ${debian_compressed})
install(FILES ${debian_out}/skyloom.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${debian_dir}/copyright ${debian_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/skyloom)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skyloom)
set(CPACK_PACKAGE_VENDOR Skyloom)
set(CPACK_PACKAGE_CONTACT "Skyloom <support@skyloom.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs, updates, pairs and runs the orvo-cli device agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Skyloom confirms the vendor server, downloads the orvo-cli version it offers,
verifies its SHA-256 digest, unpacks it per version, pairs the device with the
user's account and starts, stops and watches the agent, in English or Chinese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugin only at run time, "Open pairing page" runs xdg-open, and the
# Chinese texts need a font with Han glyphs: none of them shows among the libraries the
# binaries link. WenQuanYi Micro Hei is made for screen sizes: 5 MB installed, Noto CJK 91 MB.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, xdg-utils, fonts-wqy-microhei | fonts-noto-cjk")
# A build that trusts the demo key is never packed (cmake/refuse_demo_keys.cmake).
set(CPACK_SKYLOOM_PACKAGE_KEYS "${SKYLOOM_PACKAGE_KEYS}")
set(CPACK_SKYLOOM_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_SKYLOOM_BINARY_DIR "${PROJECT_BINARY_DIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/refuse_demo_keys.cmake")
include(CPack)
