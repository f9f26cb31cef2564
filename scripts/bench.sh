#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the programs and prints the benchmark figures, each with its goal: the
# number code's micro-benchmarks, then whole-process figures on Linux and under
# wine (64-bit): start-up and reading against the least C code that can do the
# same, the pyserial reading, CPU while waiting, the end of a run; and the
# Python package's reading and analysis.
#
# The Linux start-up and reading ratios are taken by bench/pair_runner.c, a
# runner in C: what a runner spends on each start is added to both programs of
# a pair and pulls their ratio towards 1, and the Python runner's cost per
# start is a large part of a 3 ms run. The Python runner keeps the figures
# that are not ratios of start-up (CPU while waiting, CR to exit) and wine.
#
# Usage: scripts/bench.sh [runs] [silent-meter runs]
#   runs              alternating pairs per figure (400; the C runner takes
#                     each of its figures three times, to show the spread)
#   silent-meter runs 1 s readings of a silent meter per program (200; 0: none)
# With KESTROVA_BENCH_WIN32=1 it also measures the 32-bit Windows programs'
# start-up under wine through the i386 emulator (qemu-user, in a user
# namespace of its own; slow, without a goal).
#
# The pyserial figure needs Debian's python3-serial, which the test command
# does not: run as root, this installs it when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-400}
timeout_runs=${2:-200}

if ! /usr/bin/python3 -c 'import serial' 2>/dev/null && [ "$(id -u)" = 0 ]; then
  echo "installing python3-serial for the pyserial figure"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends python3-serial >/dev/null
fi

cmake --preset linux >/dev/null
cmake --build --preset linux -j2 >/dev/null
win_args=()
if command -v x86_64-w64-mingw32-g++ >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j2 >/dev/null
  win_args=(--win-bin build/win64/bin)
fi

if [ -x build/linux/bin/kestrova_bench_numbers ]; then
  echo "== number code"
  build/linux/bin/kestrova_bench_numbers --benchmark_min_time=0.2
fi
if [ -x build/linux/bin/kestrova_bench_uucp_lock ]; then
  echo "== the port's lock file, per opening"
  build/linux/bin/kestrova_bench_uucp_lock --benchmark_min_time=0.2
fi
echo "== a run started at once after one ended by SIGTERM"
python3 bench/term_then_run.py --driver build/linux/bin/kestrova_lph330t_1 --tries "$runs"
echo "== whole runs against the floor (C pair runner)"
build/linux/bin/kestrova_bench_pair_runner --bin build/linux/bin --runs "$runs" --repeats 3 \
  --pyserial bench/pyserial_reader.py
# A reading on a line paced at 9600 baud, against the wire time and the
# least C reader; the busy-machine count (four busy loops, 2,000 readings)
# is run by hand, on a machine with nothing else to do:
#   python3 bench/paced_reading_bench.py --bin build/linux/bin --busy 4
python3 bench/paced_reading_bench.py --bin build/linux/bin --runs "$((runs / 2))"
# The processor time of a wait for a held port, and how soon the port is
# taken after its release. The line-end table (a CR LF meter at 1 to 16 ms a
# byte and a noise byte, 2,000 readings per cell, quiet and beside 8 busy
# loops) and the cascade table after a cancelled reading (600 kills per cell)
# take an hour or more and are run by hand:
#   python3 bench/paced_reading_bench.py --bin build/linux/bin --line-end-table
#   python3 bench/paced_reading_bench.py --bin build/linux/bin --cascade-table
python3 bench/paced_reading_bench.py --bin build/linux/bin --held-wait --runs 10
# The decimal mark's lookup: alone, in a fresh process, and in a whole `ead 0`
# on the paced line (against `ead 0` in the C locale; --against DIR compares
# with the programs of another build instead).
echo "== the decimal mark's lookup by itself"
build/linux/bin/kestrova_bench_decimal_mark --runs "$((runs / 2))"
python3 bench/paced_reading_bench.py --bin build/linux/bin --runs "$((runs / 2))" --decimal-mark
echo "== whole runs: waiting, the end of a run, and wine"
python3 bench/process_bench.py --bin build/linux/bin --no-linux-floor "${win_args[@]}" \
  --runs "$runs" --timeout-runs "$timeout_runs"

echo "== the Python package: a reading through kestrova.Meter, the analysis of a long log"
python3 bench/reading_cost.py "$runs" --bin-dir build/linux/bin
python3 bench/analysis_time.py
# The package's other benchmarks need a browser or a broker, and are run by
# hand: bench/live_page.py and bench/class_page.py (headless Chromium),
# bench/class_scale.py (mosquitto), bench/live_page_cpu.py (the live page's
# server's processor time per row, a few minutes), bench/logger_under_load.py (busy loops
# beside the logger), bench/fault_shares.py (the analysis on faulty curves).

if [ "${KESTROVA_BENCH_WIN32:-0}" = 1 ]; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 -j2 >/dev/null
  echo "== whole runs, 32-bit Windows programs through the emulator"
  # The 32-bit wine loader runs through qemu-i386, registered with binfmt_misc
  # in a user and mount namespace of this command alone.
  register=':i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  register+=':\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  register+=':/usr/bin/qemu-i386:F'
  unshare --user --map-root-user --mount /bin/bash -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
    echo "$0" > /proc/sys/fs/binfmt_misc/register && exec "$@"' "$register" \
    python3 bench/process_bench.py --win32-bin build/win32/bin --runs "$runs"
fi
