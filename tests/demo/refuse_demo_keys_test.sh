#!/usr/bin/env bash
# A package build refuses a key whose private half lies in a demo-signing-key folder, whether
# that folder is in the build being packed or in another build folder of the source tree; a
# build with the vendor's keys, or with none, is packed.
set -euo pipefail
cmake=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
demo=DEMOdemoDEMOdemoDEMOdemoDEMOdemoDEMOdemo0Aw=
vendor=VENDORvendorVENDORvendorVENDORvendorVENDOR=
mkdir -p "$work/src/build-demo/demo-signing-key" "$work/packed/demo-signing-key" "$work/other"
echo "$demo" >"$work/src/build-demo/demo-signing-key/public.txt"
echo "$vendor-own" >"$work/packed/demo-signing-key/public.txt"

pack() {
  "$cmake" -DCPACK_SKYLOOM_PACKAGE_KEYS="$1" -DCPACK_SKYLOOM_SOURCE_DIR="$work/src" \
    -DCPACK_SKYLOOM_BINARY_DIR="$2" -P "$script" >"$work/out" 2>&1
}
refused() {
  if pack "$@"; then
    echo "packed with the demo key: $1 (build $2)" >&2
    exit 1
  fi
  grep -q "holds the demo signing key" "$work/out" || { cat "$work/out" >&2; exit 1; }
}

refused "$demo" "$work/other"
refused "$vendor, $demo" "$work/other"
refused "$vendor-own" "$work/packed"
pack "" "$work/other" || { cat "$work/out" >&2; exit 1; }
pack "$vendor" "$work/packed" || { cat "$work/out" >&2; exit 1; }
echo "demo keys refused, other keys packed"
