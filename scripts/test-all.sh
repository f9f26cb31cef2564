#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what is missing, checks the formatting and the
# layers, then runs the workflow preset of each configuration in turn
# (CMakePresets.json: configure, build, every test of the preset in one ctest
# run, in which the tests' own properties keep apart what must be);
# while one preset's tests run, the next preset builds in the idle class
# (SCHED_IDLE: a core only when no test's process wants it), and the fuzz
# workflow runs in it beside the Windows suites. It ends with the
# table of scripts/test-report.py, from CTest's JUnit files; the exit code is
# 1 when anything failed.
#
#   scripts/test-all.sh           linux, linux-asan, win64, win32, fuzz
#   scripts/test-all.sh --quick   the linux preset alone
#   scripts/test-all.sh --long    all of them, then the long runs (label long)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# One group, read whole before it runs: a checkout or an edit of this file
# while it runs cannot change what it does.
{
presets=(linux linux-asan win64 win32 fuzz)
case "${1:-}" in
  "") ;;
  --quick) presets=(linux) ;;
  --long) presets+=(linux-long) ;;
  *) echo "usage: scripts/test-all.sh [--quick | --long]" >&2 && exit 2 ;;
esac
cores=${KESTROVA_JOBS:-2}
# Four test slots per core: a test's PROCESSORS are quarters of a core
# (cmake/test-schedule.cmake).
export CMAKE_BUILD_PARALLEL_LEVEL=$cores CTEST_PARALLEL_LEVEL=$((4 * cores))
logs=$PWD/build/logs
mkdir -p "$logs" && rm -f "$logs"/* build/*/junit*.xml

scripts/test-report.py mark "$logs" "install, format, layers"
scripts/install-deps.sh || exit 1
scripts/check-format.sh || exit 1
scripts/check-layers.sh >"$logs/layers.log" || { grep -E '^[A-Z][A-Z ]*: ' "$logs/layers.log"; exit 1; }

# workflow PRESET [RUNNER...]: its configure, build and tests (through
# RUNNER, if given), its log and exit code.
workflow() {
  local preset=$1
  shift
  "$@" cmake --workflow --preset "$preset" >"$logs/$preset.log" 2>&1
  echo $? >"$logs/$preset.rc"
}

builder="" fuzzer=""
for i in "${!presets[@]}"; do
  preset=${presets[i]} next=${presets[i + 1]:-}
  scripts/test-report.py mark "$logs" "$preset"
  # The idle-class build of this preset, if any, has the cores to itself now.
  [ -z "$builder" ] || wait "$builder"
  builder=""
  if [ "$preset" = fuzz ]; then
    # It ran beside the Windows suites: what is left of it.
    wait "$fuzzer"
  else
    if [ "$preset" = win64 ] && [[ " ${presets[*]} " == *" fuzz "* ]]; then
      # The Windows suites take turns at a wine prefix's COM ports and leave
      # most of the cores idle: the fuzz targets, built and each run for its
      # time, fill them in the idle class.
      workflow fuzz chrt --idle 0 &
      fuzzer=$!
    fi
    if [ -n "$next" ] && [ "$next" != fuzz ] && [ "$next" != linux-long ]; then
      { chrt --idle 0 cmake --preset "$next" && chrt --idle 0 cmake --build --preset "$next"; } \
        >"$logs/$next.build.log" 2>&1 &
      builder=$!
    fi
    workflow "$preset"
  fi
  verdict="done" && [ "$(cat "$logs/$preset.rc")" = 0 ] || verdict=FAILED
  echo "=== $preset: $verdict at $SECONDS s (build/logs/$preset.log)"
done
scripts/test-report.py mark "$logs" end
scripts/test-report.py table "$logs" "${presets[@]}"
exit
}
