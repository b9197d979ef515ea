#!/usr/bin/env bash
# Kills installations of a 2,000-file package at random moments and checks what each kill left:
#   violation: the marker names a version whose folder is missing or differs from the package,
#              or anything outside the data folder changed;
#   leftover:  a work entry (a name starting with ".") in the versions folder after the next,
#              unkilled installation of the same version;
#   follow-up: that next installation, which must succeed.
# Runs on the exchange path and on the two-rename path (install_driver --no-exchange).
# Usage: tests/kill_loop.sh [build folder]; KILLS (per path, default 300), PATHS (default
# "exchange two-rename"), DRIVER (default the build's install_driver) and WORK_ROOT (where the
# data folder lies, default $TMPDIR) may be set. Run by hand; prints one line per path:
#   path=<exchange|two-rename> kills=<n> violations=<n> leftovers=<n> followups_ok=<n>/<n>
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
DRIVER=${DRIVER:-$BUILD/tests/support/install_driver}
KILLS=${KILLS:-300}
FILES=2000
[[ -x $DRIVER ]] || { echo "build install_driver first: cmake --build $BUILD --target install_driver" >&2; exit 2; }

WORK=$(mktemp -d "${WORK_ROOT:-${TMPDIR:-/tmp}}/skyloom-kills.XXXXXX")
SERVER_PID=
cleanup() {
    if [[ -n $SERVER_PID ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
    if [[ -z ${KEEP:-} ]]; then rm -rf "$WORK"; else echo "kept $WORK" >&2; fi
}
trap cleanup EXIT

# Package $1: the agent and $FILES - 1 small files in a few folders; its manifest (names and
# sizes) goes to $WORK/manifest-$1.
make_package() {
    local version=$1 content=$WORK/content-$1
    mkdir -p "$content"
    cp /usr/bin/true "$content/orvo-cli"
    python3 - "$content" "$FILES" "$version" <<'PY'
import os, sys
root, count, version = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(count - 1):
    folder = os.path.join(root, "d%02d" % (i % 40))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%04d" % i), "w") as f:
        f.write(("%s %d\n" % (version, i)) * (1 + i % 50))
PY
    tar --zstd -cf "$WORK/www/pkg-$version.tar.zst" -C "$content" .
    sha256sum "$WORK/www/pkg-$version.tar.zst" | cut -d' ' -f1 >"$WORK/www/pkg-$version.tar.zst.sha256"
    (cd "$content" && find . \( -type f -o -type l \) -printf '%P %s\n' | sort) >"$WORK/manifest-$version"
    rm -rf "$content"
}

VERSIONS=(1.0.0 2.0.0 3.0.0 4.0.0)
mkdir -p "$WORK/www" "$WORK/outside"
for v in "${VERSIONS[@]}"; do make_package "$v"; done
echo "precious" >"$WORK/outside/file"
chmod 0777 "$WORK/outside"
OUTSIDE_SUM=$(cd "$WORK" && find outside -printf '%P %s %m\n' | sort | md5sum)

PORT_FILE=$WORK/port
python3 - "$WORK/www" "$PORT_FILE" <<'PY' &
import functools, http.server, sys
root, port_file = sys.argv[1], sys.argv[2]
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(port_file, "w").write(str(server.server_address[1]))
server.serve_forever()
PY
SERVER_PID=$!
for _ in $(seq 100); do [[ -s $PORT_FILE ]] && break; sleep 0.05; done
BASE=http://127.0.0.1:$(cat "$PORT_FILE")

DATA=$WORK/data
VERSIONS_DIR=$DATA/orvo-versions/orvo-cli
export NESTARI_ORVO_DIR=$DATA

install_once() {  # version, extra driver arguments
    "$DRIVER" "$BASE/pkg-$1.tar.zst" "$1" "${@:2}" 2>>"$WORK/driver.log"
}

# 0 when the marker's version folder holds exactly its package.
marker_sound() {
    local marked
    marked=$(tr -d ' \n' <"$DATA/orvo-cli-current" 2>/dev/null) || return 1
    [[ -n $marked && -d $VERSIONS_DIR/$marked ]] || return 1
    (cd "$VERSIONS_DIR/$marked" && find . \( -type f -o -type l \) -printf '%P %s\n' | sort) |
        cmp -s - "$WORK/manifest-$marked"
}

outside_untouched() {
    [[ $(cd "$WORK" && find outside -printf '%P %s %m\n' | sort | md5sum) == "$OUTSIDE_SUM" ]] &&
        [[ $(ls -A "$WORK" | sort | tr '\n' ' ') == "data driver.log manifest-1.0.0 manifest-2.0.0 manifest-3.0.0 manifest-4.0.0 outside port www " ]]
}

run_path() {
    local name=$1; shift
    rm -rf "$DATA"
    install_once 1.0.0 "$@" || { echo "first install failed" >&2; exit 1; }
    # How long one installation takes, so that kills land anywhere inside one.
    local start end span
    start=$(date +%s%N); install_once 1.0.0 "$@"; end=$(date +%s%N)
    span=$(((end - start) / 1000)) # microseconds
    local violations=0 leftovers=0 followups=0 kills=0
    for i in $(seq "$KILLS"); do
        local marked version
        marked=$(tr -d ' \n' <"$DATA/orvo-cli-current")
        # Half the time the current version again: its folder is the one being replaced.
        if ((RANDOM % 2)); then version=$marked; else version=${VERSIONS[RANDOM % 4]}; fi
        "$DRIVER" "$BASE/pkg-$version.tar.zst" "$version" "$@" 2>>"$WORK/driver.log" &
        local pid=$!
        sleep "$(awk -v us=$(((RANDOM * 32768 + RANDOM) % span)) 'BEGIN { printf "%.6f", us / 1e6 }')"
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        kills=$((kills + 1))
        if ! marker_sound || ! outside_untouched; then
            violations=$((violations + 1))
            echo "violation after kill $i (installing $version, marker was $marked)" >&2
        fi
        if install_once "$version" "$@" && marker_sound; then followups=$((followups + 1)); fi
        leftovers=$((leftovers + $(find "$VERSIONS_DIR" -mindepth 1 -maxdepth 1 -name '.*' | wc -l)))
    done
    echo "path=$name kills=$kills violations=$violations leftovers=$leftovers followups_ok=$followups/$kills install_ms=$((span / 1000))"
}

for path in ${PATHS:-exchange two-rename}; do
    case $path in
        exchange) run_path exchange ;;
        two-rename) run_path two-rename --no-exchange ;;
        *) echo "unknown path $path" >&2; exit 2 ;;
    esac
done
