#!/usr/bin/env bash
# Packs the default build into the Debian package, unpacks it into a temporary root, checks its
# control fields and files, and runs the unpacked program offscreen until its window is up. Then
# installs, starts and purges it on a clean Debian root (scripts/clean-root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
app_id=example.skyloom.Skyloom
version=$(sed -n 's/^project(skyloom VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb="$build/skyloom_${version}_${arch}.deb"

fail() {
  echo "Debian package: $*" >&2
  exit 1
}

work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rm -f "$deb"
(cd "$build" && cpack -G DEB >/dev/null)
[ -f "$deb" ] || fail "cpack made no $deb"

# Control fields: the libraries' packages come from the binary, the run-time extras are named.
for field in Package:skyloom "Version:$version" "Architecture:$arch"; do
  [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] || fail "${field%%:*} is not ${field#*:}"
done
depends=$(dpkg-deb -f "$deb" Depends)
for dep in qt6-qpa-plugins xdg-utils fonts-wqy-microhei libqt6widgets6 libqt6network6 libcurl4 \
  libarchive13 libc6; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

root=$work/root
dpkg -x "$deb" "$root"
expected="usr/bin/skyloom
usr/lib/$multiarch/skyloom/libskyloom-instance.so
usr/lib/$multiarch/skyloom/libskyloom-net.so
usr/share/applications/$app_id.desktop
usr/share/doc/skyloom/changelog.gz
usr/share/doc/skyloom/copyright
usr/share/icons/hicolor/256x256/apps/$app_id.png
usr/share/icons/hicolor/scalable/apps/$app_id.svg
usr/share/man/man1/skyloom.1.gz
usr/share/metainfo/$app_id.metainfo.xml"
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "files differ from the expected ones:"$'\n'"$actual"
[ -x "$root/usr/bin/skyloom" ] || fail "usr/bin/skyloom is not executable"
# PNG signature, then a 256 x 256 IHDR.
[ "$(od -An -tx1 -j0 -N8 "$root/usr/share/icons/hicolor/256x256/apps/$app_id.png" | tr -d ' ')" = 89504e470d0a1a0a ] ||
  fail "the 256 icon is no PNG"
[ "$(od -An -tx1 -j16 -N8 "$root/usr/share/icons/hicolor/256x256/apps/$app_id.png" | tr -d ' ')" = 0000010000000100 ] ||
  fail "the 256 icon is not 256 x 256"
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/$app_id.svg" || fail "the scalable icon is no SVG"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop entry is invalid"
grep -q '^Name\[zh_CN\]=' "$root/usr/share/applications/$app_id.desktop" || fail "no Name[zh_CN]"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >/dev/null ||
  fail "metainfo is invalid"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "metainfo names no release $version"

# The unpacked program with a fresh home: its data folder is $XDG_DATA_HOME/skyloom. A second
# start hands over to the first only once the first one's event loop serves, which begins after
# its window was shown: that is when the window is up.
program=(env -u NESTARI_ORVO_DIR HOME="$work/home" XDG_DATA_HOME="$work/xdg"
  QT_QPA_PLATFORM=offscreen "$root/usr/bin/skyloom")
mkdir -p "$work/home"
"${program[@]}" &
pid=$!
for _ in $(seq 600); do
  [ -s "$work/xdg/skyloom/skyloom.lock" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended at start"
  sleep 0.1
done
[ -s "$work/xdg/skyloom/skyloom.lock" ] || fail "the program took no data folder in \$XDG_DATA_HOME"
timeout 60 "${program[@]}" ||
  fail "a second start did not reach the first window"
kill -0 "$pid" 2>/dev/null || fail "the window closed by itself"
[ "$(stat -c %a "$work/xdg/skyloom")" = 700 ] || fail "the data folder is not owner-only"
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "Debian package: $deb checked"

scripts/clean-root.sh "$deb"
