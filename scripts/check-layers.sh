#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that includes run only downward: every quoted include of the
# product's folders names its own folder or one on a lower floor. The build
# enforces the same rule (cmake/layers.cmake); this needs no build, prints
# the folder-to-folder includes it found, and fails on one that runs up.
set -euo pipefail
cd "$(dirname "$0")/.."

# The floors, from the ground up; folders on one line share a floor and may
# not include each other.
floors=(
  "base trace"
  "platform"
  "numbers ucommw32"
  "driver"
  "frontend"
  "programs finder"
)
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
if [[ -e $upward ]]; then
  exit 1
fi
