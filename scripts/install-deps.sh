#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; quiet when all are there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  qt6-base-dev qt6-qpa-plugins libfontconfig-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libzstd-dev libarchive-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix googletest wine wine64 xvfb xauth fonts-wqy-microhei zstd curl
  xdg-utils dpkg-dev desktop-file-utils appstream
  clang-16 libclang-rt-16-dev
)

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
