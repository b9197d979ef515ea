#!/usr/bin/env bash
# The Windows stage of the test command: builds the Win32 layer with mingw-w64 (preset
# `windows`) and runs its tests under Wine in a fresh prefix that is removed afterwards, once as
# Wine starts by default and once as on Chinese Windows (ANSI code page 936).
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
built=$SECONDS

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/skyloom-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# Kept running between the tests, so each one does not start the Wine server afresh. Started
# before the prefix is set up: asked once a server runs, it refuses with status 2.
wineserver -p
# The first start of a prefix sets it up (about 20 s); the tests then start in a second or so.
wineboot -i >/dev/null 2>&1
prefix_ready=$SECONDS
ctest --preset windows -j "$(nproc)"
echo "Windows tests under Wine: passed"
first_run=$SECONDS

# Wine takes a process's ANSI code page from its Unix locale. zh_CN.UTF-8 is compiled into the
# build folder (once) and found through LOCPATH, so the host's locales stay as they are. The
# tests check that the run really has code page 936.
locales=$PWD/build-windows/locales
if [ ! -d "$locales/zh_CN.UTF-8" ]; then
  mkdir -p "$locales"
  localedef -i zh_CN -f UTF-8 "$locales/zh_CN.UTF-8.new" || [ -d "$locales/zh_CN.UTF-8.new" ]
  mv "$locales/zh_CN.UTF-8.new" "$locales/zh_CN.UTF-8"
fi
LOCPATH=$locales LC_ALL=zh_CN.UTF-8 SKYLOOM_EXPECT_ACP=936 ctest --preset windows -j "$(nproc)"

echo "Windows tests under Wine (code page 936): passed"
second_run=$SECONDS

# The per-user installer, built from the stand-in program folder and tried in a prefix of its
# own (its window needs a display: Xvfb). scripts/windows-installer.sh --test build-windows/deploy
# tries it with the whole program once that is deployed.
scripts/windows-installer.sh --test

echo "Windows stage: build $((built - started)) s, Wine prefix $((prefix_ready - built)) s," \
  "tests $((first_run - prefix_ready)) s, tests with code page 936 $((second_run - first_run)) s," \
  "installer $((SECONDS - second_run)) s"
