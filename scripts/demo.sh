#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Linux programs and reads the simulated meter on a pseudo-terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --linux
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)" >/dev/null
bin=build/linux/bin

link=$(mktemp -u /tmp/kestrova-meter.XXXXXX)
"$bin/kestrova_meter_sim" --link "$link" --ph 7.01 --mv -123 >/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done

for request in "ea 0" "ead 0" "ea 1"; do
  # shellcheck disable=SC2086
  line=$(KESTROVA_COM1="$link" "$bin/kestrova_lph330t_1" $request | od -An -c -w64 | tr -s ' ')
  printf 'kestrova_lph330t_1 %-6s ->%s\n' "$request" "$line"
done
