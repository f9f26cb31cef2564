#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need, from Debian's packages, when missing.
# With --linux, only what building and running the Linux programs needs.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

packages=(cmake g++ make python3 googletest libgtest-dev libbenchmark-dev locales strace)
if [ "${1:-}" != "--linux" ]; then
  # util-linux: setarch and unshare, through which the tests start wine.
  packages+=(mingw-w64 wine wine64 clang clang-format libclang-rt-14-dev hyperfine groff-base
             man-db dpkg-dev lintian util-linux mount)
  # The Python package's tests (pytest), its plots (matplotlib), its offline pip install.
  packages+=(python3-pytest python3-matplotlib python3-pip)
  # The titration analysis (numpy, scipy), the package's type check (mypy), and
  # the live page's tests in a real browser (Chromium driven by Selenium), whose
  # chart library is Debian's own.
  packages+=(python3-numpy python3-scipy mypy chromium chromium-driver python3-selenium
             libjs-chart.js)
  # The terminal programs whose hold on a port the driver must respect
  # (minicom, cu, picocom), and the classroom's message broker with its
  # Python client.
  packages+=(minicom cu picocom mosquitto mosquitto-clients python3-paho-mqtt)
  # The pages' scripts are checked with Node.js: node --check, node --test, and
  # eslint from the npm registry, fetched below by npm. Debian's npm brings
  # Debian's nodejs; a machine whose Node.js has its own npm keeps both.
  if ! command -v npm >/dev/null; then
    packages+=(npm)
  fi
  # 32-bit Windows programs run under the 32-bit wine loader.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    need+=(wine32:i386)
  elif ! have wine32:i386; then
    need+=(wine32:i386)
  fi
fi
for p in "${packages[@]}"; do have "$p" || need+=("$p"); done

if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

# Where the kernel runs no i386 code, the 32-bit wine loader runs under
# qemu-i386 (scripts/run-i386.sh). It must be qemu-user 10 or later: 7.2, the
# release of Debian 12, needs over a minute of processor time to start wine.
# Debian 12 has it in its backports suite, added here from the mirror that the
# machine's own sources name for the main suite.
qemu_wanted=1:10
qemu_new_enough() {
  dpkg --compare-versions "$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null)" ge "$qemu_wanted"
}

# "URI SIGNED-BY" of the first source of the distribution's suite $1 (a
# codename), from the sources in deb822 format, then the one-line ones.
main_suite_source() {
  local suite=$1 file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      function word(line, w) { return (" " line " ") ~ ("[ \t]" w "[ \t]") }
      function stanza_end() {
        if (deb && in_suite && enabled && uri != "") { print uri, keys; found = 1; exit }
        deb = in_suite = 0; enabled = 1; uri = keys = ""
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { stanza_end(); next }
      /^Types:/ { deb = word(substr($0, 7), "deb") }
      /^Suites:/ { in_suite = word(substr($0, 8), suite) }
      /^URIs:/ { uri = $2 }
      /^Signed-By:/ { keys = $2 }
      /^Enabled:[ \t]*no/ { enabled = 0 }
      END { if (!found) stanza_end() }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2; keys = ""
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /signed-by=/) { keys = $i; sub(/.*signed-by=/, "", keys); sub(/\]$/, "", keys) }
            if ($i ~ /\]$/) break
          }
          i++
        }
        if ($(i + 1) == suite) { print $i, keys; exit }
      }' "$file"
  done
}

install_recent_qemu() {
  local codename backports uri keys
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  if dpkg --compare-versions "$(apt-cache policy qemu-user | awk '/Candidate:/ { print $2 }')" \
       ge "$qemu_wanted"; then
    apt-get install -y -q --no-install-recommends qemu-user
    return
  fi
  [ -n "$codename" ] || { echo "install-deps: no release codename in /etc/os-release" >&2; exit 1; }
  backports=$codename-backports
  if [ -z "$(main_suite_source "$backports")" ]; then
    read -r uri keys < <(main_suite_source "$codename" | head -n 1) || true
    if [ -z "${uri:-}" ]; then
      echo "install-deps: no source of the $codename suite in /etc/apt to take $backports from" >&2
      exit 1
    fi
    echo "adding the $backports suite of $uri"
    {
      echo "Types: deb"
      echo "URIs: $uri"
      echo "Suites: $backports"
      echo "Components: main"
      if [ -n "${keys:-}" ]; then echo "Signed-By: $keys"; fi
    } >/etc/apt/sources.list.d/kestrova-backports.sources
    apt-get update -q
  fi
  apt-get install -y -q --no-install-recommends -t "$backports" qemu-user
}

if [ "${1:-}" != "--linux" ] && ! "$(dirname "$0")/run-i386.sh" --native && ! qemu_new_enough; then
  echo "this kernel runs no i386 code: installing qemu-user $qemu_wanted or later"
  install_recent_qemu
fi

# A French locale, for the decimal comma.
if ! locale -a 2>/dev/null | grep -qi '^fr_FR\.utf-\?8$'; then
  sed -i 's/^# *\(fr_FR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^fr_FR.UTF-8 UTF-8' /etc/locale.gen || echo 'fr_FR.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi

# eslint for the pages' scripts, as package-lock.json pins it, into
# node_modules/ of the source tree (which git ignores): by npm ci, which
# empties node_modules/ and installs it all again, only when it does not hold
# what the lock file pins (scripts/node-modules-current.py).
if [ "${1:-}" != "--linux" ]; then
  (cd "$(dirname "$0")/.." && { scripts/node-modules-current.py . ||
    npm ci --no-audit --no-fund --loglevel=error; })
fi
