#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, checks the formatting, builds every preset and
# runs every test: the Linux programs, the same under AddressSanitizer and UndefinedBehaviorSanitizer,
# the Windows programs under wine, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
echo "=== format"
scripts/check-format.sh
jobs=$(nproc)
presets=(linux linux-asan win32 win64)

for preset in "${presets[@]}"; do
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
done

status=0
for preset in "${presets[@]}"; do
  echo "=== test: $preset"
  ctest --preset "$preset" -j"$jobs" || status=1
done

echo "=== fuzz: short runs"
scripts/fuzz-smoke.sh 20 || status=1

exit $status
