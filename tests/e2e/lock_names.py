# SPDX-License-Identifier: MIT
"""The names under which the terminal programs lock a port, as each of them
forms it (checked against the real programs in test_port_ownership.py):
cu takes the last part of the path it was given; minicom the path below /dev
with every "/" turned into "_", or the last part of a path outside /dev; the
FHS the last part of the device's own path."""

import os


def cu_name(path):
    return "LCK.." + os.path.basename(path)


def minicom_name(path):
    if path.startswith("/dev/"):
        return "LCK.." + path[len("/dev/"):].replace("/", "_")
    return "LCK.." + os.path.basename(path)


def fhs_name(path):
    return "LCK.." + os.path.basename(os.path.realpath(path))


def driver_names(path):
    """The lock files that a run places for the port named by `path`: every
    one of these, for the path as given and for the device it leads to."""
    real = os.path.realpath(path)
    names = [fhs_name(path), cu_name(path), minicom_name(path), minicom_name(real)]
    return sorted(set(names))
