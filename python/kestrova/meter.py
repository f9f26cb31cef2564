# SPDX-License-Identifier: MIT
"""The meter as a host sees it: one run of the driver program per request.

Each request starts the program with its command word and numbers, waits for
it to end, and reads the one line it printed. The program exits with code 0
and a result line ended by CR LF, or with code 1 and a failure report; its
texts are Windows-1252 bytes on every system. Everything else that can come
back (no line, another exit code, an end by a signal, no end at all) is an
error here, so that no reading is ever made of it.
"""

from __future__ import annotations

import codecs
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from . import _numbers
from ._numbers import Number

__all__ = [
    "DEFAULT_TIMEOUT",
    "NO_VALUE",
    "DriverFailure",
    "DriverMessage",
    "DriverKilled",
    "DriverTimeout",
    "KestrovaError",
    "Meter",
    "ProgramNotFound",
    "UnexpectedOutput",
    "find_program",
]

PathLike = Union[str, "os.PathLike[str]"]

#: The seconds a request may take before the program is ended and
#: DriverTimeout raised, when a Meter is made with timeout=None. A reading
#: takes about one second at most (the program's own wait for the meter).
DEFAULT_TIMEOUT = 10.0

#: The result of a request that has no value: a failed reading, a channel
#: other than 0 and 1, an operation that this meter does not have.
NO_VALUE = -777

# ``ea 0`` gives the pH times 100, and so its NoValue times 100.
_NO_VALUE_X100 = NO_VALUE * 100

_WINDOWS = sys.platform == "win32"

_KILL = getattr(signal, "SIGKILL", 9)

# After a time-out, the program is asked to end (on POSIX it then frees its
# port and ends by that signal) and given this long before it is killed.
_END_GRACE_S = 2.0


class KestrovaError(Exception):
    """Base of every error of this package.

    Attributes:
        stderr: what the driver program wrote on its standard error in the
            run that failed, decoded and without its line ends at the end;
            "" when it wrote nothing or did not run. It is part of the
            error's text too, after "driver said:".
    """

    stderr: str = ""

    def __str__(self) -> str:
        text = super().__str__()
        if self.stderr:
            text += " (driver said: %s)" % self.stderr
        return text


class DriverMessage(UserWarning):
    """The warning of a request that returned None while the driver program
    explained why on its standard error (a port it cannot open, a line of
    its configuration file it refuses). The text is the driver's own; it is
    also Meter.last_message until the next request."""


class ProgramNotFound(KestrovaError, FileNotFoundError):
    """The driver program is not there, or cannot be started."""


class DriverTimeout(KestrovaError, TimeoutError):
    """The program did not end within the time-out; it has been ended."""

    def __init__(self, message: str, timeout: float) -> None:
        super().__init__(message)
        self.timeout = timeout


class DriverKilled(KestrovaError):
    """The program was ended by a signal (POSIX) before it finished."""

    def __init__(self, message: str, signal_number: int) -> None:
        super().__init__(message)
        self.signal = signal_number


class UnexpectedOutput(KestrovaError):
    """The program ended in a way that its contract does not have: no line
    (an unknown command word prints nothing), more than one, an exit code
    other than 0 and 1, or a result that is not of the kind asked for."""

    def __init__(self, message: str, output: bytes, returncode: int) -> None:
        super().__init__(message)
        self.output = output
        self.returncode = returncode


