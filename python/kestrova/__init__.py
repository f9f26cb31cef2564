# SPDX-License-Identifier: MIT
"""Read the LPH330T pH/mV meter from Python, through its driver programs.

    >>> import kestrova
    >>> meter = kestrova.Meter(port=1)
    >>> meter.ph(), meter.millivolts()
    (7.01, -123.0)

Each request is one run of the driver program kestrova_lph330t_<port> (with
.exe on Windows); None stands for a reading that the meter did not give. The
logger kestrova-meter-log (python3 -m kestrova.log) records readings to CSV
and plots them.
"""

from . import meter as _meter
from .meter import (DEFAULT_TIMEOUT, NO_VALUE, DriverFailure, DriverKilled, DriverMessage,
                    DriverTimeout, KestrovaError, Meter, ProgramNotFound, UnexpectedOutput,
                    find_program)

# The version of the whole project: CMake, the package's metadata and the
# Debian changelog read it from this line.
__version__ = "1.0.0"

# The package's interface is the meter module's.
__all__ = list(_meter.__all__)
