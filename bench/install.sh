#!/usr/bin/env bash
# Times install_package, served from a loopback HTTP server, against three shell peers on the
# same package in the same run, the sides interleaved round by round:
#   peer      what a careful user runs by hand: curl -o, sha256sum -c, tar --zstd -xf, sync -f
#   durable   the durable streaming limit: curl | tee >(sha256sum) | zstd -dc | tar -x, then
#             every file and folder flushed (sync FILE...) and the file system (sync -f)
#   syncfs    the same stream with one sync -f and no per-file flush
# at 128 MiB, 1 GiB and a package of 20,000 files of 4 KiB, and measures our peak memory over
# the process's own baseline (its resident memory just before the installation starts). Ratios
# are medians of the rounds' own ratios. PIN=<cpu list> runs every side under taskset. Run by
# hand; the last two lines are:
#   durable_limit_ratio_128=<ours/durable> durable_limit_ratio_1g=<…>
#       small_files_vs_stream_syncfs=<ours/syncfs at 20,000 files>
#   time_ratio=<ours/peer, the two sizes together> peak_rss_over_baseline_mib=<128>,<1 GiB>,<20k>
# Goals: time_ratio <= 1.0; at most 0.80 of the durable limit at 128 MiB and 1 GiB; at most 1.5
# of the stream with one syncfs at 20,000 files; at most 32 MiB over the baseline everywhere.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZES_MIB=${SIZES_MIB:-"128 1024 small"}   # 1024 stays just under the 1 GiB limit; small: 20,000 files
SMALL_FILES=${SMALL_FILES:-20000}
PIN=${PIN:-}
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

# $2 files of 4 KiB of noise at $1, 200 to a folder, and the agent.
make_small_package() {
    local package=$1 count=$2 content=$WORK/content
    rm -rf "$content" && mkdir -p "$content"
    python3 - "$content" "$count" <<'PY'
import os, sys
dest, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(dest, "data", f"d{i // 200:03d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as out:
        out.write(os.urandom(4096))
PY
    cp /usr/bin/true "$content/orvo-cli"
    tar -C "$content" -cf - . | zstd -q -3 -T2 -o "$package"
    rm -rf "$content"
    sha256sum "$package" | cut -d' ' -f1 >"$package.sha256"
}

pinned() {
    if [[ -n $PIN ]]; then taskset -c "$PIN" "$@"; else "$@"; fi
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
        pinned curl -sSf -o agent.tar.zst "$url"
        curl -sSf -o agent.tar.zst.sha256 "$url.sha256"
        echo "$(cat agent.tar.zst.sha256)  agent.tar.zst" | sha256sum -c --quiet -
        pinned tar --zstd -xf agent.tar.zst -C out
        # Ours flushes the unpacked files to the disk before it puts them in place.
        sync -f out
    )
    echo $(( $(now_ns) - start ))
}

# The stream: one pass over the bytes, hashed and kept as they go through zstd and tar; $2 is
# how it ends: durable (every file and folder, then the file system) or syncfs (only the latter).
run_stream() {
    local url=$1 flush=$2 dir=$WORK/stream
    rm -rf "$dir" && mkdir -p "$dir/out" && sync
    local start; start=$(now_ns)
    (
        cd "$dir"
        pinned bash -c 'set -o pipefail; curl -sSf "$1" | tee agent.tar.zst >(sha256sum >sum) | zstd -dcq | tar -x -C out; wait $!' _ "$url"
        [[ $(cut -d' ' -f1 sum) == $(curl -sSf "$url.sha256") ]] || { echo "stream: digest mismatch" >&2; exit 1; }
        if [[ $flush == durable ]]; then find out agent.tar.zst -print0 | xargs -0 sync; fi
        sync -f out
    )
    echo $(( $(now_ns) - start ))
}

# Ours: one process that hashes while it writes the download and unpacks from that file.
run_ours() {
    local url=$1 dir=$WORK/ours
    rm -rf "$dir" && mkdir -p "$dir" && sync
    local start; start=$(now_ns)
    NESTARI_ORVO_DIR=$dir pinned "$DRIVER" "$url" 1.0.0 >"$WORK/memory" 2>/dev/null \
        || { echo "install_bench failed" >&2; exit 1; }
    echo $(( $(now_ns) - start ))
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }

