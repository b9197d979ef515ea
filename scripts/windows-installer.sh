#!/usr/bin/env bash
# Builds the per-user installer skyloom-<version>-setup.exe from a Windows program folder with
# Debian's makensis, and with --test tries it under Wine: two silent installs (the second over
# the first), the installed program started beside a copy in another folder, a silent uninstall
# that must close the installed one (and only that one) and keep its data folder, one while the
# installed program is still starting, then an install and an uninstall with /REMOVEDATA that
# must take the data folder too. After each
# uninstall no file, Start-menu entry or registry key of the installer may remain.
#
#   scripts/windows-installer.sh [--test] [PROGRAM_FOLDER]
#
# PROGRAM_FOLDER is the deployed program (skyloom.exe, its DLLs and plugins; the Windows stage
# gives build-windows/deploy/); without it, the stand-in built by the `windows` preset
# (tests/support/installer_standin_windows.cpp) serves, which alone can show what the real
# program cannot: a Skyloom that ignores WM_CLOSE, and that WM_CLOSE is what closed it.
# The installer goes to build-windows/installer/. The test runs in a fresh Wine prefix of its
# own, removed afterwards, on Xvfb when there is no display (the program's window needs one).
set -euo pipefail
cd "$(dirname "$0")/.."

test_it=0
if [ "${1:-}" = "--test" ]; then
  test_it=1
  shift
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" --test "$@"
  fi
fi
out_dir=$PWD/build-windows/installer
mkdir -p "$out_dir"

