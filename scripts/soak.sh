#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Consecutive readings against the meter simulator: every run must print
# exactly the expected line with exit code 0, the simulator must receive
# exactly one query per reading, and no descriptor may leak (neither in the
# simulator, whose count must stay the same, nor in the driver, whose openings
# are traced once with strace when it is installed).
#
#   scripts/soak.sh [COUNT]          COUNT readings, 300 by default
#
# Exit code 0 when every check passed, 77 when all that ran passed but strace
# is missing, 1 on a fault, 2 when the programs are not built.
#
# The programs are taken from KESTROVA_BIN_DIR, else build/linux/bin.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-300}
bin_dir=${KESTROVA_BIN_DIR:-build/linux/bin}
program="$bin_dir/kestrova_lph330t_1"
simulator="$bin_dir/kestrova_meter_sim"
for p in "$program" "$simulator"; do
  [ -x "$p" ] || { echo "soak: not built: $p" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-soak.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A negative potential and a pH whose real text has 18 digits: both the sign
# rule and the exact real text are exercised on every cycle.
"$simulator" --ph 9.18 --mv -45 --link "$work/tty" --log "$work/sent.log" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sim.out" ] && [ -L "$work/tty" ] && break
  sleep 0.05
done
[ -L "$work/tty" ] || { echo "soak: the simulator did not start" >&2; exit 2; }

requests=("ea 0" "ea 1" "ead 0" "ead 1")
answers=("918" "-45" "9.17999999999999972" "-45")
for k in "${!answers[@]}"; do printf '%s\r\n' "${answers[$k]}" >"$work/expected.$k"; done

open_fds() { ls "/proc/$sim_pid/fd" | wc -l; }
fds_before=$(open_fds)

export KESTROVA_COM1="$work/tty" LC_ALL=C
unset LANG LC_NUMERIC
wrong=0
start=$(date +%s.%N)
for ((i = 0; i < count; i++)); do
  k=$((i % 4))
  rc=0
  # shellcheck disable=SC2086  # the request is two words
  "$program" ${requests[$k]} >"$work/out" 2>"$work/err" || rc=$?
  if [ "$rc" -ne 0 ] || [ -s "$work/err" ] || ! cmp -s "$work/out" "$work/expected.$k"; then
    wrong=$((wrong + 1))
    if [ "$wrong" -le 5 ]; then
      echo "soak: reading $((i + 1)) (${requests[$k]}): exit $rc, printed" \
           "$(od -An -c "$work/out" | tr -s ' ')" >&2
      head -c 2000 "$work/err" >&2
    fi
  fi
done
end=$(date +%s.%N)
fds_after=$(open_fds)

# One query per reading and nothing else.
for ((i = 0; i < count; i++)); do printf '?RD\r'; done >"$work/expected.log"
queries_ok=yes
cmp -s "$work/sent.log" "$work/expected.log" || queries_ok=no

# The driver closes every descriptor it opened before it ends.
trace=skipped
if command -v strace >/dev/null; then
  strace -f -qq -e trace=open,openat,close -o "$work/trace" "$program" ea 1 >/dev/null 2>&1 || true
  # Descriptors (3 and up) opened and never closed.
  leaked=$(awk '
    /open(at)?\(/ && / = [0-9]+$/ { fd = $NF; if (fd > 2) open[fd] = $0 }
    /close\(/ && / = 0$/ { sub(/.*close\(/, ""); sub(/\).*/, ""); delete open[$0] }
    END { for (fd in open) print open[fd] }' "$work/trace")
  if [ -z "$leaked" ]; then trace=clean; else trace=leaked; echo "$leaked" >&2; fi
fi

seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
echo "soak: $count readings in ${seconds} s, wrong: $wrong; queries as sent: $queries_ok;" \
     "simulator descriptors: $fds_before before, $fds_after after; driver descriptors: $trace"
[ "$wrong" -eq 0 ] && [ "$queries_ok" = yes ] && [ "$fds_before" -eq "$fds_after" ] &&
  [ "$trace" != leaked ] || exit 1
# Without strace one of the checks did not run: the soak reports itself
# skipped (exit code 77, SKIP_RETURN_CODE in CTest) rather than passed.
if [ "$trace" = skipped ]; then
  echo "soak: skipped: strace is not installed, the driver's descriptors were not checked"
  exit 77
fi