class DriverFailure(KestrovaError):
    """The program ended with a failure report (exit code 1) instead of a
    result: a number argument that is not a number, or out of range.

    The report is two lines, in French, in Windows-1252: ``Exception KIND
    dans le module MODULE à POSITION.`` then the message and a period.

    Attributes:
        kind: the failure's kind: "EConvertError" (not a number),
            "EOverflow" (out of range), "EInvalidOp" (cannot be rounded).
        module: the file name of the program that failed.
        position: the code position in the report (changes with each build).
        message: the second line, without its closing period.
        report: the report's bytes as the program wrote them, without CR LF.
        truncated: whether the report reached the program's limit of 1024
            bytes, so that its message may be cut.
    """

    def __init__(self, kind: str, module: str, position: int, message: str,
                 report: bytes = b"", truncated: bool = False) -> None:
        super().__init__("%s in %s at %08X: %s" % (kind, module, position, message))
        self.kind = kind
        self.module = module
        self.position = position
        self.message = message
        self.report = report
        self.truncated = truncated

    _REPORT = re.compile(rb"\AException (\w+) dans le module (.+?) \xe0 ([0-9A-F]{8})\.\n(.*)\Z",
                         re.S)
    _LIMIT = 1024

    @classmethod
    def from_report(cls, report: bytes) -> Optional["DriverFailure"]:
        """The failure that the report's bytes (without the final CR LF)
        describe, or None if they are not a failure report."""
        m = cls._REPORT.match(report)
        if m is None:
            return None
        truncated = len(report) >= cls._LIMIT
        message = decode(m.group(4))
        # The report closes the message with a period of its own; a cut
        # report may have lost it.
        if message.endswith(".") and not truncated:
            message = message[:-1]
        return cls(decode(m.group(1)), decode(m.group(2)), int(m.group(3), 16), message,
                   report, truncated)


def _c1_controls(error: UnicodeError) -> Tuple[str, int]:
    # The five bytes that Windows-1252 leaves undefined decode, as Windows
    # decodes them, to the C1 control characters of the same number.
    assert isinstance(error, UnicodeDecodeError)
    bad = error.object[error.start:error.end]
    return "".join(chr(b) for b in bad), error.end


codecs.register_error("kestrova.c1", _c1_controls)


def decode(data: bytes) -> str:
    """The program's bytes as text: Windows-1252 on every system."""
    return data.decode("cp1252", "kestrova.c1")


def _stderr_text(errors: bytes) -> str:
    """The driver's standard error as one line of text: its lines joined
    by "; ", blank ones left out."""
    lines = [line.strip() for line in decode(errors).splitlines()]
    return "; ".join(line for line in lines if line)


def _program_name(port: int) -> str:
    return "kestrova_lph330t_%d%s" % (port, ".exe" if _WINDOWS else "")


def _build_tree_dirs() -> List[str]:
    """The directories of the programs built in the source tree that this
    package lies in, if it lies in one (python/kestrova/ of the tree)."""
    package = os.path.dirname(os.path.abspath(__file__))
    python_dir = os.path.dirname(package)
    tree = os.path.dirname(python_dir)
    if os.path.basename(python_dir) != "python" or not os.path.isfile(
            os.path.join(tree, "CMakePresets.json")):
        return []
    presets = ["win64", "win32"] if _WINDOWS else ["linux"]
    return [os.path.join(tree, "build", preset, "bin") for preset in presets]


