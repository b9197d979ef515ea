#!/usr/bin/env bash
# The Windows stage of the test command. Builds the whole program for Windows with mingw-w64
# (preset `windows`, on the libraries scripts/windows-deps.sh builds from Debian's sources and
# caches), assembles and checks its program folder, and under Wine in a fresh prefix (removed
# afterwards), once as Wine starts by default and once as on Chinese Windows (ANSI code page
# 936):
#   - runs the Windows tests, the GUI tests among them on Qt's windows platform;
#   - starts the real skyloom.exe with Qt's windows platform plugin on an Xvfb display, against
#     the demo vendor server on loopback, in a data folder whose path holds blanks and Chinese
#     characters: its window comes up at 560 x 320 and a second start hands over to it;
#     screenshots of its first screens go to build/windows-screenshots/;
#   - walks the whole demo (check, download, verify, install, pair, start, connected, update,
#     restart) in the walk-through, against a fresh demo server, in such a data folder, which
#     must leave no agent running when its window closes;
#   - starts the real skyloom.exe on the walk-through's data folder, clicks "Start", and ends
#     the program with the agent running: by closing its window (WM_CLOSE) in the first run, by
#     killing it (TerminateProcess) in the second; either way no agent may be left.
# The demo's programs (the walk-through among them) are built trusting a demo key that only the
# build in build-windows-demo/ trusts, in a program folder checked as the product's is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

started=$SECONDS
SKYLOOM_WINDOWS_DEPS=$(scripts/windows-deps.sh | tail -1)
export SKYLOOM_WINDOWS_DEPS
deps_ready=$SECONDS
jobs=${SKYLOOM_JOBS:-$(nproc)}
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/skyloom-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
work=$(mktemp -d "${TMPDIR:-/tmp}/skyloom-windows-demo.XXXXXX")
xvfb_pid=
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

# One X display for every window of the stage.
for n in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=:$n
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X$n" ] && break
  sleep 0.1
done

# Kept running between the tests, so each one does not start the Wine server afresh. Started
# before the prefix is set up: asked once a server runs, it refuses with status 2.
wineserver -p
# The first start of a prefix sets it up (about 20 s); the tests then start in a second or so.
wineboot -i >/dev/null 2>&1
win() { winepath -w "$1" 2>/dev/null; }
# The GUI tests run on Qt's windows platform on this display. Without a window manager, Wine
# spends about 2 s on each managed window a test shows and closes (78 s for the toolkit's
# tests, 2 s unmanaged); their windows are left unmanaged, a setting of Wine's X11 driver for
# these programs only, with no counterpart on Windows.
for gui_test in toolkit_qt_test program_window_test program_first_instance_test; do
  wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$gui_test.exe\\X11 Driver" \
    /v Managed /d N /f >/dev/null 2>&1
done
# Windows 10 and 11 have Segoe UI Symbol, which Qt draws ⟳ and ⬇ with where the program's own
# families have none (the Chinese texts); Wine has no such font, so a host font with both stands
# in under that name, for the tests and the screenshots alike.
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Segoe UI Symbol' /d 'DejaVu Sans' \
  /f >/dev/null 2>&1

