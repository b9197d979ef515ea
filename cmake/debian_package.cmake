# `cpack -G DEB` in the build folder packs what `cmake --install` installs into
# skyloom_<version>_<arch>.deb, with the libraries' packages read off the binary.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skyloom)
set(CPACK_PACKAGE_VENDOR Skyloom)
set(CPACK_PACKAGE_CONTACT "Skyloom <support@skyloom.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs, updates, pairs and runs the orvo-cli device agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Skyloom confirms the vendor server, downloads the orvo-cli version it offers, verifies its \
SHA-256 digest, unpacks it per version, pairs the device with the user's account and starts, \
stops and watches the agent, in English or Chinese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugin only at run time, and "Open pairing page" runs xdg-open: neither
# shows among the libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, xdg-utils")
include(CPack)
