#!/usr/bin/env bash
# Builds the programs and prints the benchmark figures: the number code's
# micro-benchmarks, then whole-process figures on Linux and under wine.
# Usage: scripts/bench.sh [runs] [silent-meter runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
timeout_runs=${2:-200}

cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)" >/dev/null
win_args=()
if command -v x86_64-w64-mingw32-g++ >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j"$(nproc)" >/dev/null
  win_args=(--win-bin build/win64/bin)
fi

if [ -x build/linux/bin/kestrova_bench_numbers ]; then
  echo "== number code"
  build/linux/bin/kestrova_bench_numbers --benchmark_min_time=0.2
fi
echo "== whole runs"
python3 bench/process_bench.py --bin build/linux/bin "${win_args[@]}" \
  --runs "$runs" --timeout-runs "$timeout_runs"