# The demo build: the same program, trusting a demo key made once in its own build folder and
# never committed, so no build that is packaged ever trusts it.
demo_build=build-windows-demo
key_dir=$demo_build/demo-signing-key
if [ ! -s "$key_dir/public.txt" ]; then
  rm -rf "$key_dir"
  mkdir -p "$demo_build"
  mkdir -m 700 "$key_dir"
  # The signing tool is the vendor's, built for Linux (its owner-only key file is POSIX's).
  if [ ! -x build/tools/sign/skyloom-sign ]; then
    [ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
    cmake --build --preset default -j "$jobs" --target skyloom-sign >/dev/null
  fi
  build/tools/sign/skyloom-sign keygen --key "$key_dir/private.pem" >"$key_dir/public.txt.tmp"
  mv "$key_dir/public.txt.tmp" "$key_dir/public.txt"
fi
cmake --preset windows-demo -DSKYLOOM_PACKAGE_KEYS="$(cat "$key_dir/public.txt")" >/dev/null
cmake --build --preset windows-demo -j "$jobs" --target skyloom skyloom-demo-walkthrough \
  skyloom-demo-server orvo-cli-demo
# The demo's programs in one folder assembled and checked as the product's is.
demo_deploy=$demo_build/deploy
scripts/windows-deploy.sh --offscreen "$SKYLOOM_WINDOWS_DEPS" "$demo_deploy" \
  $demo_build/desktop/program/skyloom.exe \
  $demo_build/tools/demo/skyloom-demo-walkthrough.exe \
  $demo_build/tools/demo/skyloom-demo-server.exe \
  $demo_build/tools/demo/orvo-cli-demo.exe
built=$SECONDS

# Wine takes a process's ANSI code page from its Unix locale. zh_CN.UTF-8 is compiled into the
# build folder (once) and found through LOCPATH, so the host's locales stay as they are. The
# tests check that the run really has code page 936.
locales=$PWD/build-windows/locales
if [ ! -d "$locales/zh_CN.UTF-8" ]; then
  mkdir -p "$locales"
  localedef -i zh_CN -f UTF-8 "$locales/zh_CN.UTF-8.new" || [ -d "$locales/zh_CN.UTF-8.new" ]
  mv "$locales/zh_CN.UTF-8.new" "$locales/zh_CN.UTF-8"
fi

screenshots=$root/build/windows-screenshots
rm -rf "$screenshots"
mkdir -p "$screenshots"

# The demo vendor server, under Wine, on a free loopback port.
start_server() { # run name
  local dir=$work/$1/server
  mkdir -p "$dir"
  wine "$demo_deploy/skyloom-demo-server.exe" --port 0 --port-file "$(win "$dir/port")" \
    --work-dir "$(win "$dir/work")" --signing-key "$(win "$key_dir/private.pem")" \
    --agent "$(win "$demo_deploy/orvo-cli-demo.exe")" >"$dir/log" 2>&1 &
  server_pid=$!
  for _ in $(seq 300); do
    [ -s "$dir/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$dir/port" ] || {
    cat "$dir/log" >&2
    echo "The demo vendor server did not start." >&2
    return 1
  }
  server_url="http://127.0.0.1:$(tr -d '\r\n' <"$dir/port")"
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

window_id() { xdotool search --onlyvisible --name '^Skyloom$' 2>/dev/null | head -1; }
wait_for_window() { # seconds
  local id
  for _ in $(seq "$(($1 * 2))"); do
    id=$(window_id)
    [ -n "$id" ] && {
      echo "$id"
      return
    }
    sleep 0.5
  done
  return 1
}
# Width x height + x + y of an X window.
geometry_of() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
    /Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h "+" x "+" y }'
}

