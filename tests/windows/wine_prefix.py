"""The private wine prefix of one test run (a CTest fixture).

  wine_prefix.py setup    makes a new prefix, starts its wine server for the
                          whole run and checks that a program starts in it
  wine_prefix.py cleanup  stops that wine server and everything running in it

The server is started by us, persistent and detached from CTest's output
pipes, so that every later program start takes a fraction of a second and no
wine process outlives the run. Where programs of this architecture cannot
start at all (a kernel without 32-bit support), setup says so and leaves the
modules to skip themselves.
"""

import os
import shutil
import subprocess
import sys
import time

import winetest


def server_command(*args):
    return [winetest.setting("KESTROVA_WINESERVER")] + list(args)


def stop_server():
    """Kills the server of our prefix (and the processes it runs), if any."""
    if not os.path.isdir(winetest.prefix()):
        return
    subprocess.run(server_command("-k"), env=winetest.wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    # -k returns before the server is gone; -w waits for it.
    subprocess.run(server_command("-w"), env=winetest.wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def setup():
    ok, why = winetest.runtime()
    if not ok:
        print("no wine prefix made: %s" % why)
        return 0
    started = time.monotonic()
    stop_server()
    if os.path.lexists(winetest.ready_marker()):
        os.unlink(winetest.ready_marker())
    shutil.rmtree(winetest.prefix(), ignore_errors=True)
    os.makedirs(winetest.prefix())
    log_path = os.path.join(winetest.wine_dir(), "wine.log")
    # -p: the server stays up between programs until cleanup kills it. Its
    # output is dropped: it opens the pseudo-terminals of the simulator, and
    # each one that closes sends it a hang-up on which it dumps all its objects.
    subprocess.run(server_command("-p"), env=winetest.wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
    with open(log_path, "wb") as log:
        boot = subprocess.run([winetest.setting("KESTROVA_WINE_LOADER"), "wineboot.exe", "--init"],
                              env=winetest.wine_env(), cwd=winetest.prefix(),
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=300)
    if boot.returncode != 0:
        print("wineboot --init exited with %d; see %s" % (boot.returncode, log_path))
        return 1
    probe = winetest.run(1, ["titre"])
    if (probe.out, probe.rc) != (b"LPH330T en Com1:\r\n", 0):
        print("first program in the new prefix: %r, exit code %d, stderr %r"
              % (probe.out, probe.rc, probe.err))
        return 1
    # No COM port of the machine stays linked in; each test links its own.
    for digit in winetest.PORT_DIGITS:
        if os.path.lexists(winetest.com_link(digit)):
            os.unlink(winetest.com_link(digit))
    with open(winetest.ready_marker(), "w") as f:
        f.write("ready\n")
    print("wine prefix %s ready in %.1f s" % (winetest.prefix(), time.monotonic() - started))
    return 0


def cleanup():
    stop_server()
    if os.path.lexists(winetest.ready_marker()):
        os.unlink(winetest.ready_marker())
    # The prefix holds some 700 MB of wine's files; the next run makes a new one.
    shutil.rmtree(winetest.prefix(), ignore_errors=True)
    return 0


if __name__ == "__main__":
    actions = {"setup": setup, "cleanup": cleanup}
    if len(sys.argv) != 2 or sys.argv[1] not in actions:
        sys.exit("usage: wine_prefix.py setup|cleanup")
    sys.exit(actions[sys.argv[1]]())
