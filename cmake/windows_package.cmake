# The Windows installation of the whole program (MSVC and vcpkg; not built on Linux):
#   cmake --build --preset windows-msvc && cmake --install build-msvc --prefix <dir>
#   (cd build-msvc && cpack -G NSIS)
# installs skyloom.exe with Qt's libraries and plugins beside it (Qt's deployment script, which
# runs windeployqt), the MSVC runtime, and makes a per-user installer.

# Qt's libraries, its platform plugin (qwindows) and the style plugin, beside the program.
qt_generate_deploy_app_script(TARGET skyloom OUTPUT_SCRIPT skyloom_deploy_script
                              NO_UNSUPPORTED_PLATFORM_ERROR)
install(SCRIPT ${skyloom_deploy_script})

# The MSVC runtime (vcruntime140.dll, msvcp140.dll, …) beside the program, so that a machine
# without the Visual C++ Redistributable runs it; vcpkg's DLLs (libcurl, OpenSSL, zstd,
# libarchive) are copied beside it by vcpkg's applocal step and installed with it.
set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
include(InstallRequiredSystemLibraries)
install(DIRECTORY $<TARGET_FILE_DIR:skyloom>/ DESTINATION ${CMAKE_INSTALL_BINDIR}
        FILES_MATCHING PATTERN "*.dll")

# A per-user installer: no administrator, installed under %LOCALAPPDATA%\Programs\Skyloom,
# where the data folder beside the program is writable. A Start-menu entry, an uninstaller
# (also under Apps & features) that first asks a running Skyloom to close, as closing its window
# does, so that it stops its agent and no file is in use.
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME Skyloom)
set(CPACK_PACKAGE_VENDOR Skyloom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Skyloom)
set(CPACK_PACKAGE_EXECUTABLES skyloom Skyloom)
set(CPACK_NSIS_INSTALL_ROOT "$LOCALAPPDATA\\\\Programs")
set(CPACK_NSIS_DEFINES "RequestExecutionLevel user")
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/assets/icon.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\\\skyloom.exe)
set(CPACK_NSIS_DISPLAY_NAME Skyloom)
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
  nsExec::Exec 'taskkill /IM skyloom.exe'
  Sleep 3000
]=])
# A build that trusts the demo key is never packed (cmake/refuse_demo_keys.cmake).
set(CPACK_SKYLOOM_PACKAGE_KEYS "${SKYLOOM_PACKAGE_KEYS}")
set(CPACK_SKYLOOM_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_SKYLOOM_BINARY_DIR "${PROJECT_BINARY_DIR}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/refuse_demo_keys.cmake")
include(CPack)
