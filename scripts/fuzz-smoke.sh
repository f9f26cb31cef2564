#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets of fuzz/ with clang into build/fuzz and runs
# each for a bounded time, starting from its checked-in seed corpus plus what
# earlier runs found (kept in build/fuzz/corpus/<target>).
#
#   scripts/fuzz-smoke.sh [SECONDS [TARGET...]]
#
# SECONDS per target defaults to 20; the targets default to all of them. A
# finding stops the run with exit code 1 and leaves the input that triggered
# it in build/fuzz/artifacts/. Long runs: give more seconds, and run them
# niced and one at a time on a shared machine, e.g.
#   nohup nice -n 19 scripts/fuzz-smoke.sh 600 fuzz_meter_reply &
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
all_targets=(fuzz_command_line fuzz_text_to_real fuzz_real_to_text fuzz_meter_reply
             fuzz_line_definition fuzz_numeric_locale)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# Longest input worth trying per target: a command line past the word limit,
# long digit runs, one double and its mark, a reply past the 255-byte cap, a
# locale name past the C library's 255 bytes with an archive of one locale.
declare -A max_len=(
  [fuzz_command_line]=9000
  [fuzz_text_to_real]=1024
  [fuzz_real_to_text]=9
  [fuzz_meter_reply]=300
  [fuzz_line_definition]=128
  [fuzz_numeric_locale]=2048
)

compiler=${KESTROVA_FUZZ_CXX:-clang++-14}
if ! command -v "$compiler" >/dev/null; then
  echo "fuzz-smoke: $compiler not found (scripts/install-deps.sh installs clang-14 and" \
       "libclang-rt-14-dev)" >&2
  exit 2
fi

build=build/fuzz
echo "=== fuzz: build with $compiler"
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
cmake --build "$build" -j"${KESTROVA_FUZZ_JOBS:-2}" >/dev/null

mkdir -p "$build/logs" "$build/artifacts"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "fuzz-smoke: unknown target $target" >&2
    exit 2
  fi
  work="$build/corpus/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work"
  if "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len="${max_len[$target]}" -use_value_profile=1 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$target-" "$work" "fuzz/corpus/$target" \
       >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    units=$(find "$work" -type f | wc -l)
    echo "=== fuzz: $target: ${seconds} s, ${runs:-?} executions, no finding" \
         "(working corpus: $units inputs)"
  else
    echo "=== fuzz: $target: FINDING (log $log)"
    grep -E 'property failed|ERROR: |runtime error|SUMMARY|Test unit written' "$log" | head -20
    status=1
  fi
done
exit $status
