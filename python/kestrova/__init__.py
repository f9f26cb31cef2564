# SPDX-License-Identifier: MIT
"""Read the LPH330T pH/mV meter from Python, through its driver programs.

    >>> import kestrova
    >>> meter = kestrova.Meter(port=1)
    >>> meter.ph(), meter.millivolts()
    (7.01, -123.0)

Each request is one run of the driver program kestrova_lph330t_<port> (with
.exe on Windows); None stands for a reading that the meter did not give. The
logger kestrova-meter-log (python3 -m kestrova.log) records readings to CSV
and plots them. The module kestrova.analysis.titration, which needs numpy and scipy
and is imported only on its own, finds a titration's equivalence points,
pKa values and concentration.
"""

# True for type checkers only; typing itself is not loaded, for the time it takes.
TYPE_CHECKING = False

# The version of the whole project: CMake, the package's metadata and the
# Debian changelog read it from this line.
__version__ = "1.0.0"

# The package's interface is the meter module's (a test checks that the two
# lists agree).
__all__ = ["DEFAULT_TIMEOUT", "NO_VALUE", "DriverFailure", "DriverMessage", "DriverKilled",
           "DriverTimeout", "KestrovaError", "Meter", "ProgramNotFound", "UnexpectedOutput",
           "find_program"]

if TYPE_CHECKING:
    from .meter import (DEFAULT_TIMEOUT, NO_VALUE, DriverFailure, DriverKilled, DriverMessage,
                        DriverTimeout, KestrovaError, Meter, ProgramNotFound, UnexpectedOutput,
                        find_program)
else:
    # The meter module is loaded when first used, not with the package: the
    # logger's command loads the package before it can catch a Ctrl-C, and
    # should be quick to get there.
    def __getattr__(name):
        if name in __all__:
            from . import meter
            return getattr(meter, name)
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
