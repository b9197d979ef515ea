#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 16 under ASan+UBSan, into build-fuzz/) and runs each
# for SECONDS (default 30) from its committed seeds. A finding (crash, broken check, leak,
# time-out, out of memory) is saved under build-fuzz/findings/ and makes the exit status 1.
# The last line is the summary: "fuzz: <targets> targets, <findings> findings".
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

# Each target with its dictionary.
targets=(update_answer:json config:json agent_lines:json versions:names entry_names:names unpack:tar
         kept_download:kept_download package_signature:signature delta:delta)

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset fuzz >/dev/null
# Only the fuzz programs and what they link.
programs=("${targets[@]%%:*}")
cmake --build --preset fuzz -j "$(nproc)" --target "${programs[@]/#/fuzz-}"

run=build-fuzz/run
findings_dir=build-fuzz/findings
mkdir -p "$run" "$findings_dir"
symbolizer=$(command -v llvm-symbolizer-16 llvm-symbolizer llvm-symbolizer-14 | head -n 1 || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer"

findings=0
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  dict=${entry#*:}
  # New inputs go into the build folder; the committed seeds are only read.
  corpus=$run/corpus/$name
  log=$run/$name.log
  mkdir -p "$corpus"
  if "build-fuzz/fuzz/fuzz-$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -dict="fuzz/$dict.dict" -artifact_prefix="$findings_dir/$name-" \
      "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name: ${runs:-?} runs in ${seconds} s, nothing found"
  else
    findings=$((findings + 1))
    saved=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "fuzz: $name: FINDING, input saved as ${saved:-(none)}; log $log"
    grep -E 'ERROR|broken promise|SUMMARY|^ +#[0-9]+ .* in [^_]' "$log" | head -n 20 || true
  fi
done

echo "fuzz: ${#targets[@]} targets, $findings findings"
[ "$findings" -eq 0 ]
