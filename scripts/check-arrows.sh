#!/usr/bin/env bash
# Fails on an include that crosses a room against the arrows: a file of launcher/ or desktop/
# may include its own room and the rooms below it, no other. The build's include folders stop
# most such includes already; this also catches them where a target sees the whole tree.
set -euo pipefail
cd "$(dirname "$0")/.."

support=launcher/support
disk="launcher/disk $support"
data="launcher/data $disk"
net="launcher/net launcher/data $support"
package="launcher/package launcher/net $data"
agent="desktop/agent $data"
texts=desktop/texts
net_module="desktop/net_module $package"
app="desktop/app $agent $texts $net_module"
toolkit=desktop/toolkit
toolkit_qt="desktop/toolkit/qt $toolkit"
ui="desktop/ui $app $toolkit"
program="desktop/program $ui $toolkit_qt"

# Each room and what its files may include, the longest names first so that a file of
# desktop/toolkit/qt is not taken for one of desktop/toolkit.
rooms=(
  "launcher/support|$support" "launcher/disk|$disk" "launcher/data|$data" "launcher/net|$net"
  "launcher/package|$package" "desktop/agent|$agent" "desktop/texts|$texts"
  "desktop/net_module|$net_module" "desktop/app|$app" "desktop/toolkit/qt|$toolkit_qt"
  "desktop/toolkit|$toolkit" "desktop/ui|$ui" "desktop/program|$program"
)

room_of() {
  local entry
  for entry in "${rooms[@]}"; do
    case "$1" in "${entry%%|*}"/*) echo "${entry%%|*}"; return ;; esac
  done
}

allowed_for() {
  local entry
  for entry in "${rooms[@]}"; do
    [ "${entry%%|*}" = "$1" ] && { echo "${entry#*|}"; return; }
  done
}

failed=0
while IFS= read -r file; do
  from=$(room_of "$file")
  if [ -z "$from" ]; then
    echo "check-arrows: $file is in no room" >&2
    failed=1
    continue
  fi
  allowed=" $(allowed_for "$from") "
  while IFS=: read -r line header; do
    to=$(room_of "$header")
    if [ -z "$to" ]; then
      echo "$file:$line: includes $header, which is in no room" >&2
      failed=1
    elif [[ "$allowed" != *" $to "* ]]; then
      echo "$file:$line: $from may not include $header ($to is not below it)" >&2
      failed=1
    fi
  done < <(grep -no '^#include "\(launcher\|desktop\)/[^"]*"' "$file" |
             sed 's/^\([0-9]*\):#include "\(.*\)"$/\1:\2/')
done < <(git ls-files 'launcher/*.cpp' 'launcher/*.hpp' 'launcher/*.in' 'desktop/*.cpp' \
           'desktop/*.hpp')
if [ "$failed" -ne 0 ]; then
  echo "check-arrows: includes against the arrows (see above)" >&2
  exit 1
fi
echo "check-arrows: every include follows the arrows"
