#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when missing.
# With --linux, only what building and running the Linux programs needs.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

packages=(cmake g++ make python3 googletest libgtest-dev libbenchmark-dev locales strace)
if [ "${1:-}" != "--linux" ]; then
  packages+=(mingw-w64 wine wine64 clang clang-format libclang-rt-14-dev hyperfine groff-base
             man-db dpkg-dev lintian)
  # The Python package's tests (pytest), its plots (matplotlib), its offline pip install.
  packages+=(python3-pytest python3-matplotlib python3-pip)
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

# A French locale, for the decimal comma.
if ! locale -a 2>/dev/null | grep -qi '^fr_FR\.utf-\?8$'; then
  sed -i 's/^# *\(fr_FR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^fr_FR.UTF-8 UTF-8' /etc/locale.gen || echo 'fr_FR.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi
