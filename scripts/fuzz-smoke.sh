#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets of fuzz/ with clang (the preset fuzz, into
# build/fuzz) and runs each for a bounded time: its CTest test, from its
# checked-in seed corpus plus what earlier runs found (build/fuzz/corpus/).
# The targets and their options are those of fuzz/CMakeLists.txt; the test
# command runs them so, 20 seconds each (cmake --workflow --preset fuzz).
#
#   scripts/fuzz-smoke.sh [SECONDS [TARGET...]]
#   scripts/fuzz-smoke.sh --build-only
#
# SECONDS per target defaults to 20; the targets default to all of them. A
# finding fails its test, makes the exit code 1 and leaves the input that
# triggered it in build/fuzz/artifacts/. Two targets run at a time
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

compiler=${KESTROVA_FUZZ_CXX:-clang++-14}
if ! command -v "$compiler" >/dev/null; then
  echo "fuzz-smoke: $compiler not found (scripts/install-deps.sh installs clang-14 and" \
       "libclang-rt-14-dev)" >&2
  exit 2
fi

echo "=== fuzz: build with $compiler"
cmake --preset fuzz -DCMAKE_CXX_COMPILER="$compiler" -DKESTROVA_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz -j"${KESTROVA_FUZZ_JOBS:-2}" >/dev/null
((build_only)) && exit 0

# The targets named, each as its test's whole name; none named: every test.
selection=()
if (($#)); then
  known=$(ctest --preset fuzz -N | sed -n 's/^ *Test *#[0-9]*: //p')
  for target in "$@"; do
    if ! grep -qx "$target" <<<"$known"; then
      echo "fuzz-smoke: unknown target $target (known: ${known//$'\n'/ })" >&2
      exit 2
    fi
  done
  selection=(-R "^($(IFS='|'; echo "$*"))\$")
fi
ctest --preset fuzz -j"${KESTROVA_FUZZ_PARALLEL:-2}" --output-on-failure "${selection[@]}"