sum_peer=0 sum_ours=0 overs=() limit_128=- limit_1g=- small_syncfs=-
for mib in $SIZES_MIB; do
    rm -f "$WORK"/serve/*
    package=$WORK/serve/agent-$mib.tar.zst
    if [[ $mib == small ]]; then make_small_package "$package" "$SMALL_FILES"; else make_package "$package" "$mib"; fi
    echo "package $mib: $(stat -c %s "$package") bytes"
    url=http://127.0.0.1:$PORT/$(basename "$package")
    for _ in $(seq 100); do
        curl -sf -o /dev/null "$url.sha256" && break
        sleep 0.1
    done
    curl -sf -o /dev/null "$url.sha256" || { echo "the loopback server did not start" >&2; exit 1; }

    best_peer= best_ours= over_kib=0 r_peer=() r_durable=() r_syncfs=()
    for round in $(seq "$ROUNDS"); do
        # The order of the sides turns each round, so no side always runs after the same one.
        sides=(peer durable syncfs ours)
        shift_by=$(( round % 4 ))
        sides=("${sides[@]:shift_by}" "${sides[@]:0:shift_by}")
        for side in "${sides[@]}"; do
            case $side in
                peer) peer=$(run_peer "$url") ;;
                durable) durable=$(run_stream "$url" durable) ;;
                syncfs) syncfs=$(run_stream "$url" syncfs) ;;
                ours) ours=$(run_ours "$url") ;;
            esac
        done
        read -r rss peak < <(sed 's/rss_kib=\([0-9]*\) peak_kib=\([0-9]*\)/\1 \2/' "$WORK/memory")
        (( peak - rss > over_kib )) && over_kib=$(( peak - rss ))
        r_peer+=("$(ratio "$ours" "$peer")") r_durable+=("$(ratio "$ours" "$durable")") r_syncfs+=("$(ratio "$ours" "$syncfs")")
        awk -v r="$round" -v p="$peer" -v d="$durable" -v s="$syncfs" -v o="$ours" -v m=$(( (peak - rss) / 1024 )) 'BEGIN {
            printf "  round %d: peer %.3f s, durable limit %.3f s, stream+syncfs %.3f s, ours %.3f s, our peak %d MiB over the baseline\n", r, p / 1e9, d / 1e9, s / 1e9, o / 1e9, m }'
        [[ -z $best_peer || $peer -lt $best_peer ]] && best_peer=$peer
        [[ -z $best_ours || $ours -lt $best_ours ]] && best_ours=$ours
    done
    diff -r "$WORK/peer/out" "$WORK/ours/orvo-versions/orvo-cli/1.0.0" >/dev/null \
        || { echo "the two installs differ" >&2; exit 1; }
    diff -r "$WORK/stream/out" "$WORK/ours/orvo-versions/orvo-cli/1.0.0" >/dev/null \
        || { echo "the stream and ours differ" >&2; exit 1; }
    m_peer=$(printf '%s\n' "${r_peer[@]}" | median)
    m_durable=$(printf '%s\n' "${r_durable[@]}" | median)
    m_syncfs=$(printf '%s\n' "${r_syncfs[@]}" | median)
    echo "  $mib, median of $ROUNDS rounds' ratios: ours/peer $m_peer, ours/durable limit $m_durable, ours/stream+syncfs $m_syncfs"
    case $mib in
        128) limit_128=$m_durable ;;
        1024) limit_1g=$m_durable ;;
        small) small_syncfs=$m_syncfs ;;
    esac
    if [[ $mib != small ]]; then
        sum_peer=$(( sum_peer + best_peer )) sum_ours=$(( sum_ours + best_ours ))
    fi
    overs+=($(( (over_kib + 1023) / 1024 )))
    rm -rf "$WORK/peer" "$WORK/ours" "$WORK/stream"
done

printf 'durable_limit_ratio_128=%.2f durable_limit_ratio_1g=%.2f small_files_vs_stream_syncfs=%.2f\n' \
    "${limit_128/-/nan}" "${limit_1g/-/nan}" "${small_syncfs/-/nan}"
awk -v p="$sum_peer" -v o="$sum_ours" -v over="$(IFS=,; echo "${overs[*]}")" 'BEGIN {
    printf "time_ratio=%.3f peak_rss_over_baseline_mib=%s\n", (p > 0 ? o / p : 0), over }'
