#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The test command's marks and its closing table.

  scripts/test-report.py mark LOGS STAGE
      from here on the run is in STAGE (until the next mark; the last mark
      is "end"): appends the time, the processor time spent so far and the
      number of cores counted to LOGS/stages.
  scripts/test-report.py table LOGS PRESET...
      per workflow preset, the tests passed, failed and skipped, read from
      the JUnit files that its test steps write (CMakePresets.json: each
      test preset's outputJUnitFile in its binary directory), and the exit code of its
      workflow (LOGS/<preset>.rc); then per stage, the wall time and the
      processor-seconds; then what each failed test printed. Exits 1 when a
      preset failed or wrote no JUnit file.

The processor time is that of the cores this process may run on (all of them
when it is not pinned, `taskset -c 0,1` for two): the ticks of /proc/stat
that they spent neither idle nor waiting, by every process, our own
orphans included (a wine server, a browser) that no rusage would count.
On a machine shared with other work, pin the run to cores of its own.
"""

import json
import os
import sys
import time
import xml.etree.ElementTree as ElementTree

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def busy_ticks():
    """Ticks spent busy so far by the cores this process may use."""
    cores = os.sched_getaffinity(0)
    busy = 0
    with open("/proc/stat") as stat:
        for line in stat:
            fields = line.split()
            if not fields[0].startswith("cpu") or fields[0] == "cpu":
                continue
            if int(fields[0][3:]) not in cores:
                continue
            # user nice system idle iowait irq softirq steal: not idle, not iowait.
            user, nice, system, _, _, irq, softirq, steal = map(int, fields[1:9])
            busy += user + nice + system + irq + softirq + steal
    return busy


def mark(logs, stage):
    with open(os.path.join(logs, "stages"), "a") as marks:
        marks.write("%s\t%d\t%d\t%d\n" % (stage, time.time_ns(), busy_ticks(),
                                            len(os.sched_getaffinity(0))))


def counts(path):
    """(passed, failed, skipped, seconds) of a JUnit file that CTest wrote."""
    root = ElementTree.parse(path).getroot()
    passed = failed = skipped = 0
    for case in root.iter("testcase"):
        status = case.get("status")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        elif case.find("failure") is not None or status == "fail":
            failed += 1
        else:
            passed += 1
    suite = root if root.tag == "testsuite" else root.find("testsuite")
    seconds = float(suite.get("time", "nan")) if suite is not None else float("nan")
    return passed, failed, skipped, seconds


def junit_files(preset):
    """The JUnit files of the workflow preset's test steps, from CMakePresets.json."""
    with open("CMakePresets.json") as f:
        presets = json.load(f)

    def field(kind, name, *path):
        entry = next(p for p in presets[kind] if p["name"] == name)
        value = entry
        for key in path:
            value = value.get(key) if isinstance(value, dict) else None
        if value is None:
            parents = entry.get("inherits", [])
            for parent in [parents] if isinstance(parents, str) else parents:
                value = field(kind, parent, *path)
                if value is not None:
                    break
        return value

    workflow = next(p for p in presets["workflowPresets"] if p["name"] == preset)
    files = []
    for step in workflow["steps"]:
        if step["type"] == "test":
            binary = field("configurePresets", field("testPresets", step["name"], "configurePreset"),
                           "binaryDir").replace("${sourceDir}", os.getcwd())
            files.append(os.path.join(binary, field("testPresets", step["name"], "output",
                                                    "outputJUnitFile")))
    return files


def failures(path):
    """(name, the last lines of its output) of each failed test of a JUnit file."""
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("failure") is not None or case.get("status") == "fail":
            out = case.findtext("system-out") or ""
            yield case.get("name"), "\n".join(out.splitlines()[-150:])


def workflow_code(logs, preset):
    try:
        with open(os.path.join(logs, preset + ".rc")) as rc:
            return int(rc.read())
    except (OSError, ValueError):
        return None


def table(logs, presets):
    bad = False
    totals = [0, 0, 0]
    print()
    print("%-12s %7s %7s %8s %9s  %s" % ("preset", "passed", "failed", "skipped", "tests s",
                                        "verdict"))
    for preset in presets:
        rc = workflow_code(logs, preset)
        found = [junit for junit in junit_files(preset) if os.path.exists(junit)]
        passed = failed = skipped = 0
        seconds = 0.0 if found else float("nan")
        for junit in found:
            p, f, k, t = counts(junit)
            passed, failed, skipped, seconds = passed + p, failed + f, skipped + k, seconds + t
        complete = len(found) == len(junit_files(preset))
        ok = rc == 0 and failed == 0 and complete
        if not ok:
            verdict = "FAILED" if rc is not None else "not run"
            if not complete:
                verdict += " (not every step ran: see %s/%s.log)" % (os.path.relpath(logs), preset)
        else:
            verdict = "ok"
        bad = bad or not ok
        totals = [a + b for a, b in zip(totals, (passed, failed, skipped))]
        print("%-12s %7d %7d %8d %9.1f  %s" % (preset, passed, failed, skipped, seconds,
                                              verdict))

    marks = []
    with open(os.path.join(logs, "stages")) as lines:
        for line in lines:
            name, ns, ticks, cores = line.rstrip("\n").split("\t")
            marks.append((name, int(ns) / 1e9, int(ticks) / TICKS_PER_SECOND))
    cores = int(cores)  # those of the run's marks
    print()
    print("%-40s %8s %8s %6s" % ("stage", "wall s", "CPU s", "use"))

    def row(name, wall, cpu):
        use = "%5.0f%%" % (100 * cpu / (cores * wall)) if wall >= 1 else "%6s" % "-"
        print("%-40s %8.1f %8.1f %s" % (name, wall, cpu, use))

    for (name, t0, c0), (_, t1, c1) in zip(marks, marks[1:]):
        row(name, t1 - t0, c1 - c0)
    if len(marks) > 2:
        after = marks[-1][1] - marks[1][1]
        row("after the installs", after, marks[-1][2] - marks[1][2])
    row("the whole run", marks[-1][1] - marks[0][1], marks[-1][2] - marks[0][2])
    print("(CPU s: the busy time of the %d cores that the run may use, all processes on them;"
          % cores)
    print(" use: CPU s / (%d x wall s))" % cores)
    if len(marks) > 2:
        print("After the installs: %d min %02d s. Logs: %s/."
              % (*divmod(round(after), 60), os.path.relpath(logs)))
    print("test-all: %d passed, %d failed, %d skipped" % tuple(totals))

    # What a CI run shows is this output alone: the failures again, in full.
    for preset in presets:
        found = [junit for junit in junit_files(preset) if os.path.exists(junit)]
        for junit in found:
            for name, out in failures(junit):
                print("\n=== %s: %s failed; it printed:\n%s" % (preset, name, out))
        if len(found) < len(junit_files(preset)) and workflow_code(logs, preset) is not None:
            log = os.path.join(logs, preset + ".log")
            with open(log, errors="replace") as f:
                tail = f.read().splitlines()[-40:]
            print("\n=== %s: not every step ran; the last lines of %s:\n%s"
                  % (preset, log, "\n".join(tail)))
    return 1 if bad else 0


def main(argv):
    if len(argv) == 3 and argv[0] == "mark":
        mark(argv[1], argv[2])
        return 0
    if len(argv) >= 3 and argv[0] == "table":
        return table(argv[1], argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
