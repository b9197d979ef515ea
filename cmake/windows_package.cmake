# The Windows installation of the whole program (MSVC and vcpkg; not built on Linux):
#   cmake --build --preset windows-msvc && cmake --install build-msvc --prefix <dir>
#   scripts/windows-installer.sh <dir>      (in Git Bash or WSL with makensis on the PATH)
# installs skyloom.exe with Qt's libraries and plugins beside it (Qt's deployment script, which
# runs windeployqt) and the MSVC runtime; the script makes the per-user installer from <dir>.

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
        FILES_MATCHING PATTERN "*.dll" PATTERN "CMakeFiles" EXCLUDE)

# The installer is not CPack's (whose NSIS recipe installs for all users when it runs elevated):
# packaging/windows/skyloom.nsi, built from the installed folder by scripts/windows-installer.sh.