version=$(sed -n 's/^project(skyloom VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

standin=0
if [ $# -ge 1 ]; then
  program=$(realpath "$1")
else
  standin=1
  built=$PWD/build-windows/installer-standin
  [ -f "$built/skyloom.exe" ] || { echo "build the windows preset first" >&2; exit 1; }
  # Laid out as a deployed folder is: the program, the runtime beside it, plugins in their
  # folders, and an empty build folder that must not go into the installer.
  program=$out_dir/standin-program
  rm -rf "$program"
  mkdir -p "$program/platforms" "$program/styles" "$program/CMakeFiles/skyloom.dir"
  cp "$built/skyloom.exe" "$program/"
  cp "$built/qwindows.dll" "$program/platforms/"
  cp "$built/qwindows.dll" "$program/styles/qwindowsvistastyle.dll"
  gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
  cp "$gcc_dir/libstdc++-6.dll" "$gcc_dir/libgcc_s_seh-1.dll" "$program/"
  cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$program/"
fi
[ -f "$program/skyloom.exe" ] || { echo "$program holds no skyloom.exe" >&2; exit 1; }

# The file lists: every file of the folder (the data folder beside the program excepted) and
# nothing else, so no empty folder is installed and the uninstaller removes exactly these.
install_list=$out_dir/install-files.nsh
uninstall_list=$out_dir/uninstall-files.nsh
nsis_text() { # a path as an NSIS string body: $ doubled, backslashes for Windows
  local text=${1//\$/\$\$}
  printf '%s' "${text//\//\\}"
}
(
  cd "$program"
  : >"$install_list"
  : >"$uninstall_list"
  files=$(find . -path ./.skyloom -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort)
  if printf '%s\n' "$files" | grep -q $'["`\r]'; then
    echo "a file name in $program holds a quote" >&2
    exit 1
  fi
  last_dir=none
  while IFS= read -r file; do
    dir=$(dirname "$file")
    if [ "$dir" != "$last_dir" ]; then
      if [ "$dir" = . ]; then sub=; else sub=\\$(nsis_text "$dir"); fi
      printf 'SetOutPath "$INSTDIR%s"\n' "$sub" >>"$install_list"
      last_dir=$dir
    fi
    printf 'File "%s"\n' "$(printf '%s' "$program/$file" | sed 's/\$/$$/g')" >>"$install_list"
    printf 'Delete "$INSTDIR\\%s"\n' "$(nsis_text "$file")" >>"$uninstall_list"
  done <<<"$files"
  # Deepest folders first; RMDir without /r leaves a folder that still holds anything.
  printf '%s\n' "$files" | grep / | xargs -r -d '\n' -n1 dirname | while IFS= read -r dir; do
    while [ "$dir" != . ]; do
      printf '%s\n' "$dir"
      dir=$(dirname "$dir")
    done
  done | LC_ALL=C sort -u -r | while IFS= read -r dir; do
    printf 'RMDir "$INSTDIR\\%s"\n' "$(nsis_text "$dir")" >>"$uninstall_list"
  done
)
size_kb=$(find "$program" -path "$program/.skyloom" -prune -o -type f -printf '%s\n' |
  awk '{ total += $1 } END { printf "%d", (total + 1023) / 1024 }')

setup=$out_dir/skyloom-$version-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DOUT_FILE="$setup" \
  -DINSTALL_LIST="$install_list" -DUNINSTALL_LIST="$uninstall_list" -DSIZE_KB="$size_kb" \
  -DICON="$PWD/assets/icon.ico" packaging/windows/skyloom.nsi
echo "installer: $setup"
[ "$test_it" = 1 ] || exit 0

# ---- The test under Wine. ----

# Wine has no UAC: every process there runs with the same rights, so running it does not show
# that the installer needs no administrator. What Windows decides by is the level the
# installer's manifest asks for, checked here; per-user paths and HKCU are checked below.
grep -aq 'level="asInvoker"' "$setup" || { echo "FAIL: the installer asks for elevation" >&2; exit 1; }

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/skyloom-installer-wine.XXXXXX")
# winemenubuilder would turn the Start-menu entry into a menu entry of the Linux desktop.
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
standin_pids=()
finish() {
  for pid in "${standin_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
wineboot -i >/dev/null 2>&1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
win_var() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
local_app_data=$(win_var LOCALAPPDATA)
app_data=$(win_var APPDATA)
temp_folder=$(winepath -u "$(win_var TEMP)" 2>/dev/null)
install_win="$local_app_data\\Programs\\Skyloom"
install_dir=$(winepath -u "$install_win" 2>/dev/null)
shortcut=$(winepath -u "$app_data\\Microsoft\\Windows\\Start Menu\\Programs\\Skyloom.lnk" 2>/dev/null)
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Skyloom'
other_dir=$WINEPREFIX/drive_c/other-folder/Skyloom
[ ! -e "$install_dir" ] || fail "$install_dir is there before the installation"
temp_before=$(ls -A "$temp_folder" 2>/dev/null | LC_ALL=C sort)

expected_files=$( (cd "$program" && find . -path ./.skyloom -prune -o -type f -print) |
  sed 's|^\./||'; echo uninstall.exe)
expected_files=$(printf '%s\n' "$expected_files" | LC_ALL=C sort)

reg_value() { # the data of one value of the uninstall key, or nothing
  wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' |
    awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

install() {
  wine "$setup" /S || fail "the silent installation ended with status $?"
  [ "$( (cd "$install_dir" && find . -path ./.skyloom -prune -o -type f -print) | sed 's|^\./||' |
    LC_ALL=C sort)" = "$expected_files" ] || fail "the installed files are not the program's"
  [ -z "$(cd "$install_dir" && find . -path ./.skyloom -prune -o -type d -empty -print)" ] ||
    fail "the installation holds empty folders"
  [ -f "$shortcut" ] || fail "no Start-menu entry"
  local name expected
  for name in DisplayName DisplayVersion Publisher DisplayIcon InstallLocation UninstallString \
    QuietUninstallString EstimatedSize; do
    case $name in
      DisplayName) expected=Skyloom ;;
      DisplayVersion) expected=$version ;;
      Publisher) expected=Skyloom ;;
      DisplayIcon) expected="$install_win\\skyloom.exe,0" ;;
      InstallLocation) expected=$install_win ;;
      UninstallString) expected="\"$install_win\\uninstall.exe\"" ;;
      QuietUninstallString) expected="\"$install_win\\uninstall.exe\" /S" ;;
      EstimatedSize) expected=$(printf '0x%x' "$size_kb") ;;
    esac
    [ "$(reg_value "$name")" = "$expected" ] ||
      fail "uninstall key: $name is \"$(reg_value "$name")\", not \"$expected\""
  done
}

