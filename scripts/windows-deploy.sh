#!/usr/bin/env bash
# Assembles a Windows program folder the way a deployment tool does, then checks it:
#
#   scripts/windows-deploy.sh [--offscreen] <libraries prefix> <folder> <program.exe>...
#       the programs, Qt's windows platform plugin and windowsvista style beside them, and
#       every DLL they load that Windows does not have (Qt, libcurl, libarchive, zstd, the MinGW
#       runtime), found in the prefix and the toolchain; then the check below. --offscreen adds
#       Qt's offscreen platform plugin, which the demo's walk-through starts on by default
#   scripts/windows-deploy.sh --check <folder>
#       fails when an import of any .exe or .dll in the folder would not resolve on a Windows
#       machine with only its own DLLs: each must be one of Windows' DLLs or lie in the folder
#
# The programs are copied without their debug information.
set -euo pipefail

triplet=x86_64-w64-mingw32
objdump=$triplet-objdump

# DLLs every Windows 10 and 11 has in System32. Only names the program's libraries import are
# needed here; a name that is missing fails the check, which is the safe way to be wrong.
system_dlls=" advapi32 bcrypt comctl32 comdlg32 crypt32 d3d11 d3d12 d3d9 dcomp dnsapi dwmapi
  dwrite dxgi gdi32 imm32 iphlpapi kernel32 msvcrt ncrypt netapi32 normaliz ntdll ole32
  oleaut32 opengl32 rpcrt4 secur32 setupapi shcore shell32 shlwapi user32 userenv uxtheme
  version winhttp wininet winmm wldap32 ws2_32 wtsapi32 authz mpr d2d1 dwmapi "

is_system_dll() {
  local name=${1,,}
  name=${name%.dll}
  # The API sets are resolved by the loader itself.
  case $name in api-ms-win-* | ext-ms-win-*) return 0 ;; esac
  [[ $system_dlls == *" $name "* || $system_dlls == *" $name"$'\n'* ]]
}

imports_of() {
  "$objdump" -p "$1" | awk '/DLL Name:/ { print $3 }'
}

in_folder() { # folder, dll name: a file of that name (any case) at the folder's top
  find "$1" -maxdepth 1 -iname "$2" -print -quit | grep -q .
}

check() {
  local folder=$1 failed=0 file dll
  while IFS= read -r -d '' file; do
    while IFS= read -r dll; do
      is_system_dll "$dll" && continue
      in_folder "$folder" "$dll" && continue
      echo "windows-deploy: ${file#"$folder"/} imports $dll, which is neither in the folder" \
        "nor one of Windows' own DLLs" >&2
      failed=1
    done < <(imports_of "$file")
  done < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
  if ((failed)); then return 1; fi
  echo "windows-deploy: every import in $folder resolves"
}

if [ "${1:-}" = --check ]; then
  check "$2"
  exit
fi
offscreen=0
if [ "${1:-}" = --offscreen ]; then
  offscreen=1
  shift
fi
prefix=$1 folder=$2
shift 2

runtime_dirs=("$prefix/bin" "$prefix/lib")
runtime_dirs+=("$(dirname "$($triplet-g++-posix -print-file-name=libstdc++-6.dll)")")
runtime_dirs+=("$(dirname "$($triplet-gcc-posix -print-file-name=libwinpthread-1.dll)")")
find_dll() {
  local dir
  for dir in "${runtime_dirs[@]}"; do
    [ -f "$dir/$1" ] && {
      echo "$dir/$1"
      return
    }
  done
  return 1
}

rm -rf "$folder"
mkdir -p "$folder/platforms" "$folder/styles"
for program in "$@"; do
  $triplet-strip --strip-debug -o "$folder/$(basename "$program")" "$program"
done
cp "$prefix/plugins/platforms/qwindows.dll" "$folder/platforms/"
if ((offscreen)); then cp "$prefix/plugins/platforms/qoffscreen.dll" "$folder/platforms/"; fi
cp "$prefix/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"

# Breadth first over the imports of everything copied so far.
queue=("$folder"/*.exe "$folder"/platforms/*.dll "$folder"/styles/*.dll)
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  while IFS= read -r dll; do
    is_system_dll "$dll" && continue
    in_folder "$folder" "$dll" && continue
    if ! found=$(find_dll "$dll"); then
      echo "windows-deploy: $(basename "$file") imports $dll, found nowhere" >&2
      exit 1
    fi
    $triplet-strip --strip-debug -o "$folder/$dll" "$found"
    queue+=("$folder/$dll")
  done < <(imports_of "$file")
done
check "$folder"
