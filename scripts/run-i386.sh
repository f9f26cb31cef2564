#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in which 32-bit x86 Linux programs (wine's 32-bit loader, the
# 32-bit wine processes it starts) can start.
#
#   scripts/run-i386.sh COMMAND [ARG...]   runs COMMAND that way
#   scripts/run-i386.sh --how              prints how i386 programs start here
#                                          ("native" or "qemu-user ..."), or
#                                          why they cannot (exit code 1)
#   scripts/run-i386.sh --native           exit code 0 when the kernel runs
#                                          i386 programs itself, else 1
#
# Where the kernel runs i386 code itself, COMMAND runs as it is. Where it
# refuses it (a kernel built or booted without IA32 emulation), COMMAND runs in
# a user and mount namespace of its own, in which the kernel hands every i386
# ELF program to qemu-i386 (user-mode emulation, package qemu-user): the
# namespace gets a private binfmt_misc instance (Linux 6.7 and later) with one
# entry, so nothing changes for the rest of the machine. The entry's F flag
# opens the emulator once, at registration, so that programs started later
# from any directory or mount find it.
#
# The root user of the namespace is the caller's own user id. Every wine
# process of one prefix (its server, the prefix's creation, every program run)
# must be started through this script, so that all of them see the same user
# id: wine looks for the prefix's server under it (/tmp/.wine-UID, or with
# Debian's wine /run/user/UID where that exists) and requires the prefix to
# belong to it.
set -euo pipefail

QEMU=${KESTROVA_QEMU_I386:-/usr/bin/qemu-i386}
BINFMT=/proc/sys/fs/binfmt_misc

# The smallest i386 program: an ELF header, one loadable segment, and
# "xor ebx,ebx; mov eax,1; int 0x80" (exit with status 0).
probe_bytes='\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'\
'\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000'\
'\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000\000\000\000\000'\
'\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010'\
'\135\000\000\000\135\000\000\000\005\000\000\000\000\020\000\000'\
'\061\333\270\001\000\000\000\315\200'

# Whether an i386 program starts here and exits with 0.
i386_starts() {
  local probe status
  probe=$(mktemp "${TMPDIR:-/tmp}/kestrova-i386-probe.XXXXXX")
  printf "$probe_bytes" >"$probe"
  chmod 700 "$probe"
  status=0
  "$probe" 2>/dev/null || status=$?
  rm -f "$probe"
  return $status
}

# The i386 entry: the ELF identification of a 32-bit little-endian executable
# or shared object for machine 3 (Intel 80386), as binfmt_misc's magic and mask.
register_i386() {
  mount -t binfmt_misc binfmt_misc "$BINFMT"
  printf '%s' ':kestrova-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$QEMU"':F' \
    >"$BINFMT/register"
}

# Why the emulation cannot be set up here, or nothing.
emulation_missing() {
  if [ ! -x "$QEMU" ]; then
    echo "$QEMU is not installed (package qemu-user, which scripts/install-deps.sh installs)"
  elif ! command -v unshare >/dev/null; then
    echo "unshare is not installed (package util-linux)"
  fi
}

# Inside the namespace: register the emulator, then run the command.
if [ "${1:-}" = "--inside" ]; then
  shift
  if ! register_i386 2>/dev/null; then
    echo "run-i386.sh: this kernel ($(uname -r)) gives a user namespace no binfmt_misc" \
         "of its own (Linux 6.7 or later does), so qemu-i386 cannot be registered" >&2
    exit 125
  fi
  exec "$@"
fi

how() {
  if i386_starts; then
    echo "native"
    return 0
  fi
  local why
  why=$(emulation_missing)
  if [ -n "$why" ]; then
    echo "this kernel does not run i386 programs, and $why"
    return 1
  fi
  if ! unshare --user --map-root-user --mount -- "$0" --inside "$0" --probe 2>/dev/null; then
    echo "this kernel does not run i386 programs, and does not let a user namespace" \
         "register qemu-i386 for them (binfmt_misc in user namespaces needs Linux 6.7 or later)"
    return 1
  fi
  echo "qemu-user emulation ($("$QEMU" --version | head -n 1))"
}

case "${1:-}" in
  --how) how; exit ;;
  --probe) i386_starts && exit 0 || exit 1 ;;
  --native) i386_starts && exit 0 || exit 1 ;;
esac
if [ $# -eq 0 ]; then
  echo "usage: run-i386.sh COMMAND [ARG...] | --how" >&2
  exit 2
fi
if i386_starts; then
  exec "$@"
fi
why=$(emulation_missing)
if [ -n "$why" ]; then
  echo "run-i386.sh: this kernel does not run i386 programs, and $why" >&2
  exit 125
fi
exec unshare --user --map-root-user --mount -- "$0" --inside "$@"