# The real program on a data folder: its window comes up at 560 x 320 (Wine without a window
# manager gives the X window the client area alone), is photographed once it has settled, and a
# second start with the same folder hands over to it and ends with status 0.
real_window() { # run name, data folder, screenshot name
  local run=$1 data=$2 shot=$3 pid id geometry second=0
  NESTARI_ORVO_DIR=$(win "$data") wine "$demo_deploy/skyloom.exe" >>"$work/$run/skyloom.log" 2>&1 &
  pid=$!
  id=$(wait_for_window 60) || {
    cat "$work/$run/skyloom.log" >&2
    echo "skyloom.exe ($run) showed no window within 60 s" >&2
    return 1
  }
  geometry=$(geometry_of "$id")
  [ "${geometry%%+*}" = 560x320 ] || {
    echo "skyloom.exe ($run): the window is ${geometry%%+*}, not 560x320" >&2
    return 1
  }
  # The update check against the demo server, and the first drawing in a fresh prefix.
  sleep 4
  import -window root -crop "$(geometry_of "$id")" "$screenshots/$shot.png"
  NESTARI_ORVO_DIR=$(win "$data") timeout 60 wine "$demo_deploy/skyloom.exe" \
    >>"$work/$run/skyloom.log" 2>&1 || second=$?
  [ "$second" -eq 0 ] || {
    echo "skyloom.exe ($run): the second start ended with status $second, not 0" >&2
    return 1
  }
  kill -0 "$pid" 2>/dev/null || {
    echo "skyloom.exe ($run): the first window ended when the second started" >&2
    return 1
  }
  echo "skyloom.exe ($run): window 560x320, a second start handed over ($shot.png)"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Both screens a first start shows, in a data folder whose path holds blanks and Chinese
# characters: the server's confirmation (no orvo.json yet), then the main screen offering the
# demo server's agent.
window_run() { # run name, language
  local run=$1 lang=$2
  mkdir -p "$work/$run"
  start_server "$run"
  local data="$work/$run/用户 数据/Skyloom data"
  mkdir -p "$data"
  real_window "$run" "$data" "$lang-setup"
  printf '{\n  "server_url": "%s"\n}\n' "$server_url" >"$data/orvo.json"
  real_window "$run" "$data" "$lang-main"
  stop_server
}

# The whole demo in the walk-through's window, on its own offscreen platform, against a server
# of its own (the walk-through releases 1.1.0 on it), in a data folder whose path holds blanks
# and Chinese characters. Wine hands no QT_* variable of the host to the program (Windows would
# hand an inherited QT_QPA_PLATFORM on), so the offscreen the Linux tests set does not reach it:
# the platform is the walk-through's own choice either way.
walkthrough_run() { # run name, how the real program's window then ends ("close" or "kill")
  local run=$1-walk status=0
  mkdir -p "$work/$run"
  start_server "$run"
  local data="$work/$run/演示 数据/Skyloom demo"
  mkdir -p "$data"
  printf '{\n  "server_url": "%s"\n}\n' "$server_url" >"$data/orvo.json"
  NESTARI_ORVO_DIR=$(win "$data") timeout 300 wine "$demo_deploy/skyloom-demo-walkthrough.exe" \
    --server "$server_url" --screenshots "$(win "$screenshots/$run")" \
    >"$work/$run/walkthrough.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || {
    cat "$work/$run/walkthrough.log" >&2
    echo "The walk-through ($1) ended with status $status" >&2
    return 1
  }
  grep -q '^The whole demo ran: 9 steps' "$work/$run/walkthrough.log" || {
    cat "$work/$run/walkthrough.log" >&2
    echo "The walk-through ($1) did not walk all 9 steps" >&2
    return 1
  }
  # The first package (1.0.0) checked against the demo key, not only its SHA-256; the update
  # (1.1.0) came as the delta from it, which with keys is applied only once its signature
  # verifies.
  [ "$(grep -c '^ *Signature verified' "$work/$run/walkthrough.log")" -eq 1 ] || {
    cat "$work/$run/walkthrough.log" >&2
    echo "The walk-through ($1) did not verify the first package's signature" >&2
    return 1
  }
  grep -q '^ *Delta applied' "$work/$run/walkthrough.log" &&
    ! grep -q 'Delta not used' "$work/$run/walkthrough.log" &&
    [ "$(tr -d '\r' <"$work/$run/server/work/served.log")" = \
      "$(printf 'orvo-cli-1.0.0.tar.zst\norvo-cli-1.1.0.tar.zst.from-1.0.0.delta')" ] || {
    cat "$work/$run/walkthrough.log" >&2
    echo "The walk-through ($1) did not take the update as the delta" >&2
    return 1
  }
  # It ends by closing its window with the agent running.
  wait_until_agents "$data" gone 5 || {
    echo "The walk-through ($1) left its agent running" >&2
    return 1
  }
  echo "Walk-through ($1): all 9 steps passed, the first package signed, the update as the delta, no agent left" \
    "(screenshots in $run/)"
  agent_ends_with_window "$run" "$data" "$2"
  stop_server
}

# The agents of one data folder still running: Wine gives each process's Unix command line the
# Windows path of its program, and the folder lies in this stage's own temporary folder, so no
# other engineer's Wine can match.
agents_of() { # data folder
  local want p program
  want="$(win "$1")\\orvo-versions\\orvo-cli\\"
  for p in /proc/[0-9]*; do
    program=$({ tr '\0' '\n' <"$p/cmdline" | head -1; } 2>/dev/null) || continue
    case $program in *"$want"*\\orvo-cli.exe) echo "${p#/proc/}" ;; esac
  done
}
wait_until_agents() { # data folder, "running" or "gone", seconds
  for _ in $(seq "$(($3 * 4))"); do
    if [ -n "$(agents_of "$1")" ]; then [ "$2" = running ] && return; else [ "$2" = gone ] && return; fi
    sleep 0.25
  done
  return 1
}

