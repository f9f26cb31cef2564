# SPDX-License-Identifier: MIT
"""python3 -m kestrova.log: the command kestrova-meter-log, as it is
installed (kestrova.cli); the logger itself is kestrova.cli.log."""

if __name__ == "__main__":
    import sys

    from kestrova.cli._command import main
    sys.exit(main())
