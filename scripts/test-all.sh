#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, checks the formatting, builds every preset and
# runs every test: the Linux programs, the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows programs under wine, and a short run
# of every fuzz target.
#
#   scripts/test-all.sh           everything
#   scripts/test-all.sh --quick   the linux preset alone: its build and its tests
#
# Each phase writes its output to build/logs/<phase>.log and says one line
# when it ends; the run ends with a table of every preset (and the fuzz
# targets): tests passed, failed, skipped, and the time the phase took. The
# exit code is 1 when anything failed.
#
# The order is for a machine of two cores. Most of the Linux tests wait on
# time-outs and quiet lines rather than compute, so both Linux presets' tests
# run while the other presets build (niced, so that the tests get the
# processor when they need it): their time bounds are read from the driver's
# own trace, which load does not move. The checks of the driver's waits by the
# wall clock (label wall_clock) and the suites whose simulated meter must keep
# a pace in real time (label paced) and the classroom's benches and brokers
# (label broker) run after the builds with nothing beside them; so do the
# Windows suites, which hold one wall-clock check each.
set -uo pipefail
cd "$(dirname "$0")/.."

# One group, read whole before it runs: a checkout or an edit of this file
# while it runs (it runs for minutes) cannot change what it does.
{

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *)
    echo "usage: scripts/test-all.sh [--quick]" >&2
    exit 2
    ;;
esac

jobs=${KESTROVA_JOBS:-2}
logs=$PWD/build/logs
mkdir -p "$logs"
rm -f "$logs"/*.result "$logs"/*.xml "$logs"/*.failures
started=$(date +%s)

# phase NAME COMMAND...: runs the command with its output in build/logs/NAME.log
# and leaves "<exit code> <seconds>" in build/logs/NAME.result.
phase() {
  local name=$1
  shift
  local begin tenths rc
  begin=$(date +%s%N)
  "$@" >"$logs/$name.log" 2>&1
  rc=$?
  tenths=$((($(date +%s%N) - begin) / 100000000))
  printf '%d %d.%d\n' "$rc" $((tenths / 10)) $((tenths % 10)) >"$logs/$name.result"
  if [ $rc != 0 ]; then
    failure_output "$logs/$name.log" >"$logs/$name.failures"
  fi
  printf '=== %-22s %s after %s s (at %d s)%s\n' "$name" \
    "$([ $rc = 0 ] && echo done || echo FAILED)" "$(cut -d' ' -f2 "$logs/$name.result")" \
    "$(($(date +%s) - started))" "$([ $rc = 0 ] || echo ": see build/logs/$name.log")"
  return $rc
}

# What a failed phase's log says of its failures, for the run's own output
# (which is all that a CI run shows): the output of each failed test, as
# CTest prints it after the test's line, and the log's last lines.
failure_output() {
  awk '/\*\*\*(Failed|Timeout|Exception|Not Run)/ { show = 1; n = 0 }
       show && /^ *(Start +[0-9]+:|[0-9]+\/[0-9]+ Test +#)/ && !/\*\*\*/ { show = 0 }
       show && n++ < 300 { print }' "$1"
  echo "--- the last lines of $1:"
  tail -n 40 "$1"
}

# A phase in the background; `await NAME` waits for it.
declare -A background=()
phase_in_background() {
  local name=$1
  echo "=== $name: started in the background"
  phase "$@" &
  background[$name]=$!
}
await() {
  wait "${background[$1]}"
}

build() {
  cmake --preset "$1" >/dev/null && nice -n 10 cmake --build --preset "$1" -j"$jobs"
}

# tests PRESET [CTEST OPTIONS...]: with a JUnit report for the table.
tests() {
  local preset=$1 name=$2
  shift 2
  ctest --preset "$preset" -j"$jobs" --output-junit "$logs/$name.xml" "$@"
}

echo "=== install, format and layers"
scripts/install-deps.sh || exit 1
scripts/check-format.sh || exit 1
scripts/check-layers.sh >"$logs/layers.log" || {
  grep UPWARD "$logs/layers.log"
  exit 1
}

if ((quick)); then
  phase build-linux build linux
  phase test-linux tests linux test-linux
