#!/usr/bin/env bash
# The Windows stage of the test command: builds the Win32 layer with mingw-w64 (preset
# `windows`) and runs its tests under Wine in a fresh prefix that is removed afterwards.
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

echo "Windows stage: build $((built - started)) s, Wine prefix $((prefix_ready - built)) s," \
  "tests $((SECONDS - prefix_ready)) s"
echo "Windows tests under Wine: passed"
