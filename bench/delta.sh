#!/usr/bin/env bash
# Delta updates on two realistic version pairs of the demo agent, packed as the vendor packs
# them (tar of the stripped program and a few unchanged files, zstd -19): the agent rebuilt with
# another optimisation level (a toolchain change that moves code everywhere), and the agent
# rebuilt with a three-line change. For each pair, in one run: the bytes a delta install
# downloads against a whole install (digests included), and the delta install's time against the
# whole install's, each over the installed version before it from a vendor on loopback (download,
# checks, building the folder, swap and marker; best of ROUNDS each, interleaved). The two
# installed trees must be the same. Run by hand; one line per pair, the small change last:
#   pair=<name> delta_bytes_ratio=<delta/whole> delta_time_ratio=<delta install/whole install>
# Goals for the small change: delta_bytes_ratio <= 0.10 and delta_time_ratio <= 1.0.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
ROUNDS=${ROUNDS:-20}
JOBS=${JOBS:-6}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/skyloom-delta-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export CCACHE_BASEDIR=$WORK CCACHE_NOHASHDIR=1

echo "building the tools (Release) in $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKYLOOM_BENCH=ON \
    -DSKYLOOM_TESTS=OFF -DSKYLOOM_WITH_QT=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target delta_bench skyloom-delta >/dev/null
DRIVER=$BUILD/bench/delta_bench
DELTA_TOOL=$BUILD/tools/delta/skyloom-delta

# The demo agent from a copy of the committed sources, after `edit` (a sed script, or empty)
# on its main file, with the given compiler flags; the stripped program lands in $1.
build_agent() {
    local out=$1 edit=$2 flags=$3 src=$WORK/src-$(basename "$1")
    mkdir -p "$src"
    git -C "$ROOT" archive HEAD | tar -x -C "$src"
    [[ -z $edit ]] || sed -i "$edit" "$src/tools/demo/agent_main.cpp"
    echo "building the demo agent into $out ($flags${edit:+, edited})" >&2
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="$flags -DNDEBUG" -DSKYLOOM_TESTS=OFF \
        -DSKYLOOM_WITH_QT=OFF >/dev/null
    cmake --build "$src/build" -j "$JOBS" --target orvo-cli-demo >/dev/null
    strip -o "$out" "$src/build/tools/demo/orvo-cli-demo"
}

# A package as the vendor packs it: the agent at the top and a few files that stay the same.
pack() {
    local agent=$1 package=$2 tree=$WORK/tree-$(basename "$2")
    mkdir -p "$tree/share"
    install -m 0755 "$agent" "$tree/orvo-cli"
    cp "$ROOT/README.md" "$tree/share/README.md"
    cp "$ROOT/assets/icon.png" "$tree/share/icon.png"
    tar -C "$tree" --sort=name --owner=0 --group=0 -cf - . | zstd -19 -q -o "$package"
}

SMALL_EDIT='s/Usage: orvo-cli start/Usage: orvo-cli (demo) start/; /^int main/i // Three lines\n// of new\n// comment'
build_agent "$WORK/agent-1.0.0" "" "-O2"
build_agent "$WORK/agent-toolchain" "" "-O3"
build_agent "$WORK/agent-small" "$SMALL_EDIT" "-O2"
pack "$WORK/agent-1.0.0" "$WORK/1.0.0.tar.zst"

run_pair() {
    local name=$1 agent=$2 package=$WORK/$1.tar.zst delta=$WORK/$1.delta
    pack "$agent" "$package"
    "$DELTA_TOOL" make --from "$WORK/1.0.0.tar.zst" --to "$package" --from-version 1.0.0 \
        --to-version 1.1.0 -o "$delta" >&2
    local times
    times=$("$DRIVER" "$WORK/1.0.0.tar.zst" "$package" "$delta" "$WORK/run-$name" "$ROUNDS")
    echo "$name: $times" >&2
    diff -r "$WORK/run-$name/by-delta/orvo-versions/orvo-cli/1.1.0" "$WORK/run-$name/whole/orvo-versions/orvo-cli/1.1.0" >&2
    python3 - "$name" "$times" <<'PY'
import sys
name, times = sys.argv[1], sys.argv[2]
fields = dict(item.split("=") for item in times.split())
size = int(fields["delta_bytes"]) / int(fields["whole_bytes"])
ratio = float(fields["delta_s"]) / float(fields["whole_s"])
print(f"pair={name} delta_bytes_ratio={size:.3f} delta_time_ratio={ratio:.2f}")
PY
}

run_pair demo-agent-toolchain-change "$WORK/agent-toolchain"
run_pair demo-agent-small-change "$WORK/agent-small"