# The real program on the walk-through's data folder (an agent installed and paired): its
# "▶ Start" is clicked where the main screen puts it, the agent runs, and the window is ended
# the given way, after which no agent of the folder may be left. Closing it ("close": WM_CLOSE,
# as taskkill without /F sends it) stops the agent through the program's own end; killing it
# ("kill": TerminateProcess, taskkill /F) leaves only the job object's kill-on-close to end it.
agent_ends_with_window() { # run name, data folder, "close" or "kill"
  local run=$1 data=$2 how=$3 pid id geometry status=0 force=
  NESTARI_ORVO_DIR=$(win "$data") wine "$demo_deploy/skyloom.exe" >>"$work/$run/skyloom.log" 2>&1 &
  pid=$!
  id=$(wait_for_window 60) || {
    cat "$work/$run/skyloom.log" >&2
    echo "skyloom.exe ($run, $how): no window within 60 s" >&2
    return 1
  }
  # The update check and the first drawing settle before the click.
  sleep 4
  geometry=$(geometry_of "$id")
  local x=${geometry#*+}
  local y=${x#*+}
  x=${x%%+*}
  xdotool mousemove "$((x + 60))" "$((y + 141))" click 1
  wait_until_agents "$data" running 30 || {
    import -window root -crop "$(geometry_of "$id")" "$screenshots/$run-$how-no-agent.png"
    echo "skyloom.exe ($run, $how): no agent ran within 30 s of clicking Start" \
      "(screenshot $run-$how-no-agent.png)" >&2
    return 1
  }
  [ "$how" = close ] || force=/F
  wine taskkill $force /IM skyloom.exe >>"$work/$run/skyloom.log" 2>&1 || {
    echo "skyloom.exe ($run, $how): taskkill $force failed" >&2
    return 1
  }
  for _ in $(seq 80); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  kill -0 "$pid" 2>/dev/null && {
    echo "skyloom.exe ($run, $how): still running 20 s after taskkill $force" >&2
    return 1
  }
  { wait "$pid"; } 2>/dev/null || status=$?
  if [ "$how" = close ] && [ "$status" -ne 0 ]; then
    echo "skyloom.exe ($run, close): ended with status $status after WM_CLOSE, not 0" >&2
    return 1
  fi
  wait_until_agents "$data" gone 5 || {
    echo "skyloom.exe ($run, $how): its agent (pid $(agents_of "$data" | xargs)) still" \
      "runs 5 s after the window ended" >&2
    return 1
  }
  echo "skyloom.exe ($run): its agent ran and ended with the window ($how)"
}

# The tests find the libraries' DLLs in the prefix; the demo's programs only in their folder.
tests_path=$(win "$SKYLOOM_WINDOWS_DEPS/bin")
prefix_ready=$SECONDS
WINEPATH=$tests_path ctest --preset windows -j "$jobs"
echo "Windows tests under Wine: passed"
window_run default en
walkthrough_run default close
first_run=$SECONDS

WINEPATH=$tests_path LOCPATH=$locales LC_ALL=zh_CN.UTF-8 SKYLOOM_EXPECT_ACP=936 \
  ctest --preset windows -j "$jobs"
echo "Windows tests under Wine (code page 936): passed"
LOCPATH=$locales LC_ALL=zh_CN.UTF-8 window_run cp936 zh
LOCPATH=$locales LC_ALL=zh_CN.UTF-8 walkthrough_run cp936 kill
second_run=$SECONDS

# The per-user installer, built from the whole program folder and tried in a prefix of its own;
# then from the stand-in, for the Skyloom that does not close, which the real one cannot show.
scripts/windows-installer.sh --test build-windows/deploy
scripts/windows-installer.sh --test

echo "Windows stage: libraries $((deps_ready - started)) s, build $((built - deps_ready)) s," \
  "tests and windows $((first_run - prefix_ready)) s, with code page 936 $((second_run - first_run)) s," \
  "installer $((SECONDS - second_run)) s"
echo "Screenshots: $screenshots"
