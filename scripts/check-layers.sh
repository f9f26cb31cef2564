#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that includes run only downward: every quoted include of the
# product's folders names its own folder or one on a lower floor. The build
# enforces the same rule (cmake/layers.cmake); this needs no build, prints
# the folder-to-folder includes it found, and fails on one that runs up.
# Then the same of the Python package's imports (check-python-layers.py).
# A line that fails the check starts with a word in capitals and a colon
# (UPWARD:, and the Python check's CIRCLE: and NO FLOOR:), and no other line
# does: the test command prints those lines of the log.
set -euo pipefail
cd "$(dirname "$0")/.."

# The floors are the chapter's (doc/architecture.md, "Floors"), the one
# table of them, which cmake/layers.cmake reads too: a line of its first
# block per floor, from the top down, its folders first ("driver/"); folders
# on one line share a floor and may not include each other. Here from the
# ground up.
floors=()
while IFS= read -r line; do
  folders=""
  for word in $line; do
    [[ $word == */ ]] || break
    folders+="${folders:+ }${word%/}"
  done
  [[ -n $folders ]] && floors=("$folders" "${floors[@]}")
done < <(awk '/^## Floors$/ { on = 1; next } on && /^```/ { if (inside) exit; inside = 1; next }
              inside { print }' doc/architecture.md)
if ((${#floors[@]} == 0)); then
  echo "check-layers: no floors in doc/architecture.md (its section Floors)" >&2
  exit 2
fi
upward=$(mktemp -u)
trap 'rm -f "$upward"' EXIT
declare -A floor_of
for i in "${!floors[@]}"; do
  for folder in ${floors[$i]}; do floor_of[$folder]=$((i + 1)); done
done

for folder in "${!floor_of[@]}"; do
  while IFS=: read -r file included; do
    target=${included%%/*}
    [[ -n ${floor_of[$target]:-} && $target != "$folder" ]] || continue
    if ((floor_of[$target] < floor_of[$folder])); then
      echo "$folder (floor ${floor_of[$folder]}) -> $target (floor ${floor_of[$target]})"
    else
      echo "UPWARD: $file includes $included (floor ${floor_of[$target]} from ${floor_of[$folder]})"
      touch "$upward"
    fi
  done < <(grep -rEo '^#include "[^"]+"' --include='*.h' --include='*.cpp' "$folder" |
    sed -E 's/:#include "(.*)"$/:\1/')
done | sort -u
scripts/check-python-layers.py . || touch "$upward"
if [[ -e $upward ]]; then
  exit 1
fi
