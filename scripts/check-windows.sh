#!/usr/bin/env bash
# The Windows implementations of the platform files must at least compile for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
files=(launcher/platform_windows.cpp launcher/atomic_file.cpp desktop/agent/child_process_windows.cpp desktop/agent/open_url_windows.cpp)
for f in "${files[@]}"; do
  x86_64-w64-mingw32-g++ -std=c++2b -fsyntax-only -Wall -Wextra -I. "$f"
done
echo "Windows syntax check: ${#files[@]} files passed"
