#!/usr/bin/env bash
# Start-up of skyloom against a bare Qt Widgets program (bench/startup_bare.cpp: one 560 x 320
# window with one label), both built here and run under the same Xvfb in the same run, ROUNDS
# times each (default 21), alternating. Run by hand; the last line is the result:
#   startup_ratio=<ours/bare> rss_over_bare_mib=<n>
# Goals: startup_ratio <= 1.2 and rss_over_bare_mib <= 15.
#
# Start-up is the time from just before the process is spawned to the first time the server
# sees pixels drawn into its mapped top-level window (X DAMAGE on that window), so a window
# that is mapped but still blank does not count. Peak RSS is VmHWM once the window has been up
# for SETTLE seconds. skyloom gets a fresh, empty NESTARI_ORVO_DIR each time, so it opens on
# the setup screen and never reaches the network.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-startup}
ROUNDS=${ROUNDS:-21}
SETTLE=${SETTLE:-1.0}
DISPLAY_NUM=${DISPLAY_NUM:-97}

need() { command -v "$1" >/dev/null 2>&1; }
if ! need Xvfb || ! need xdpyinfo; then
    echo "installing xvfb and x11-utils"
    apt-get install -y xvfb x11-utils >/dev/null
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/skyloom-startup.XXXXXX")
XVFB_PID=
cleanup() {
    if [[ -n $XVFB_PID ]]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

echo "building skyloom (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKYLOOM_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target skyloom >/dev/null
OURS=$BUILD/desktop/program/skyloom

echo "building the bare Qt program"
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
g++ -std=c++17 -O2 -fPIC "$ROOT/bench/startup_bare.cpp" -o "$WORK/bare" \
    $(pkg-config --cflags --libs Qt6Widgets)
BARE=$WORK/bare

echo "starting Xvfb on :$DISPLAY_NUM"
Xvfb ":$DISPLAY_NUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do
    DISPLAY=":$DISPLAY_NUM" xdpyinfo >/dev/null 2>&1 && break
    sleep 0.05
done
DISPLAY=":$DISPLAY_NUM" xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start" >&2; exit 1; }

DISPLAY=":$DISPLAY_NUM" QT_QPA_PLATFORM=xcb python3 - "$OURS" "$BARE" "$ROUNDS" "$SETTLE" "$WORK" <<'PY'
import ctypes, ctypes.util, os, select, signal, statistics, subprocess, sys, tempfile, time

ours, bare, rounds, settle, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]

x11 = ctypes.CDLL("libX11.so.6")
xdamage = ctypes.CDLL("libXdamage.so.1")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
x11.XPending.argtypes = [ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xdamage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
xdamage.XDamageCreate.restype = ctypes.c_ulong
xdamage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
xdamage.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]

# Windows of the measured program may be gone before our requests reach the server.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x11.XSetErrorHandler(ERROR_HANDLER)

CREATE_NOTIFY, MAP_NOTIFY = 16, 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
DAMAGE_REPORT_NON_EMPTY = 3

dpy = x11.XOpenDisplay(None)
if not dpy:
    sys.exit("cannot open the X display")
event_base, error_base = ctypes.c_int(), ctypes.c_int()
if not xdamage.XDamageQueryExtension(dpy, ctypes.byref(event_base), ctypes.byref(error_base)):
    sys.exit("the X server has no DAMAGE extension")
DAMAGE_NOTIFY = event_base.value
x11.XSelectInput(dpy, x11.XDefaultRootWindow(dpy), SUBSTRUCTURE_NOTIFY_MASK)
x11.XSync(dpy, 0)
fd = x11.XConnectionNumber(dpy)
event = (ctypes.c_ulong * 24)()  # an XEvent; every field read here is a long-sized slot


def first_frame(start, timeout=20.0):
    """Seconds from `start` to the first damage of a mapped top-level window, or None."""
    damages, mapped = {}, set()
    deadline = start + timeout
    while time.monotonic() < deadline:
        while x11.XPending(dpy):
            x11.XNextEvent(dpy, event)
            kind = ctypes.c_int.from_buffer(event).value
            if kind == CREATE_NOTIFY:  # parent at slot 4, window at slot 5
                window = event[5]
                damages[xdamage.XDamageCreate(dpy, window, DAMAGE_REPORT_NON_EMPTY)] = window
                x11.XFlush(dpy)
            elif kind == MAP_NOTIFY:  # event window at slot 4, mapped window at slot 5
                mapped.add(event[5])
            elif kind == DAMAGE_NOTIFY:  # drawable at slot 4, damage at slot 5
                now = time.monotonic()
                xdamage.XDamageSubtract(dpy, event[5], 0, 0)
                x11.XFlush(dpy)
                if event[4] in mapped:
                    return now - start
        select.select([fd], [], [], max(0.0, min(0.05, deadline - time.monotonic())))
    return None


def drain():
    x11.XSync(dpy, 0)
    while x11.XPending(dpy):
        x11.XNextEvent(dpy, event)


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def run(program):
    data = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, NESTARI_ORVO_DIR=data)
    drain()
    start = time.monotonic()
    child = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        seconds = first_frame(start)
        if seconds is None:
            raise RuntimeError(f"{os.path.basename(program)} showed no window")
        time.sleep(settle)
        if child.poll() is not None:
            raise RuntimeError(f"{os.path.basename(program)} ended early")
        return seconds, vm_hwm_kib(child.pid)
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        drain()


results = {"ours": [], "bare": []}
programs = {"ours": ours, "bare": bare}
run(bare), run(ours)  # warm the page cache and the font cache; not counted
for i in range(rounds):
    order = ("bare", "ours") if i % 2 == 0 else ("ours", "bare")
    for name in order:
        seconds, hwm = run(programs[name])
        results[name].append((seconds, hwm))
        print(f"round {i + 1} {name}: first frame {seconds * 1000:.1f} ms, VmHWM {hwm / 1024:.1f} MiB", flush=True)

def median(name, index):
    return statistics.median(r[index] for r in results[name])

ours_s, bare_s = median("ours", 0), median("bare", 0)
ours_kib, bare_kib = median("ours", 1), median("bare", 1)
# Each round runs both programs back to back, so a slow spell of the machine touches both: the
# median of the rounds' own ratios shows how far the medians above are moved by such spells.
paired = statistics.median(o[0] / b[0] for o, b in zip(results["ours"], results["bare"]))
print(f"median first frame: skyloom {ours_s * 1000:.1f} ms, bare {bare_s * 1000:.1f} ms")
print(f"median of the rounds' ratios: {paired:.2f}")
print(f"median VmHWM: skyloom {ours_kib / 1024:.1f} MiB, bare {bare_kib / 1024:.1f} MiB")
print(f"startup_ratio={ours_s / bare_s:.2f} rss_over_bare_mib={(ours_kib - bare_kib) / 1024:.1f}")
PY
