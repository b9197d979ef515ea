#!/usr/bin/env bash
# Installs the Debian packages a caller needs; quiet when all are there.
#   scripts/install-deps.sh run    the build and the demo (scripts/run.sh)
#   scripts/install-deps.sh test   that, and every test tool: GoogleTest, Wine, mingw-w64 and NSIS
#                                  (and what the Windows stage needs to unpack Debian's sources
#                                  and to find and photograph the window; DejaVu Sans, whose
#                                  symbols the screens' texts fall back to), clang's libFuzzer,
#                                  clang-format, the packaging checks (scripts/test.sh)
set -euo pipefail

build=(
  cmake ninja-build g++ pkg-config ccache
  qt6-base-dev qt6-qpa-plugins libfontconfig-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libzstd-dev libarchive-dev
)
# The demo vendor server and agent, "Open pairing page", and the Chinese screens.
demo=(libcpp-httplib-dev xdg-utils fonts-wqy-microhei)
tests=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64 nsis xvfb xauth zstd curl
  x11-utils xdotool imagemagick
  fonts-dejavu-core
  dpkg-dev desktop-file-utils appstream lintian debootstrap
  clang-16 libclang-rt-16-dev clang-format-14
)

case "${1:-}" in
  run) packages=("${build[@]}" "${demo[@]}") ;;
  test) packages=("${build[@]}" "${demo[@]}" "${tests[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
