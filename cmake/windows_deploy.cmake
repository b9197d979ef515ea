# The program folder of the mingw build, build-windows/deploy/: skyloom.exe with every DLL and
# Qt plugin it loads beside it, assembled and checked by scripts/windows-deploy.sh at every
# build (the check fails the build when an import would not resolve on a bare Windows).
# An installer takes this folder as it is.
set(SKYLOOM_DEPLOY_DIR ${PROJECT_BINARY_DIR}/deploy)
add_custom_target(deploy ALL
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deploy.sh ${SKYLOOM_WINDOWS_DEPS}
          ${SKYLOOM_DEPLOY_DIR} $<TARGET_FILE:skyloom>
  DEPENDS skyloom
  COMMENT "Assembling and checking ${SKYLOOM_DEPLOY_DIR}"
  VERBATIM)
