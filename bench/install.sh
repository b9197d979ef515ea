#!/usr/bin/env bash
# Times install_package against what a careful user runs by hand on the same package
# (curl -o, sha256sum -c, tar --zstd -xf, sync -f), served from a loopback HTTP server in the
# same run, at two package sizes, and measures our peak memory over the process's own baseline
# (its resident memory just before the installation starts). Run by hand; the last line is:
#   time_ratio=<ours/peer, both sizes together> peak_rss_over_baseline_mib=<128 MiB>,<1 GiB>
# Goals: time_ratio <= 1.0 and at most 32 MiB over the baseline at both sizes.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZES_MIB=${SIZES_MIB:-"128 1024"}   # package sizes; 1024 stays just under the 1 GiB limit
ROUNDS=${ROUNDS:-3}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/skyloom-bench.XXXXXX")
SERVER_PID=
cleanup() {
    if [[ -n $SERVER_PID ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

echo "building the driver (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKYLOOM_BENCH=ON \
    -DSKYLOOM_TESTS=OFF -DSKYLOOM_WITH_QT=OFF >/dev/null
cmake --build "$BUILD" -j2 --target install_bench >/dev/null
DRIVER=$BUILD/bench/install_bench

# Shared libraries and programs up to $2 bytes, copied into $1.
collect_programs() {
    python3 - "$1" "$2" <<'PY'
import os, shutil, sys
dest, budget = sys.argv[1], int(sys.argv[2])
total = 0
for top in ("/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/bin"):
    for dirpath, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            src = os.path.join(dirpath, name)
            if os.path.islink(src) or not os.path.isfile(src):
                continue
            size = os.path.getsize(src)
            if size < 16384 or size > 20_000_000 or total + size > budget:
                continue
            target = os.path.join(dest, os.path.relpath(src, "/"))
            if os.path.exists(target):
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            try:
                shutil.copy2(src, target)
            except OSError:
                continue
            total += size
            if total > budget - 16384:
                sys.exit(0)
PY
}

# A package of about $2 MiB at $1: the agent, programs worth a quarter of it before compression, then
# incompressible data files (what compression cannot shrink, as in agents that ship their own
# compressed assets) until the package reaches the size.
make_package() {
    local package=$1 mib=$2 content=$WORK/content
    rm -rf "$content" && mkdir -p "$content/data"
    collect_programs "$content" $(( mib * 1048576 / 4 ))
    cp /usr/bin/true "$content/orvo-cli"   # the agent, which an installation requires
    local programs; programs=$(tar -C "$content" -cf - . | zstd -q -3 -T2 | wc -c)
    local left=$(( mib * 1048576 - programs - 4 * 1048576 )) n=0
    while (( left > 0 )); do
        local chunk=$(( left < 33554432 ? left : 33554432 ))
        head -c "$chunk" /dev/urandom >"$content/data/blob-$n.bin"
        left=$(( left - chunk )) n=$(( n + 1 ))
    done
    tar -C "$content" -cf - . | zstd -q -3 -T2 -o "$package"
    rm -rf "$content"
    sha256sum "$package" | cut -d' ' -f1 >"$package.sha256"
}

mkdir -p "$WORK/serve"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/serve" "$PORT" >/dev/null 2>&1 &
SERVER_PID=$!

now_ns() { date +%s%N; }

# The peer: download, verify, unpack, as separate steps on files.
run_peer() {
    local url=$1 dir=$WORK/peer
    rm -rf "$dir" && mkdir -p "$dir/out" && sync
    local start; start=$(now_ns)
    (
        cd "$dir"
        curl -sSf -o agent.tar.zst "$url"
        curl -sSf -o agent.tar.zst.sha256 "$url.sha256"
        echo "$(cat agent.tar.zst.sha256)  agent.tar.zst" | sha256sum -c --quiet -
        tar --zstd -xf agent.tar.zst -C out
        # Ours flushes the unpacked files to the disk before it puts them in place.
        sync -f out
    )
    echo $(( $(now_ns) - start ))
}

# Ours: one process that hashes while it writes the download and unpacks from that file.
run_ours() {
    local url=$1 dir=$WORK/ours
    rm -rf "$dir" && mkdir -p "$dir" && sync
    local start; start=$(now_ns)
    NESTARI_ORVO_DIR=$dir "$DRIVER" "$url" 1.0.0 >"$WORK/memory" 2>/dev/null \
        || { echo "install_bench failed" >&2; exit 1; }
    echo $(( $(now_ns) - start ))
}

sum_peer=0 sum_ours=0 overs=()
for mib in $SIZES_MIB; do
    rm -f "$WORK"/serve/*
    package=$WORK/serve/agent-$mib.tar.zst
    make_package "$package" "$mib"
    echo "package of ${mib} MiB: $(stat -c %s "$package") bytes"
    url=http://127.0.0.1:$PORT/$(basename "$package")
    for _ in $(seq 100); do
        curl -sf -o /dev/null "$url.sha256" && break
        sleep 0.1
    done
    curl -sf -o /dev/null "$url.sha256" || { echo "the loopback server did not start" >&2; exit 1; }

    best_peer= best_ours= over_kib=0
    for round in $(seq "$ROUNDS"); do
        peer=$(run_peer "$url")
        ours=$(run_ours "$url")
        read -r rss peak < <(sed 's/rss_kib=\([0-9]*\) peak_kib=\([0-9]*\)/\1 \2/' "$WORK/memory")
        (( peak - rss > over_kib )) && over_kib=$(( peak - rss ))
        awk -v r="$round" -v p="$peer" -v o="$ours" -v m=$(( (peak - rss) / 1024 )) 'BEGIN {
            printf "  round %d: peer %.3f s, ours %.3f s, our peak %d MiB over the baseline\n", r, p / 1e9, o / 1e9, m }'
        [[ -z $best_peer || $peer -lt $best_peer ]] && best_peer=$peer
        [[ -z $best_ours || $ours -lt $best_ours ]] && best_ours=$ours
    done
    diff -r "$WORK/peer/out" "$WORK/ours/orvo-versions/orvo-cli/1.0.0" >/dev/null \
        || { echo "the two installs differ" >&2; exit 1; }
    awk -v n="$ROUNDS" -v p="$best_peer" -v o="$best_ours" -v m="$mib" 'BEGIN {
        printf "  %d MiB, best of %d: peer %.3f s, ours %.3f s, ratio %.3f\n", m, n, p / 1e9, o / 1e9, o / p }'
    sum_peer=$(( sum_peer + best_peer )) sum_ours=$(( sum_ours + best_ours ))
    overs+=($(( (over_kib + 1023) / 1024 )))
    rm -rf "$WORK/peer" "$WORK/ours"
done

awk -v p="$sum_peer" -v o="$sum_ours" -v over="$(IFS=,; echo "${overs[*]}")" 'BEGIN {
    printf "time_ratio=%.3f peak_rss_over_baseline_mib=%s\n", o / p, over }'