# Started in the background; its Unix process is the Windows process, so the shell can tell
# whether it still runs. Waits (bounded) until its window is up, which it marks with the lock.
start_program() { # folder (Unix path) -> sets started_pid
  local folder=$1
  rm -f "$folder/.skyloom/skyloom.lock"
  wine "$(winepath -w "$folder/skyloom.exe")" >/dev/null 2>&1 &
  started_pid=$!
  standin_pids+=("$started_pid")
  for _ in $(seq 300); do
    # The real program takes its lock before Qt is up, and its window follows: both must be
    # there before the test goes on. (Wine gives an X window its Unix process id.)
    [ -s "$folder/.skyloom/skyloom.lock" ] &&
      [ -n "$(xdotool search --onlyvisible --pid "$started_pid" 2>/dev/null)" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || fail "$folder/skyloom.exe ended at start"
    sleep 0.1
  done
  fail "$folder/skyloom.exe did not come up within 30 s"
}

# Started in the background and waited for (bounded) until it has its lock only.
start_starting() { # folder (Unix path) -> sets started_pid
  local folder=$1
  rm -f "$folder/.skyloom/skyloom.lock"
  wine "$(winepath -w "$folder/skyloom.exe")" >/dev/null 2>&1 &
  started_pid=$!
  standin_pids+=("$started_pid")
  for _ in $(seq 300); do
    [ -s "$folder/.skyloom/skyloom.lock" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || fail "$folder/skyloom.exe ended at start"
    sleep 0.1
  done
  fail "$folder/skyloom.exe took no lock within 30 s"
}
no_window_yet() { # pid
  [ -z "$(xdotool search --onlyvisible --pid "$1" 2>/dev/null)" ] ||
    fail "the slow stand-in showed its window at once"
}

# Wine reports a process ended (its handle signalled, which the uninstaller waits for) a moment
# before its Unix process has gone; on Windows the two are one. Bounded.
ends_soon() { # pid
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# As Windows runs an uninstaller: a copy outside the folder, told the folder with _?=, so the
# installed uninstall.exe can be removed and the shell can wait for the copy's status.
uninstall() { # expected status, extra arguments
  local expected=$1 copy
  shift
  copy=$(mktemp -d "$WINEPREFIX/drive_c/uninstall.XXXXXX")
  cp "$install_dir/uninstall.exe" "$copy/"
  local status=0
  wine "$copy/uninstall.exe" /S "$@" "_?=$install_win" || status=$?
  rm -rf "$copy"
  [ "$status" = "$expected" ] ||
    fail "the silent uninstallation ended with status $status, not $expected"
}

uninstall_gives_up() { # what the Skyloom of installed_pid is, for the messages
  local waited=$SECONDS
  uninstall 2
  [ $((SECONDS - waited)) -lt 60 ] || fail "the uninstaller waited $((SECONDS - waited)) s"
  kill -0 "$installed_pid" 2>/dev/null || fail "the $1 Skyloom was ended, not waited for"
  [ "$( (cd "$install_dir" && find . -path ./.skyloom -prune -o -type f -print) | sed 's|^\./||' |
    LC_ALL=C sort)" = "$expected_files" ] || fail "an uninstallation that gave up removed files"
  [ "$(reg_value DisplayName)" = Skyloom ] || fail "an uninstallation that gave up removed the key"
}

check_removed() {
  [ ! -e "$shortcut" ] || fail "the Start-menu entry stayed"
  ! wine reg query "$key" >/dev/null 2>&1 || fail "the uninstall key stayed"
  local export=$WINEPREFIX/drive_c/hkcu.reg
  rm -f "$export"
  wine reg export HKCU 'C:\hkcu.reg' /y >/dev/null 2>&1 </dev/null || fail "cannot read HKCU back"
  local named
  named=$(iconv -f UTF-16LE -t UTF-8 "$export" | grep -i skyloom || true)
  rm -f "$export"
  [ -z "$named" ] || fail "HKCU still names Skyloom: $named"
}

# Round 1: install twice, run it and a copy elsewhere, uninstall keeping the data.
install
install
mkdir -p "$(dirname "$other_dir")"
cp -r "$program" "$other_dir"
# The real program keeps a token it finds (the stand-in writes its own).
if [ "$standin" = 0 ]; then
  mkdir -p "$install_dir/.skyloom"
  printf '{\n  "token": "installer-test"\n}\n' >"$install_dir/.skyloom/orvo.json"
fi
start_program "$install_dir"
installed_pid=$started_pid
start_program "$other_dir"
other_pid=$started_pid
token_before=$(cat "$install_dir/.skyloom/orvo.json" 2>/dev/null || true)
data_before=$(cd "$install_dir/.skyloom" && find . -type f ! -name closed | LC_ALL=C sort)

uninstall 0
ends_soon "$installed_pid" || fail "the installed Skyloom still runs after uninstalling"
wait "$installed_pid" || fail "the installed Skyloom ended with status $? when it was closed"
if [ "$standin" = 1 ]; then
  [ -f "$install_dir/.skyloom/closed" ] || fail "the installed Skyloom was not closed by its window"
  [ ! -e "$other_dir/.skyloom/closed" ] || fail "the uninstaller closed a Skyloom of another folder"
fi
kill -0 "$other_pid" 2>/dev/null || fail "the uninstaller ended a Skyloom of another folder"
[ "$(ls -A "$install_dir")" = .skyloom ] ||
  fail "the uninstallation left more than the data folder: $(ls -A "$install_dir" | tr '\n' ' ')"
[ "$(cd "$install_dir/.skyloom" && find . -type f ! -name closed | LC_ALL=C sort)" = "$data_before" ] ||
  fail "the data folder changed"
[ "$(cat "$install_dir/.skyloom/orvo.json")" = "$token_before" ] || fail "the token changed"
check_removed

# Round 2: an uninstallation while Skyloom is still starting (its lock taken, no window yet)
# waits, bounded, for its window and closes it, rather than finding nothing to close and the
# files in use. The stand-in's window comes 5 s after its lock, so the uninstaller is sure to
# start before it; the real program's soon after, as on a slow machine.
install
[ "$standin" = 0 ] || touch "$install_dir/.skyloom/start-slowly"
start_starting "$install_dir"
installed_pid=$started_pid
[ "$standin" = 0 ] || no_window_yet "$installed_pid"
uninstall 0
ends_soon "$installed_pid" || fail "the starting Skyloom still runs after uninstalling"
wait "$installed_pid" || fail "the starting Skyloom ended with status $? when it was closed"
if [ "$standin" = 1 ]; then
  [ -f "$install_dir/.skyloom/closed" ] || fail "the starting Skyloom was not closed by its window"
  rm "$install_dir/.skyloom/start-slowly" "$install_dir/.skyloom/closed"
fi
[ "$(ls -A "$install_dir")" = .skyloom ] ||
  fail "uninstalling a starting Skyloom left more than the data folder: $(ls -A "$install_dir" | tr '\n' ' ')"
check_removed
# One whose window does not come within the bound counts as one that does not close: status 2,
# everything kept. Only the stand-in can be told to start that slowly.
if [ "$standin" = 1 ]; then
  install
  touch "$install_dir/.skyloom/start-stuck"
  start_starting "$install_dir"
  installed_pid=$started_pid
  no_window_yet "$installed_pid"
  uninstall_gives_up stuck
  # Its window comes at last, and it ends at once.
  rm "$install_dir/.skyloom/start-stuck"
  touch "$install_dir/.skyloom/quit"
  wait "$installed_pid" || fail "the stuck Skyloom ended with status $?"
  rm "$install_dir/.skyloom/quit"
fi

# Round 3: a Skyloom that does not close in time keeps everything in place (status 2), and the
# wait for it is bounded. Only the stand-in can be told to hang.
install
[ "$(cat "$install_dir/.skyloom/orvo.json")" = "$token_before" ] || fail "reinstalling lost the data"
start_program "$install_dir"
installed_pid=$started_pid
if [ "$standin" = 1 ]; then
  touch "$install_dir/.skyloom/ignore-close"
  uninstall_gives_up hanging
  rm "$install_dir/.skyloom/ignore-close"
fi

# Round 4: the data folder goes when asked.
uninstall 0 /REMOVEDATA
wait "$installed_pid" || fail "the installed Skyloom ended with status $? when it was closed"
[ ! -e "$install_dir" ] || fail "$install_dir stayed after uninstalling with /REMOVEDATA"
check_removed

# The other copy ends as a test ends it; nothing the installer made is left in %TEMP%.
if [ "$standin" = 1 ]; then
  touch "$other_dir/.skyloom/quit"
else
  # Without /F, taskkill closes the windows of the one Skyloom left in this prefix.
  wine taskkill /IM skyloom.exe >/dev/null 2>&1 || fail "taskkill could not close the other Skyloom"
  ends_soon "$other_pid" || fail "the other Skyloom did not end when its window was closed"
fi
wait "$other_pid" || fail "the other Skyloom ended with status $?"
rm -rf "$(dirname "$other_dir")"
[ "$(ls -A "$temp_folder" 2>/dev/null | LC_ALL=C sort)" = "$temp_before" ] ||
  fail "the installer left files in %TEMP%: $(ls -A "$temp_folder")"
echo "installer under Wine: installed, started, closed and uninstalled, data kept and removed"
