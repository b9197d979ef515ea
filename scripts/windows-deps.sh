#!/usr/bin/env bash
# The program's libraries for Windows, cross-built with mingw-w64 (posix threads) from Debian's
# own source packages: Qt (qtbase), libcurl (Schannel), libarchive, zstd, zlib, OpenSSL's
# libcrypto and cpp-httplib (header-only, for the demo server and the tests). Each is built into a part of its own under the cache, keyed by its source
# version, the toolchain's version, this script's common part and its own recipe (and the keys
# of the parts it builds on), so a change rebuilds what it touches and nothing else. The parts
# are then joined into one prefix, keyed by all of them and this whole script.
#
#   scripts/windows-deps.sh     builds what is missing, prints the prefix on its last line
#
# Runs as root (it adds a deb-src source and writes the root-only cache). A second run with
# nothing changed only computes the keys: a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD

cache=${SKYLOOM_WINDOWS_DEPS_CACHE:-/var/cache/skyloom-windows-deps}
jobs=${SKYLOOM_DEPS_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix

log() { echo "windows-deps: $*" >&2; }

# Debian's source packages come through apt once a deb-src line names bookworm; ours sits in a
# file of its own beside the system's sources.
sources_file=/etc/apt/sources.list.d/skyloom-deb-src.sources
ensure_deb_src() {
  if [ ! -f "$sources_file" ]; then
    cat >"$sources_file" <<'EOF'
# Source packages of bookworm, for the Windows libraries built from source (skyloom's
# scripts/windows-deps.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  if ! apt-get source --print-uris -qq zlib/bookworm >/dev/null 2>&1; then
    log "apt-get update (deb-src)"
    apt-get update -qq
  fi
}

# The source package each library is built from. zlib is taken from bookworm itself: the
# security suite's index may name a version the mirror does not hold.
declare -A source_of=(
  [zlib]=zlib/bookworm [zstd]=libzstd [openssl]=openssl [libarchive]=libarchive [curl]=curl
  [qt]=qt6-base [httplib]=cpp-httplib
)
# The version apt would fetch, read off the .dsc name without fetching it.
source_version() {
  apt-get source --print-uris -qq "${source_of[$1]}" | awk '$2 ~ /\.dsc$/ { print $2 }'
}

fetch_source() { # name -> prints the unpacked folder
  local name=$1 dsc=$2 dir=$cache/src/$1-${2%.dsc}
  if [ ! -d "$dir" ]; then
    rm -rf "$dir.new" && mkdir -p "$dir.new"
    (cd "$dir.new" && apt-get source -qq --download-only "${source_of[$name]}" >&2 &&
      dpkg-source --no-check -x -q ./*.dsc tree >&2)
    mv "$dir.new" "$dir"
  fi
  echo "$dir/tree"
}

write_toolchain() { # file, prefixes to search...
  local file=$1
  shift
  cat >"$file" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $triplet-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triplet $*)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

cmake_build() { # source dir, build dir, install dir, cmake options...
  local src=$1 build=$2 out=$3
  shift 3
  write_toolchain "$build.toolchain.cmake" "${deps_parts[@]}"
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$build.toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$out" \
    -DCMAKE_PREFIX_PATH="$(IFS=';' && echo "${deps_parts[*]}")" "$@" >"$build.configure.log"
  cmake --build "$build" -j "$jobs" >"$build.build.log"
  cmake --install "$build" >"$build.install.log"
}

# --- the recipes: each builds from $src into $out, the parts it needs in $deps_parts ---

# Static: libcurl links it for gzip-coded bodies. Debian's source leaves out zlib's own
# Windows makefile, and the library is fifteen C files.
build_zlib() {
  local file objects=()
  mkdir -p "$out/include" "$out/lib"
  for file in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
    inflate inftrees trees uncompr zutil; do
    "$cc" -O2 -c "$src/$file.c" -o "$work/$file.o"
    objects+=("$work/$file.o")
  done
  $triplet-ar rcs "$out/lib/libz.a" "${objects[@]}"
  cp "$src/zlib.h" "$src/zconf.h" "$out/include/"
}

# A DLL: the program's own zstd reading and libarchive's zstd writing (the demo server) share it.
build_zstd() {
  cmake_build "$src/build/cmake" "$work/build" "$out" -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_STATIC=OFF -DZSTD_BUILD_SHARED=ON \
    -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
}

# libcrypto and libssl only (SHA-256 and Ed25519; the demo's and tests' TLS), static, no
# programs and no loadable modules.
build_openssl() {
  (cd "$src" && CC=$cc AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
    ./Configure mingw64 no-shared no-module no-engine no-tests --prefix="$out" --libdir=lib \
    >"$work/configure.log")
  make -C "$src" -j "$jobs" build_libs >"$work/build.log" 2>&1
  make -C "$src" install_dev >"$work/install.log" 2>&1
}

# Only the tar reading and writing and the zstd filter: no other formats' libraries, no
# programs. Digests and the Windows code pages come from the system (CNG, Win32).
build_libarchive() {
  cmake_build "$src" "$work/build" "$out" -DBUILD_SHARED_LIBS=ON -DENABLE_ZSTD=ON \
    -DENABLE_ZLIB=OFF -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_INSTALL=ON
}

# Schannel for TLS (the Windows certificate store), SSPI for Negotiate and NTLM, zlib for
# gzip-coded bodies; nothing else.
build_curl() {
  cmake_build "$src" "$work/build" "$out" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_WINDOWS_SSPI=ON -DCURL_ZLIB=ON -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF
}

# The demo server's and the tests' HTTP: Debian's package holds the library split into a
# header and a Linux shared object; its source has the header-only form.
build_httplib() {
  mkdir -p "$out/include"
  cp "$src/httplib.h" "$out/include/"
}

# Core, Gui, Widgets, Network (the local socket), Test (the walk-through), the windows platform
# plugin, the windowsvista style and the icon reader; Qt's tools come from the host's Qt of the
# same version. Debian's source leaves out wintab.h (tablet events), and the windows plugin of
# 6.4.2 does not compile without OpenGL.
build_qt() {
  cmake_build "$src" "$work/build" "$out" -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_opengl_desktop=ON -DFEATURE_vulkan=OFF \
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_xml=OFF -DFEATURE_openssl=OFF -DFEATURE_icu=OFF -DFEATURE_jpeg=OFF \
    -DFEATURE_gif=OFF -DFEATURE_networklistmanager=OFF
}

# name: the parts it builds on
declare -A needs=([zlib]="" [zstd]="" [openssl]="" [libarchive]="zstd" [curl]="zlib" [httplib]="" [qt]="")
order=(zlib zstd openssl libarchive curl httplib qt)

[ "$(id -u)" -eq 0 ] || {
  log "run as root (it writes $cache)"
  exit 2
}
mkdir -p "$cache"
chmod 700 "$cache"
building=
trap '[ -z "$building" ] || log "building $building failed; its logs are in $work"' EXIT
ensure_deb_src

toolchain_version=$($cxx --version | head -1)
# What every recipe builds with: a change here rebuilds every part.
common=$(printf '%s\n' "$triplet $cc $cxx" "$(declare -f write_toolchain cmake_build)")
declare -A key_of part_of
for name in "${order[@]}"; do
  dsc=$(source_version "$name")
  [ -n "$dsc" ] || {
    log "no source package for $name (${source_of[$name]})"
    exit 1
  }
  dep_keys=""
  for dep in ${needs[$name]}; do dep_keys+=" ${key_of[$dep]}"; done
  key_of[$name]=$(printf '%s\n' "$dsc" "$toolchain_version" "$common" "$(declare -f "build_$name")" \
    "$dep_keys" | sha256sum | cut -c1-16)
  part_of[$name]=$cache/parts/$name-${key_of[$name]}
  if [ -d "${part_of[$name]}" ]; then
    continue
  fi
  log "building $name from $dsc with $jobs jobs"
  started=$SECONDS
  deps_parts=()
  for dep in ${needs[$name]}; do deps_parts+=("${part_of[$dep]}"); done
  work=$cache/work/$name
  rm -rf "$work" && mkdir -p "$work"
  src=$work/src
  cp -a "$(fetch_source "$name" "$dsc")" "$src"
  out=${part_of[$name]}.new
  rm -rf "$out"
  building=$name
  "build_$name"
  building=
  mv "$out" "${part_of[$name]}"
  rm -rf "$work"
  log "built $name in $((SECONDS - started)) s"
done

prefix_key=$(printf '%s\n' "${key_of[@]}" "$(sha256sum <"$0")" | sha256sum | cut -c1-16)
prefix=$cache/prefix-$prefix_key
if [ ! -d "$prefix" ]; then
  rm -rf "$prefix.new" && mkdir -p "$prefix.new"
  for name in "${order[@]}"; do cp -a "${part_of[$name]}/." "$prefix.new/"; done
  mv "$prefix.new" "$prefix"
fi
echo "$prefix"
