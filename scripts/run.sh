#!/usr/bin/env bash
# Shows the program working end to end without an account or a vendor server of one's own:
# installs what is missing, builds, starts the demo vendor server on a free loopback port and
# points a fresh demo data folder at it (never the user's own). With a display the window
# opens and closing it stops the demo server; without one the whole demo is walked through in
# the same window on Qt's offscreen platform and a screenshot of each step is saved. The build
# trusts a demo signing key made once in its own build folder, build-demo/ (never committed),
# and the demo server signs its packages with it, so every installation checks a signature.
# That build is never packed: a package build refuses a key whose private half lies in a
# demo-signing-key folder. The demo folder goes when the demo ends; the walk-through saves its
# screenshots in build-demo/ instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  front=skyloom
else
  front=skyloom-demo-walkthrough
fi
# A folder of its own, so that no other build (the tests', the package's) ever trusts the demo
# key; the tests' libraries are scripts/test.sh's business.
build=build-demo
cmake --preset demo >/dev/null
cmake --build --preset demo --target skyloom-sign
key_dir=$build/demo-signing-key
if [ ! -s "$key_dir/public.txt" ]; then
  rm -rf "$key_dir"
  mkdir -m 700 "$key_dir"
  $build/tools/sign/skyloom-sign keygen --key "$key_dir/private.pem" >"$key_dir/public.txt.tmp"
  mv "$key_dir/public.txt.tmp" "$key_dir/public.txt"
fi
cmake --preset demo -DSKYLOOM_PACKAGE_KEYS="$(cat "$key_dir/public.txt")" >/dev/null
cmake --build --preset demo --target skyloom-demo-server orvo-cli-demo "$front"

demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/skyloom-demo.XXXXXX")
screenshots=$PWD/$build/demo-screenshots
server_pid=
front_pid=
stop_all() {
  # The front first: closing the app stops the agent, which may still talk to the server.
  for pid in $front_pid $server_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # A window ended by a signal cannot stop its agent, so any agent still running from this
  # demo's data folder is ended here.
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      "$demo_dir"/data/*) pid=${exe#/proc/}; kill -TERM "${pid%/exe}" 2>/dev/null || true ;;
    esac
  done
  rm -rf "$demo_dir"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

$build/tools/demo/skyloom-demo-server --port 0 --port-file "$demo_dir/port" \
  --work-dir "$demo_dir/server" --signing-key "$key_dir/private.pem" \
  >"$demo_dir/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  [ -s "$demo_dir/port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$demo_dir/server.log" >&2
    echo "The demo vendor server did not start." >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$demo_dir/port" ] || { echo "The demo vendor server did not start within 30 s." >&2; exit 1; }
server_url="http://127.0.0.1:$(cat "$demo_dir/port")"

export NESTARI_ORVO_DIR="$demo_dir/data"
mkdir -p "$NESTARI_ORVO_DIR"
printf '{\n  "server_url": "%s"\n}\n' "$server_url" >"$NESTARI_ORVO_DIR/orvo.json"
echo "Demo vendor server: $server_url (its page releases version 1.1.0)"
echo "Demo data folder:   $NESTARI_ORVO_DIR"
echo "Packages signed by: $(cat "$key_dir/public.txt") (the demo key this build trusts)"

# Started in the background and waited for, so Ctrl-C or a kill of this script reaches the
# traps at once instead of after the window closes.
if [ "$front" = skyloom ]; then
  $build/desktop/program/skyloom &
else
  # Only this walk-through's screenshots, not an earlier one's.
  rm -rf "$screenshots"
  QT_QPA_PLATFORM=offscreen $build/tools/demo/skyloom-demo-walkthrough \
    --server "$server_url" --screenshots "$screenshots" &
fi
front_pid=$!
status=0
wait "$front_pid" || status=$?
front_pid=
exit "$status"
