#!/usr/bin/env bash
# Installs what is missing, checks the formatting and the includes' arrows, builds once and runs
# every test: the core under AddressSanitizer
# with UndefinedBehaviorSanitizer and under ThreadSanitizer, then the whole
# suite, GUI tests included (Qt's offscreen platform, no display needed), the Debian
# package, a short run of every fuzz target, and last the Win32 layer under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

# First the checks that take a second: every tracked C++ file as .clang-format has it (the
# formatter Debian 12 ships), and every include along the arrows between the rooms.
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
scripts/check-arrows.sh

export QT_QPA_PLATFORM=offscreen
# Let ccache reuse objects across checkouts in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=$(nproc)

for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # ThreadSanitizer cannot map its shadow memory with high ASLR entropy on newer kernels.
  if [ "$preset" = tsan ]; then
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp" \
      setarch "$(uname -m)" -R ctest --preset "$preset" -j "$jobs"
  else
    ctest --preset "$preset" -j "$jobs"
  fi
done

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
# The Debian package, from the build above.
scripts/check-deb.sh build

scripts/fuzz.sh 10

# The Win32 layer, built with mingw-w64 and run under Wine.
scripts/test-windows.sh
