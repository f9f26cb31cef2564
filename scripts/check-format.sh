#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every C++ file that git tracks is formatted as .clang-format
# says; names the files that are not. Format them with:
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=${KESTROVA_CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
# Two files at a time (the cores of this project's machines), each named when
# it is not formatted.
unformatted=()
while IFS= read -r file; do
  unformatted+=("$file")
done < <(git ls-files -z '*.cpp' '*.h' |
         xargs -0 -r -n 8 -P "${KESTROVA_FORMAT_JOBS:-2}" sh -c '
           for file; do "$0" --dry-run -Werror "$file" >/dev/null 2>&1 || echo "$file"; done
         ' "$formatter" | sort)
if ((${#unformatted[@]})); then
  echo "check-format: not formatted as .clang-format says:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: every C++ file is formatted"
