#!/usr/bin/env bash
# Times install_package against what a careful user runs by hand on the same package
# (curl -o, sha256sum -c, tar --zstd -xf, sync -f), served from a loopback HTTP server in the
# same run, and measures our peak memory. Run by hand; the last line is the result:
#   time_ratio=<ours/peer> peak_rss_over_package_mib=<n>
# Goals: time_ratio <= 1.0 and peak_rss_over_package_mib <= 64.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
CONTENT_BYTES=${CONTENT_BYTES:-100000000}   # about 100 MB of binaries
TARGET_BYTES=${TARGET_BYTES:-40000000}      # compressed to about 40 MB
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

echo "collecting about $CONTENT_BYTES bytes of shared libraries and programs"
python3 - "$WORK/content" "$CONTENT_BYTES" <<'PY'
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
CONTENT_MIB=$(du -sm "$WORK/content" | cut -f1)
tar -C "$WORK/content" -cf "$WORK/package.tar" .

mkdir -p "$WORK/serve"
PACKAGE=$WORK/serve/agent.tar.zst
best_level=0 best_gap=
for level in 1 2 3 4 5 6 7 8 9 10 11 12 15 19; do
    zstd -q -f -T2 "-$level" "$WORK/package.tar" -o "$WORK/try.zst"
    size=$(stat -c %s "$WORK/try.zst")
    gap=$(( size > TARGET_BYTES ? size - TARGET_BYTES : TARGET_BYTES - size ))
    if [[ -z $best_gap || $gap -lt $best_gap ]]; then
        best_gap=$gap best_level=$level
        mv "$WORK/try.zst" "$PACKAGE"
    fi
    (( size <= TARGET_BYTES )) && break
done
rm -f "$WORK/package.tar" "$WORK/try.zst"
PACKAGE_BYTES=$(stat -c %s "$PACKAGE")
sha256sum "$PACKAGE" | cut -d' ' -f1 >"$PACKAGE.sha256"
echo "package: ${CONTENT_MIB} MiB of content, zstd level $best_level, $PACKAGE_BYTES bytes"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/serve" "$PORT" >/dev/null 2>&1 &
SERVER_PID=$!
URL=http://127.0.0.1:$PORT/agent.tar.zst
for _ in $(seq 100); do
    curl -sf -o /dev/null "$URL.sha256" && break
    sleep 0.1
done
curl -sf -o /dev/null "$URL.sha256" || { echo "the loopback server did not start" >&2; exit 1; }

now_ns() { date +%s%N; }

# The peer: download, verify, unpack, as separate steps on files.
run_peer() {
    local dir=$WORK/peer
    rm -rf "$dir" && mkdir -p "$dir/out" && sync
    local start; start=$(now_ns)
    (
        cd "$dir"
        curl -sSf -o agent.tar.zst "$URL"
        curl -sSf -o agent.tar.zst.sha256 "$URL.sha256"
        echo "$(cat agent.tar.zst.sha256)  agent.tar.zst" | sha256sum -c --quiet -
        tar --zstd -xf agent.tar.zst -C out
        # Ours flushes the unpacked files to the disk before it puts them in place.
        sync -f out
    )
    echo $(( $(now_ns) - start ))
}

# Ours: one process, hashing while it downloads and unpacking from memory.
run_ours() {
    local dir=$WORK/ours
    rm -rf "$dir" && mkdir -p "$dir" && sync
    local start; start=$(now_ns)
    NESTARI_ORVO_DIR=$dir /usr/bin/time -f '%M' -o "$WORK/rss" "$DRIVER" "$URL" 1.0.0 2>/dev/null \
        || { echo "install_bench failed" >&2; exit 1; }
    echo $(( $(now_ns) - start ))
}

best_peer= best_ours= peak_kib=0
for round in $(seq "$ROUNDS"); do
    peer=$(run_peer)
    ours=$(run_ours)
    rss=$(tail -n1 "$WORK/rss")
    (( rss > peak_kib )) && peak_kib=$rss
    awk -v r="$round" -v p="$peer" -v o="$ours" -v m=$(( rss / 1024 )) 'BEGIN {
        printf "round %d: peer %.3f s, ours %.3f s, our peak RSS %d MiB\n", r, p / 1e9, o / 1e9, m }'
    [[ -z $best_peer || $peer -lt $best_peer ]] && best_peer=$peer
    [[ -z $best_ours || $ours -lt $best_ours ]] && best_ours=$ours
done

diff -r "$WORK/peer/out" "$WORK/ours/orvo-versions/orvo-cli/1.0.0" >/dev/null \
    || { echo "the two installs differ" >&2; exit 1; }

over=$(( (peak_kib * 1024 - PACKAGE_BYTES) / 1048576 ))
awk -v n="$ROUNDS" -v p="$best_peer" -v o="$best_ours" -v over="$over" 'BEGIN {
    printf "best of %d: peer %.3f s, ours %.3f s\n", n, p / 1e9, o / 1e9
    printf "time_ratio=%.3f peak_rss_over_package_mib=%d\n", o / p, over }'
