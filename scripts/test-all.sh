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
# targets): tests passed, failed, skipped, and the time the phase took; then
# a table of the phases and one of the stages, with the processor time that
# the machine spent in each and its share of the cores (the stages follow
# each other: the install stage apart, their times add up to the test
# command's after the installs). The exit code is 1 when anything failed.
#
# The order is for a machine of two cores, which the work keeps busy. Once the
# linux preset is built, the checks of the driver's waits by the wall clock
# (label wall_clock) run one at a time with nothing beside them. Then the
# other builds run one after the other in the idle class (SCHED_IDLE: a
# processor only when nothing else wants it), beside the suites whose
# simulated meter keeps a pace in real time (label paced), the classroom's
# benches and brokers (label broker) and the live page's server against its
# bounds in real time (label timed), which wake at once whatever the builds
# do. Then the other suites of each preset start as soon
# as its build is there, beside the builds and beside each other: they wait
# on time-outs and quiet lines rather than compute, and read their bounds
# from the driver's own trace, which load does not move. Last, the Windows
# wall-clock checks alone, one at a time; then the paced and timed suites of the
# sanitizer build and of the Windows programs, with the fuzz targets beside
# them in the idle class.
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
rm -f "$logs"/*.result "$logs"/*.xml "$logs"/*.failures "$logs/stages"
started=$(date +%s)

# The processor time that the whole machine has spent so far, in clock ticks
# (/proc/stat: user, nice, system, irq, softirq and steal; not idle or iowait).
busy_ticks() {
  local user nice system irq softirq steal
  read -r _ user nice system _ _ irq softirq steal _ </proc/stat
  echo $((user + nice + system + irq + softirq + steal))
}

# stage NAME: from here on the run is in stage NAME (until the next one, or
# `stage end`); the table gives each stage's time and the processor time the
# machine spent in it.
stage() {
  echo "$1 $(date +%s%N) $(busy_ticks)" >>"$logs/stages"
}

# phase NAME COMMAND...: runs the command with its output in build/logs/NAME.log
# and leaves "<exit code> <seconds> <start, s into the run> <processor ticks of
# the machine meanwhile>" in build/logs/NAME.result.
phase() {
  local name=$1
  shift
  local begin busy tenths rc
  begin=$(date +%s%N)
  busy=$(busy_ticks)
  "$@" >"$logs/$name.log" 2>&1
  rc=$?
  tenths=$((($(date +%s%N) - begin) / 100000000))
  printf '%d %d.%d %d %d\n' "$rc" $((tenths / 10)) $((tenths % 10)) $((begin / 1000000000 - started)) \
    $(($(busy_ticks) - busy)) >"$logs/$name.result"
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

# A build in the idle class (SCHED_IDLE): it gets a processor only when no
# other process wants it, and gives it up the moment a test's process wakes,
# so it cannot take time from the suites that must have the machine to
# themselves; it fills what they leave idle.
build_idle() {
  chrt --idle 0 cmake --preset "$1" >/dev/null && chrt --idle 0 cmake --build --preset "$1" -j"$jobs"
}

# A build in the idle class until the suites that run alone are over, then
# an ordinary niced one (the idle class would let the other suites, and any
# other load of the machine, hold it back without end).
build_in_turn() {
  if [ -e "$logs/builds-niced" ]; then build "$1"; else build_idle "$1"; fi
}
fuzz_build_in_turn() {
  if [ -e "$logs/builds-niced" ]; then
    nice -n 10 scripts/fuzz-smoke.sh --build-only
  else
    chrt --idle 0 scripts/fuzz-smoke.sh --build-only
  fi
}

# to_niced PID: the process and all its descendants from the idle class to
# the ordinary one, niced as the builds are (what they start from then on
# inherits it).
to_niced() {
  local pids=("$1") pid table
  touch "$logs/builds-niced"
  table=$(ps -e -o pid=,ppid=)
  while ((${#pids[@]})); do
    pid=${pids[0]}
    pids=("${pids[@]:1}")
    chrt --other -p 0 "$pid" 2>/dev/null && renice -n 10 -p "$pid" >/dev/null 2>&1
    # shellcheck disable=SC2207
    pids+=($(awk -v parent="$pid" '$2 == parent { print $1 }' <<<"$table"))
  done
}

# tests PRESET NAME JOBS [CTEST OPTIONS...]: with a JUnit report for the table.
tests() {
  local preset=$1 name=$2 parallel=$3
  shift 3
  ctest --preset "$preset" -j"$parallel" --output-junit "$logs/$name.xml" "$@"
}

# built NAME: waits until the phase NAME (run elsewhere) has ended; true when
# it succeeded.
built() {
  while [ ! -e "$logs/$1.result" ]; do sleep 1; done
  [ "$(cut -d' ' -f1 "$logs/$1.result")" = 0 ]
}

stage "install, format, layers"
echo "=== install, format and layers"
scripts/install-deps.sh || exit 1
scripts/check-format.sh || exit 1
scripts/check-layers.sh >"$logs/layers.log" || {
  grep -E '^[A-Z][A-Z ]*: ' "$logs/layers.log"
  exit 1
}

if ((quick)); then
  stage "build and test linux"
  phase build-linux build linux
  phase test-linux tests linux test-linux "$jobs"
else
  stage "build linux"
  phase build-linux build linux
  # The checks of the driver's waits by the wall clock, one at a time, with
  # nothing beside them: a fault in the clock itself must still show.
  stage "linux alone"
  phase test-linux-clock tests linux test-linux-clock 1 -L wall_clock
  # The other builds, one after the other, from here on: in the idle class
  # while the paced suites and the classroom's run, then niced.
  rm -f "$logs/builds-niced"
  (
    phase build-linux-asan build_in_turn linux-asan
    phase build-win64 build_in_turn win64
    phase build-win32 build_in_turn win32
    phase build-fuzz fuzz_build_in_turn
  ) &
  builds=$!
  # The suites whose meter keeps a pace in real time, the classroom's and
  # the live page's bounds, two at a time, with the builds beside them in
  # the idle class.
  stage "linux paced, builds in the idle class"
  phase test-linux-paced tests linux test-linux-paced 2 -L "paced|broker|timed"
  # The suites that wait on time-outs and quiet lines, and read their bounds
  # from the driver's own trace, which load does not move: beside the builds
  # and beside each other, each as soon as its build is there.
  stage "the other suites beside the builds"
  to_niced $builds
  phase_in_background test-linux tests linux test-linux "$jobs" -LE "wall_clock|paced|broker|timed"
  # (A preset's own filter wins over -LE: this one leaves out the paced suites.)
  built build-linux-asan &&
    phase_in_background test-linux-asan tests linux-asan-beside-builds test-linux-asan "$jobs"
  # The wine prefix stays for the Windows checks that run alone below, which
  # remove it.
  for arch in win64 win32; do
    built build-$arch &&
      phase_in_background test-$arch tests $arch test-$arch 1 -LE "wall_clock|paced" \
        -E "_wine_prefix_cleanup\$" -FC wine_$arch
  done
  wait $builds
  for name in test-linux test-linux-asan test-win64 test-win32; do
    [ -n "${background[$name]:-}" ] && await $name
  done
  # Alone again: the Windows wall-clock checks one at a time, with nothing
  # beside them; then the paced suites of the sanitizer build and of the
  # Windows programs, with the fuzz targets beside them in the idle class
  # (their bounds are in seconds of their own, and they take what the
  # suites leave).
  stage "windows wall clock alone"
  for arch in win64 win32; do
    phase test-$arch-clock tests $arch test-$arch-clock 1 -L wall_clock -FS wine_$arch -FC wine_$arch
  done
  stage "sanitizer and windows paced, fuzz in the idle class"
  fuzz_seconds=${KESTROVA_FUZZ_SECONDS:-20}
  phase_in_background fuzz chrt --idle 0 scripts/fuzz-smoke.sh "$fuzz_seconds"
  phase_in_background test-linux-asan-paced tests linux-asan test-linux-asan-paced 2 -L "paced|timed"
  for arch in win64 win32; do
    phase test-$arch-paced tests $arch test-$arch-paced 1 -L paced -FS wine_$arch
  done
  await test-linux-asan-paced
  await fuzz
fi
stage end

# The tables: per preset, the tests of its phases and the time of its build
# and test phases; then per stage, the time, the processor time that the
# machine spent (all processes, not only ours), the share of the processors
# that was busy, and the floor: the least time in which this machine's
# processors could have done that work.
/usr/bin/python3 - "$logs" "$quick" "$(($(date +%s) - started))" "$(nproc)" \
  "$(getconf CLK_TCK)" <<'EOF'
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

logs, quick, total = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
cores, ticks_per_s = int(sys.argv[4]), int(sys.argv[5])
presets = ["linux"] if quick else ["linux", "linux-asan", "win64", "win32"]
# The test phases of each preset.
test_phases = {
    "linux": ["test-linux"] + ([] if quick else ["test-linux-clock", "test-linux-paced"]),
    "linux-asan": ["test-linux-asan", "test-linux-asan-paced"],
    "win64": ["test-win64", "test-win64-clock", "test-win64-paced"],
    "win32": ["test-win32", "test-win32-clock", "test-win32-paced"],
}


def result(name):
    """(exit code, seconds, start, machine's processor seconds) of a phase,
    or None where it did not run."""
    try:
        with open(os.path.join(logs, name + ".result")) as f:
            rc, seconds, start, ticks = f.read().split()
        return int(rc), float(seconds), int(start), int(ticks) / ticks_per_s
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
    names = test_phases[preset]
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

# The phases, in the order they started; several run at once, and the
# processor time is the whole machine's while each ran.
phases = []
for entry in os.listdir(logs):
    if entry.endswith(".result"):
        r = result(entry[:-len(".result")])
        if r is not None:
            phases.append((r[2], entry[:-len(".result")], r))
print()
print("%-24s %8s %8s %9s %6s" % ("phase", "start s", "wall s", "CPU s", "use"))
for start, name, (rc, seconds, _, cpu) in sorted(phases):
    print("%-24s %8d %8.1f %9.1f %5.0f%%" % (name, start, seconds, cpu,
                                             100 * cpu / (cores * seconds) if seconds else 0))

# The stages follow each other: their times add up to the whole run's.
marks = []
with open(os.path.join(logs, "stages")) as f:
    for line in f:
        name, ns, ticks = line.rstrip("\n").rsplit(" ", 2)
        marks.append((name, int(ns) / 1e9, int(ticks) / ticks_per_s))
print()
print("%-38s %8s %8s %6s %8s" % ("stage", "wall s", "CPU s", "use", "floor s"))


def stage_row(name, wall, cpu):
    print("%-38s %8.1f %8.1f %5.0f%% %8.1f" % (name, wall, cpu, 100 * cpu / (cores * wall)
                                               if wall else 0, cpu / cores))


for (name, t0, c0), (_, t1, c1) in zip(marks, marks[1:]):
    stage_row(name, t1 - t0, c1 - c0)
if len(marks) > 2:
    stage_row("after the installs", marks[-1][1] - marks[1][1], marks[-1][2] - marks[1][2])
stage_row("the whole run", marks[-1][1] - marks[0][1], marks[-1][2] - marks[0][2])
print("(CPU s: the processor time of the whole machine, %d cores; use: CPU s / (%d x wall s);"
      % (cores, cores))
print(" floor: CPU s / %d, the least time in which the cores could have done that work)" % cores)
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