else
  phase build-linux build linux
  phase_in_background test-linux tests linux test-linux -LE "wall_clock|paced|broker"
  phase build-linux-asan build linux-asan
  # (A preset's own filter wins over -LE: this one adds the paced suites.)
  phase_in_background test-linux-asan tests linux-asan-beside-builds test-linux-asan
  phase build-win64 build win64
  phase build-win32 build win32
  phase build-fuzz nice -n 10 scripts/fuzz-smoke.sh --build-only
  await test-linux
  await test-linux-asan
  # Alone from here on: the wall-clock checks and the suites whose meter
  # keeps a pace in real time, then the Windows suites (whose own wall-clock
  # check runs alone within them), then the fuzz targets, which take both
  # cores.
  phase test-linux-quiet tests linux test-linux-quiet -L "wall_clock|paced|broker"
  phase test-linux-asan-quiet tests linux-asan test-linux-asan-quiet -L paced
  phase test-win64 tests win64 test-win64
  phase test-win32 tests win32 test-win32
  phase fuzz scripts/fuzz-smoke.sh 20
fi

# The table: per preset, the tests of its phases, and the time of its build
# and test phases.
/usr/bin/python3 - "$logs" "$quick" "$(($(date +%s) - started))" <<'EOF'
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

logs, quick, total = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
presets = ["linux"] if quick else ["linux", "linux-asan", "win64", "win32"]


def result(name):
    """(exit code, seconds) of a phase, or None where it did not run."""
    try:
        with open(os.path.join(logs, name + ".result")) as f:
            rc, seconds = f.read().split()
        return int(rc), float(seconds)
    except OSError:
        return None


def counts(name):
    """(passed, failed, skipped) of a test phase's JUnit report."""
    path = os.path.join(logs, name + ".xml")
    if not os.path.exists(path):
        return None
    passed = failed = skipped = 0
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        elif case.find("failure") is not None or status == "fail":
            failed += 1
        else:
            passed += 1
    return passed, failed, skipped


rows, bad = [], False
for preset in presets:
    names = ["test-" + preset] + (["test-%s-quiet" % preset]
                                  if preset.startswith("linux") and not quick else [])
    total_counts, ok, seconds = [0, 0, 0], True, 0.0
    for phase in ["build-" + preset] + names:
        r = result(phase)
        if r is None:
            ok = False
            continue
        ok = ok and r[0] == 0
        seconds += r[1]
    for name in names:
        c = counts(name)
        if c is None:
            ok = False
            continue
        total_counts = [a + b for a, b in zip(total_counts, c)]
    build = result("build-" + preset)
    rows.append((preset, *total_counts, build[1] if build else float("nan"),
                 seconds - (build[1] if build else 0), ok))
    bad = bad or not ok or total_counts[1] > 0

if not quick:
    fuzz, build = result("fuzz"), result("build-fuzz")
    passed = failed = 0
    try:
        with open(os.path.join(logs, "fuzz.log")) as f:
            for line in f:
                if re.match(r"=== fuzz: \S+: .*no finding", line):
                    passed += 1
                elif re.match(r"=== fuzz: \S+: (FINDING|no verdict)", line):
                    failed += 1
    except OSError:
        pass
    ok = fuzz is not None and build is not None and fuzz[0] == 0 and build[0] == 0
    rows.append(("fuzz", passed, failed, 0, build[1] if build else float("nan"),
                 fuzz[1] if fuzz else float("nan"), ok))
    bad = bad or not ok or failed > 0

print()
print("%-12s %7s %7s %8s %9s %9s  %s" % ("preset", "passed", "failed", "skipped", "build s",
                                         "tests s", "verdict"))
for preset, passed, failed, skipped, build_s, test_s, ok in rows:
    print("%-12s %7d %7d %8d %9.1f %9.1f  %s" % (preset, passed, failed, skipped, build_s, test_s,
                                                 "ok" if ok and failed == 0 else "FAILED"))
print("The phases overlap: the whole run took %d min %02d s. Logs: build/logs/." % divmod(total, 60))
print("test-all: %d passed, %d failed, %d skipped" % tuple(sum(row[i] for row in rows)
                                                         for i in (1, 2, 3)))
sys.exit(1 if bad else 0)
EOF
verdict=$?
for failures in "$logs"/*.failures; do
  [ -e "$failures" ] || continue
  echo
  echo "=== what $(basename "$failures" .failures) said of its failures"
  cat "$failures"
done
exit $verdict
}