def _runnable(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_program(port: int = 1, program: Optional[PathLike] = None) -> str:
    """The absolute path of the driver program: `program` when given (a path,
    or a name looked up on PATH), else the program of COM`port` on PATH,
    else in the build tree of the source tree this package lies in.

    Raises ProgramNotFound when there is none."""
    if program is not None:
        given = os.fspath(program)
        if os.path.dirname(given):
            if _runnable(given):
                return os.path.abspath(given)
            raise ProgramNotFound("the driver program %s is not there, or cannot be run" % given)
        found = shutil.which(given)
        if found is None:
            raise ProgramNotFound("the driver program %s is not on PATH" % given)
        return os.path.abspath(found)
    name = _program_name(port)
    found = shutil.which(name)
    if found is not None:
        return os.path.abspath(found)
    searched = _build_tree_dirs()
    for directory in searched:
        candidate = os.path.join(directory, name)
        if _runnable(candidate):
            return candidate
    where = "on PATH" + "".join(" or in " + d for d in searched)
    raise ProgramNotFound("no driver program for COM%d: %s is not %s; give its path as "
                          "program=" % (port, name, where))


# The environment variables from which the program takes its decimal mark on
# POSIX; on Windows it comes from the user's regional settings.
_LOCALE_VARIABLES = ("LC_ALL", "LC_NUMERIC", "LANG")


class Meter:
    """The meter on one serial port, read through the driver program.

    Each method call is one run of the program. Calls on one Meter follow
    each other (a lock keeps them apart), as runs on one port must: two
    runs at once on the same port would find it held.

    Args:
        port: the COM number; it names the program, kestrova_lph330t_<port>
            (.exe on Windows).
        program: the program to run instead of looking it up: a path, or a
            name looked up on PATH. Without it the program of `port` is
            looked up on PATH, then in the build tree of the source tree
            that this package lies in.
        timeout: the seconds that one run may take before it is ended and
            DriverTimeout raised; None for DEFAULT_TIMEOUT, math.inf for no
            limit.
        device (given by name only): on Linux, the device of the port (such
            as /dev/ttyUSB0), passed to the program as KESTROVA_COM<port>;
            without it the program finds its port itself.

    A reading that the meter does not give is None. When the program also
    wrote why on its standard error (a port it cannot open, a line of its
    configuration it refuses), that text is issued as a DriverMessage
    warning through the warnings module, and is `last_message`.

    Attributes:
        last_message: what the program wrote on its standard error in the
            last request of this Meter (its lines joined by "; "), or None
            when it wrote nothing. Every exception of a request carries the
            same text as its `stderr`.

    Raises:
        ProgramNotFound: no program is found.
    """

    last_message: Optional[str]

    def __init__(self, port: int = 1, program: Optional[PathLike] = None,
                 timeout: Optional[float] = None, *, device: Optional[PathLike] = None) -> None:
        if isinstance(port, bool) or not isinstance(port, int) or port < 1:
            raise ValueError("a COM number from 1 up was expected, not %r" % (port,))
        if timeout is None:
            timeout = DEFAULT_TIMEOUT
        if not timeout > 0:
            raise ValueError("the time-out must be more than 0 seconds, not %r" % (timeout,))
        if device is not None and _WINDOWS:
            raise ValueError("device= is for POSIX; on Windows the program opens COM%d" % port)
        self.port = port
        self.program = find_program(port, program)
        self.timeout = float(timeout)
        self.device = None if device is None else os.fspath(device)
        self._lock = threading.Lock()
        self._marks: Dict[Tuple[Optional[str], ...], str] = {}
        self.last_message = None

    def __repr__(self) -> str:
        return "Meter(port=%d, program=%r, timeout=%r%s)" % (
            self.port, self.program, self.timeout,
            "" if self.device is None else ", device=%r" % self.device)

    # --- Readings -------------------------------------------------------------

    def ph(self) -> Optional[float]:
        """The pH, or None when the meter gives no reading."""
        return self._real_reading(0)

    def millivolts(self) -> Optional[float]:
        """The electrode potential in millivolts, or None when the meter
        gives no reading. (A true reading of -777 mV is NoValue too: the
        program cannot tell them apart.)"""
        return self._real_reading(1)

    def ph_x100(self) -> Optional[int]:
        """The pH multiplied by 100, as an int (701 for pH 7.01), or None
        when the meter gives no reading."""
        line, output = self._call("ea", (0,))
        value = _numbers.parse_integer(line)
        if value is None:
            raise self._with_stderr(UnexpectedOutput("ea 0 printed %r, not a whole number" % line,
                                                     output, 0))
        if value == _NO_VALUE_X100:
            self._warn_no_value(3)
            return None
        return value

    def _real_reading(self, channel: int) -> Optional[float]:
        line, output = self._call("ead", (channel,))
        value = _numbers.parse_real(line)
        # The program never prints INF or NAN for a reading: its readings
        # come from the meter's display, which has neither.
        if value is None or not math.isfinite(value):
            raise self._with_stderr(UnexpectedOutput(
                "ead %d printed %r, not a finite number" % (channel, line), output, 0))
        if value == NO_VALUE:
            self._warn_no_value(4)
            return None
        return value

    def _warn_no_value(self, stacklevel: int) -> None:
        """The driver's reason for a reading not given, if it gave one, as a
        warning (shown at the line of the caller of ph(), millivolts() or
        ph_x100(): `stacklevel` frames up)."""
        if self.last_message:
            warnings.warn(self.last_message, DriverMessage, stacklevel=stacklevel)
        return None

    def _with_stderr(self, error: KestrovaError) -> KestrovaError:
        error.stderr = self.last_message or ""
        return error

    # --- Any request ------------------------------------------------------------

    def call(self, word: str, *numbers: Number) -> str:
        """Runs the program with a command word and up to two numbers, and
        returns the line it printed, decoded from Windows-1252, without its
        CR LF.

        An int is passed whole; a float so that the program reads exactly
        that float, with the program's decimal mark; a str as it is.

        Raises:
            DriverFailure: the program printed a failure report.
            UnexpectedOutput: no line (the word is not one of the program's),
                or any other output or exit code outside the contract.
            DriverTimeout, DriverKilled, ProgramNotFound.
        """
        return self._call(word, numbers)[0]

    def _call(self, word: str, numbers: Sequence[Number]) -> Tuple[str, bytes]:
        """call(): the line, and the output it comes from."""
        if not isinstance(word, str):
            raise TypeError("the command word is a str, not %r" % (word,))
        env = self._environment()
        arguments = [word]
        for number in numbers:
            mark = "."
            if isinstance(number, float) or not isinstance(number, (int, str)):
                mark = self._decimal_mark(env)
            arguments.append(_numbers.argument_text(number, mark))
        with self._lock:
            output, returncode = self._run(arguments, env)
            return self._result_line(arguments, output, returncode), output

    def decimal_mark(self) -> str:
        """The decimal mark that the program reads and writes: "." or ",".

        On Linux the program takes it from the locale of LC_ALL, LC_NUMERIC
        or LANG, and falls back to "." for a locale that is not installed;
        on Windows from the user's regional settings. So the program itself
        is asked, once per locale: it is run with the command word titre
        and the number 0.5, which it accepts only with "." for its mark.
        """
        return self._decimal_mark(self._environment())

    def _decimal_mark(self, env: Optional[Dict[str, str]]) -> str:
        source = os.environ if env is None else env
        key = tuple(source.get(name) for name in _LOCALE_VARIABLES)
        mark = self._marks.get(key)
        if mark is None:
            for mark in (".", ","):
                with self._lock:
                    output, returncode = self._run(["titre", "0%s5" % mark], env)
                    if returncode == 0:
                        self._result_line(["titre"], output, returncode)
                        break
                    failure = DriverFailure.from_report(output[:-2])
                    if returncode != 1 or failure is None or failure.kind != "EConvertError":
                        self._result_line(["titre", "0%s5" % mark], output, returncode)
            else:
                raise self._with_stderr(UnexpectedOutput(
                    "%s reads neither 0.5 nor 0,5 as a number" % self.program, output,
                    returncode))
            self._marks[key] = mark
        return mark

    # --- Running the program ------------------------------------------------------

    def _environment(self) -> Optional[Dict[str, str]]:
        """The program's environment: ours (None), with the port's device."""
        if self.device is None:
            return None
        env = dict(os.environ)
        env["KESTROVA_COM%d" % self.port] = self.device
        return env

    def _run(self, arguments: List[str], env: Optional[Dict[str, str]]) -> Tuple[bytes, int]:
        """One run of the program: (standard output, exit code). What it
        wrote on its standard error is last_message, and is carried by
        every error raised here."""
        self.last_message = None
        command: List[Union[str, bytes]] = [self.program]
        for argument in arguments:
            # The program reads its arguments as Windows-1252 bytes, as it
            # writes them back in a failure report. Windows converts the
            # command line itself; on POSIX the bytes are passed as they are.
            if _WINDOWS:
                command.append(argument)
            else:
                try:
                    command.append(argument.encode("cp1252"))
                except UnicodeEncodeError:
                    raise ValueError("the argument %r has characters that Windows-1252 lacks"
                                     % argument) from None
        options: Dict[str, Any] = {}
        # The program runs in a process group of its own, so that a Ctrl-C
        # meant for the host does not end a reading in the middle: the host
        # decides (see _end). From Python 3.11 without a session of its own,
        # which would cost a slower way of starting it.
        if sys.platform == "win32":
            options["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP
        elif sys.version_info >= (3, 11):
            options["process_group"] = 0
        else:
            options["start_new_session"] = True
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=env, **options)
        except FileNotFoundError:
            raise ProgramNotFound("the driver program %s is not there" % self.program) from None
        except OSError as error:
            raise ProgramNotFound("the driver program %s cannot be started: %s"
                                  % (self.program, error)) from None
        try:
            output, errors = process.communicate(
                timeout=None if self.timeout == float("inf") else self.timeout)
        except subprocess.TimeoutExpired:
            self.last_message = _stderr_text(self._end(process)) or None
            raise self._with_stderr(DriverTimeout(
                "%s %s did not end within %g s; it has been ended"
                % (os.path.basename(self.program), " ".join(arguments), self.timeout),
                self.timeout)) from None
        except BaseException:
            # KeyboardInterrupt and the like: no run is left behind.
            self._end(process)
            raise
        self.last_message = _stderr_text(errors) or None
        if process.returncode < 0:
            number = -process.returncode
            try:
                name = signal.Signals(number).name
            except ValueError:
                name = "signal %d" % number
            raise self._with_stderr(DriverKilled("%s %s was ended by %s" % (
                os.path.basename(self.program), " ".join(arguments), name), number))
        return output, process.returncode

    @staticmethod
    def _end(process: "subprocess.Popen[bytes]") -> bytes:
        """Ends a run that is still going: asked first, as a host's time-out
        asks (the program then frees its port), killed if it does not end.
        On POSIX the whole process group goes, a wrapper script with it.
        Returns what the program wrote on its standard error."""

        def send(signal_number: int) -> None:
            if sys.platform == "win32":  # as _WINDOWS, in words a type checker reads
                process.kill() if signal_number == _KILL else process.terminate()
                return
            try:
                os.killpg(process.pid, signal_number)
            except ProcessLookupError:
                pass

        if process.poll() is None:
            send(signal.SIGTERM)
            try:
                process.wait(_END_GRACE_S)
            except subprocess.TimeoutExpired:
                send(_KILL)
                process.wait()
        elif not _WINDOWS:
            # The program has ended, but what it started may still hold its
            # output open.
            send(_KILL)
        try:
            return process.communicate(timeout=_END_GRACE_S)[1] or b""
        except subprocess.TimeoutExpired:
            # Something outside the group holds the output: leave it.
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
            return b""

    def _result_line(self, arguments: List[str], output: bytes, returncode: int) -> str:
        try:
            return self._checked_line(arguments, output, returncode)
        except KestrovaError as error:
            raise self._with_stderr(error) from None

    @staticmethod
    def _checked_line(arguments: List[str], output: bytes, returncode: int) -> str:
        request = " ".join(arguments)
        if returncode == 1:
            if output.endswith(b"\r\n"):
                failure = DriverFailure.from_report(output[:-2])
                if failure is not None:
                    raise failure
            raise UnexpectedOutput("%s ended with exit code 1 without a failure report: %r"
                                   % (request, output), output, returncode)
        if returncode != 0:
            raise UnexpectedOutput("%s ended with exit code %d" % (request, returncode), output,
                                   returncode)
        if output == b"":
            raise UnexpectedOutput("%s printed nothing: %r is not one of the program's command "
                                   "words" % (request, arguments[0]), output, returncode)
        if not output.endswith(b"\r\n") or b"\n" in output[:-1] or b"\r" in output[:-2]:
            raise UnexpectedOutput("%s printed %r, not one line ended by CR LF" % (request, output),
                                   output, returncode)
        return decode(output[:-2])
