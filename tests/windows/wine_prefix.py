# SPDX-License-Identifier: MIT
"""The private wine prefix of one test run (a CTest fixture).

  wine_prefix.py setup    makes a new prefix per locale the tests use, starts
                          their wine servers for the whole run and checks that
                          a program starts in each
  wine_prefix.py cleanup  stops those servers and everything running in them

The server is started by us, persistent and detached from CTest's output
pipes, so that every later program start takes a fraction of a second and no
wine process outlives the run: a server that wine starts by itself for a
program stops a few seconds after the last program ends, and a program that
connects while it shuts down dies at once ("Connection reset by peer"). The
server, the prefix's creation and every program start the same way
(winetest.wine_command), so that they all meet at this server.

Where programs of this architecture cannot start at all (win32 on a machine
that neither runs nor emulates i386 code), setup fails, or with
KESTROVA_ALLOW_WIN32_SKIP=1 says why and leaves the modules to skip themselves.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import winetest


def server_command(*args):
    return winetest.wine_command([winetest.setting("KESTROVA_WINESERVER")] + list(args))


def server_directory(locale):
    """The directory of the prefix's server sockets, or None. Debian's wine
    makes it with a random name, which it writes into the prefix, under the
    temporary directory (unless /run/user/UID exists: that one is left
    alone); it stays behind when the server ends."""
    try:
        with open(os.path.join(winetest.prefix(locale), "wineserver")) as f:
            name = f.read().strip()
    except OSError:
        return None
    if not re.fullmatch(r"wine-[A-Za-z0-9]{6}", name):
        return None
    return os.path.join(tempfile.gettempdir(), name)


def stop_server(locale):
    """Kills the server of a locale's prefix (and the processes it runs), if
    any, and removes its socket directory."""
    if not os.path.isdir(winetest.prefix(locale)):
        return
    env = winetest.wine_env(locale)
    subprocess.run(server_command("-k"), env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    # -k returns before the server is gone; -w waits for it.
    subprocess.run(server_command("-w"), env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    directory = server_directory(locale)
    if directory and os.path.isdir(directory):
        shutil.rmtree(directory, ignore_errors=True)


def make_prefix(locale):
    """A new prefix whose programs all run under `locale`; 0 when ready."""
    stop_server(locale)
    prefix = winetest.prefix(locale)
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix)
    env = winetest.wine_env(locale)
    log_path = os.path.join(winetest.wine_dir(), "wine-%s.log" % locale)
    # -p: the server stays up between programs until cleanup kills it. Its
    # output is dropped: it opens the pseudo-terminals of the simulator, and
    # each one that closes sends it a hang-up on which it dumps all its objects.
    subprocess.run(server_command("-p"), env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
    with open(log_path, "wb") as log:
        boot = subprocess.run(winetest.wine_command([winetest.setting("KESTROVA_WINE_LOADER"),
                                                     "wineboot.exe", "--init"]),
                              env=env, cwd=prefix, stdin=subprocess.DEVNULL, stdout=log,
                              stderr=log, timeout=600)
    if boot.returncode != 0:
        print("wineboot --init exited with %d; see %s" % (boot.returncode, log_path))
        return 1
    probe = winetest.run(1, ["titre"], locale=locale)
    if (probe.out, probe.rc) != (b"LPH330T en Com1:\r\n", 0):
        print("first program in the new %s prefix: %r, exit code %d, stderr %r"
              % (locale, probe.out, probe.rc, probe.err))
        return 1
    return 0


def setup():
    ok, how = winetest.runtime()
    if not ok:
        if winetest.skip_allowed():
            print("no wine prefix made, the tests will skip: %s" % how)
            return 0
        print(winetest.no_runtime_message(how))
        return 1
    print("%s programs start here: %s" % (winetest.arch(), how))
    started = time.monotonic()
    if os.path.lexists(winetest.ready_marker()):
        os.unlink(winetest.ready_marker())
    for locale in winetest.LOCALES:
        if make_prefix(locale) != 0:
            return 1
    # No COM port of the machine stays linked in; each test links its own.
    for digit in winetest.PORT_DIGITS:
        winetest.unlink_everywhere(digit)
    with open(winetest.ready_marker(), "w") as f:
        f.write("ready\n")
    print("wine prefixes for %s ready in %.1f s"
          % (", ".join(winetest.LOCALES), time.monotonic() - started))
    return 0


def cleanup():
    for locale in winetest.LOCALES:
        stop_server(locale)
        # A prefix holds some 700 MB of wine's files; the next run makes a new one.
        shutil.rmtree(winetest.prefix(locale), ignore_errors=True)
    if os.path.lexists(winetest.ready_marker()):
        os.unlink(winetest.ready_marker())
    return 0


if __name__ == "__main__":
    actions = {"setup": setup, "cleanup": cleanup}
    if len(sys.argv) != 2 or sys.argv[1] not in actions:
        sys.exit("usage: wine_prefix.py setup|cleanup")
    sys.exit(actions[sys.argv[1]]())
