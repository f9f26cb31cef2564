#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets of fuzz/ with clang into build/fuzz and runs
# each for a bounded time, starting from its checked-in seed corpus plus what
# earlier runs found (kept in build/fuzz/corpus/<target>).
#
#   scripts/fuzz-smoke.sh [SECONDS [TARGET...]]
#   scripts/fuzz-smoke.sh --build-only
#
# SECONDS per target defaults to 20; the targets default to all of them. A
# finding makes the exit code 1 and leaves the input that triggered
# it in build/fuzz/artifacts/. Two targets run at a time
# (KESTROVA_FUZZ_PARALLEL=1 for one at a time). Long runs: give more seconds,
# and run them niced and one at a time on a shared machine, e.g.
#   KESTROVA_FUZZ_PARALLEL=1 nohup nice -n 19 scripts/fuzz-smoke.sh 600 fuzz_meter_reply &
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
seconds=${1:-20}
shift || true
all_targets=(fuzz_command_line fuzz_text_to_real fuzz_real_to_text fuzz_meter_reply
             fuzz_line_definition)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# Longest input worth trying per target: a command line past the word limit,
# long digit runs, one double and its mark, a reply past the 255-byte cap.
declare -A max_len=(
  [fuzz_command_line]=9000
  [fuzz_text_to_real]=1024
  [fuzz_real_to_text]=9
  [fuzz_meter_reply]=300
  [fuzz_line_definition]=128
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
((build_only)) && exit 0

mkdir -p "$build/logs" "$build/artifacts"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "fuzz-smoke: unknown target $target" >&2
    exit 2
  fi
done

# One target's run; its verdict goes to $build/logs/<target>.verdict.
fuzz_one() {
  local target=$1 work="$build/corpus/$1" log="$build/logs/$1.log"
  mkdir -p "$work"
  if "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len="${max_len[$target]}" -use_value_profile=1 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$target-" "$work" "fuzz/corpus/$target" \
       >"$log" 2>&1; then
    local runs units
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    units=$(find "$work" -type f | wc -l)
    echo "=== fuzz: $target: ${seconds} s, ${runs:-?} executions, no finding" \
         "(working corpus: $units inputs)" >"$build/logs/$target.verdict"
  else
    {
      echo "=== fuzz: $target: FINDING (log $log)"
      grep -E 'property failed|ERROR: |runtime error|SUMMARY|Test unit written' "$log" | head -20
    } >"$build/logs/$target.verdict"
    return 1
  fi
}

# Each target is one process on one core: KESTROVA_FUZZ_PARALLEL of them (2
# by default, as many as this project's machines have cores) run side by side,
# each for its full time.
parallel=${KESTROVA_FUZZ_PARALLEL:-2}
declare -A pid_of=()
status=0
for target in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
  rm -f "$build/logs/$target.verdict"
  fuzz_one "$target" &
  pid_of[$target]=$!
done
for target in "${targets[@]}"; do
  wait "${pid_of[$target]}" || status=1
  if [ -f "$build/logs/$target.verdict" ]; then
    cat "$build/logs/$target.verdict"
  else
    echo "=== fuzz: $target: no verdict (log $build/logs/$target.log)"
    status=1
  fi
done
exit $status
