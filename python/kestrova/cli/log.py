# SPDX-License-Identifier: MIT
"""kestrova-meter-log: records the meter's readings to CSV, and plots them.

    kestrova-meter-log [--port N] [--every S] [--duration S] [--csv FILE]
                       [--plot FILE] [--volume] [--serve [HOST:]PORT]
    kestrova-meter-log plot LOG.csv OUT.png
    kestrova-meter-log analyze LOG.csv [options]   (see kestrova.cli.analyze)

Every --every seconds it reads the pH and the potential (two runs of the
driver) and writes one row. Ctrl-C, SIGTERM and SIGHUP end the run after the
reading in progress, whose row is written first; a second one ends it at
once, without that row. With --volume a row is recorded each time a volume
is typed and Enter pressed, for a titration by hand, and each equivalence
point is announced once three readings past its jump are in. With --serve
a page shows the run live in a browser (kestrova.web.serve).
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import queue
import signal
import sys
import threading
import time
import warnings
from typing import IO, Any, Callable, Dict, List, Optional, Sequence, Set, Tuple, Union

from ..analysis import plot as plotting
from ._messages import EXIT_INTERRUPTED, PROGRAM, message as _message
from ..meter import DriverMessage, DriverTimeout, KestrovaError, Meter
from ..records import (CsvError, CsvLog, CutLine, Row, header_line, parse_volume, read_csv,
                      readings, row_line, volume_refusal)

# The exit codes of the logger and of its commands (the manual page has
# them in one table).
EXIT_OK = 0
#: A file, the driver or the plot failed; the message says which.
EXIT_ERROR = 1
#: An option is unknown or has a wrong value (argparse's own code).
EXIT_USAGE = 2
#: Every reading of the run failed: its rows have no value.
EXIT_NO_READING = 3
#: Stopped at once: Ctrl-C before the run began, or a second one during it:
#: EXIT_INTERRUPTED (130), of kestrova.cli._messages.

# Why a reading has no value when the driver said nothing more: the meter
# off, or its cable out, are what a class finds to check.
NO_VALUE_HINT = "check that the meter is on and its cable is in"

# A volume typed more than this beyond the last, in mL, is asked to be
# confirmed: 200 for 20 is the commonest slip, and no addition by hand
# between two readings of a titration is that large.
MAX_STEP_ML = 10.0

# A plot is drawn again during a run at most this often (and once at the end).
PLOT_INTERVAL_S = 5.0

# The longest that a wait goes without looking whether the run should stop.
_WAIT_SLICE_S = 0.25


def _error_text(error: BaseException) -> str:
    """An error as one line; an OSError with the file it is about."""
    if isinstance(error, OSError) and error.strerror:
        if error.filename is not None:
            return "%s: %s" % (error.filename, error.strerror)
        return error.strerror
    return str(error)


class Stop:
    """The end of the run that SIGINT (Ctrl-C), SIGTERM and SIGHUP ask for.

    The first signal only sets the flag, so the reading in progress ends and
    its row is written; a second one raises KeyboardInterrupt, for a run
    that waits too long.
    """

    def __init__(self) -> None:
        self._event = threading.Event()
        self.signal_name: Optional[str] = None
        self._previous: Dict[int, Any] = {}

    def install(self) -> None:
        for name in ("SIGINT", "SIGTERM", "SIGHUP"):
            number = getattr(signal, name, None)
            if number is not None:
                self._previous[number] = signal.signal(number, self._handle)

    def restore(self) -> None:
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        self._previous.clear()

    def _handle(self, number: int, frame: object) -> None:
        if self._event.is_set():
            raise KeyboardInterrupt
        self.signal_name = signal.Signals(number).name
        self._event.set()

    def __bool__(self) -> bool:
        return self._event.is_set()

    def wait(self, seconds: float) -> None:
        """Waits `seconds`, or less when the stop comes first."""
        end = time.monotonic() + seconds
        while not self._event.is_set():
            left = end - time.monotonic()
            if left <= 0:
                return
            # In slices: a signal does not wake every kind of wait everywhere.
            self._event.wait(min(left, _WAIT_SLICE_S))


def _volume_text(value: float) -> str:
    # A volume as a person writes it: 18, 12.5, 0.05 (and 182 for 200 - 18,
    # not 182.00000000000003).
    return "%g" % round(value, 6)


def _number_text(value: Optional[float], digits: int) -> str:
    return "--" if value is None else "%.*f" % (digits, value)


def status_text(row: Row, rows: int) -> str:
    """The status line of a reading."""
    return "%s  %8.1f s   pH %6s   %6s mV   %d row%s" % (
        row.time[11:19], row.elapsed, _number_text(row.ph, 2), _number_text(row.mv, 0), rows,
        "" if rows == 1 else "s")


class Screen:
    """What a person at a terminal sees on standard output: a live status
    line, and the lines that stay (rows written to standard output, notes).

    In volume mode on a terminal that understands ANSI escapes, the status
    line stands above the prompt where the volume is typed, and is updated
    there without touching what is being typed.
    """

    def __init__(self, out: IO[str], live: bool, volume: bool) -> None:
        self.out = out
        self.live = live
        self.volume = volume
        self.ansi = live and os.name != "nt" and os.environ.get("TERM", "") != "dumb"
        self._shown = 0  # length of the status line shown (no ANSI)
        self._status = ""
        #: What the line being typed is asked for: a volume, or the answer
        #: to a confirmation.
        self.prompt = self.PROMPT

    # The column holds the total added since the start, whatever the burette
    # reads: the prompt says so, as a burette's reading and an increment are
    # both natural answers to "volume added".
    PROMPT = "total volume added so far, in mL, then Enter: "

    def start(self) -> None:
        if self.live and self.volume:
            self.out.write("Type the total volume added so far, in mL (not the last addition),"
                           " and press Enter to record the reading; x strikes the last one;"
                           " Ctrl-C or Ctrl-D to stop.\n")
            if self.ansi:
                self.out.write("\n" + self.prompt)
            self.out.flush()

    def status(self, text: str) -> None:
        if not self.live:
            return
        self._status = text
        if self.volume and self.ansi:
            # Save the cursor, up one line, rewrite it, back to the cursor.
            self.out.write("\0337\033[1A\r%s\033[K\0338" % text)
        elif not self.volume:
            self.out.write("\r" + text.ljust(self._shown))
            self._shown = len(text)
        self.out.flush()

    def line(self, text: str, after_enter: bool = False) -> None:
        """A line that stays above the status line."""
        if self.volume and self.ansi and self.live:
            # After Enter the cursor is below the prompt: up to the status
            # line, clear to the end of the screen, and lay it all out again.
            up = 2 if after_enter else 1
            self.out.write("\033[%dA\r\033[J%s\n%s\n%s" % (up, text, self._status, self.prompt))
        elif self.live and not self.volume and self._shown:
            self.out.write("\r%s\r%s\n%s" % (" " * self._shown, text, self._status))
        else:
            self.out.write(text + "\n")
        self.out.flush()

    def note(self, text: str, after_enter: bool = False) -> None:
        """A message for the person typing: on the terminal, else on
        standard error, away from rows that may go to standard output."""
        if self.live:
            self.line(text, after_enter)
        else:
            _message(text)

    def finish(self) -> None:
        if self.live and (self._shown or (self.volume and self.ansi)):
            self.out.write("\n")
            self.out.flush()


class OutputClosed(Exception):
    """Standard output, where the rows go, was closed by its reader."""


class StandardOutputLog:
    """Rows on standard output, when no --csv file is given: the header
    first, then each row, flushed as it is written."""

    def __init__(self, screen: Screen) -> None:
        self.screen = screen
        self.path = "standard output"
        self._write(header_line())

    def _write(self, data: bytes) -> None:
        if self.screen.live:
            self.screen.line(data.decode("utf-8").rstrip("\n"))
        else:
            try:
                sys.stdout.flush()
                sys.stdout.buffer.write(data)
                sys.stdout.buffer.flush()
            except BrokenPipeError:
                # As `kestrova-meter-log | head` does: the reader has had
                # enough. Nothing more goes there, not even at the exit.
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
                raise OutputClosed from None

    def append(self, row: Row) -> None:
        self._write(row_line(row))

    def close(self) -> None:
        pass


class Plotter:
    """The --plot file, drawn again during the run and at its end."""

    def __init__(self, path: str, by_volume: bool) -> None:
        self.path = path
        self.by_volume = by_volume
        self.failed = False
        # The first drawing waits for the interval too: drawing takes long
        # enough to delay the readings right after the start.
        self._drawn_at = time.monotonic()
        try:
            plotting.require_matplotlib()
        except plotting.PlotUnavailable as error:
            _message("--plot: %s; logging goes on without the plot" % error)
            self.failed = True

    def update(self, rows: Sequence[Row], final: bool = False) -> None:
        if self.failed or not rows:
            return
        now = time.monotonic()
        if not final and now - self._drawn_at < PLOT_INTERVAL_S:
            return
        try:
            # The equivalence points found so far, as `analyze` finds them.
            marks = plotting.marks(rows, self.by_volume)[0]
            plotting.plot(rows, self.path, by_volume=self.by_volume, marks=marks)
        except Exception as error:  # a plot that fails must not end the log
            _message("--plot %s: %s; logging goes on without the plot" % (self.path, error))
            self.failed = True
        self._drawn_at = time.monotonic()


def take_reading(meter: Meter, start: float, said: Optional[Set[str]] = None,
                 why: Optional[List[str]] = None) -> Row:
    """One row: the pH, then the potential. A run that does not end within
    the meter's time-out counts as no reading, with a message. What the
    driver writes on its standard error is shown, once for each text in
    `said` (which collects them), else each time. The reasons of the values
    missing are added to `why`, when given."""
    wall = datetime.datetime.now().astimezone()
    elapsed = time.monotonic() - start
    values: List[Optional[float]] = []
    for read in (meter.ph, meter.millivolts):
        try:
            values.append(read())
        except DriverTimeout as error:
            _message("%s; no reading" % error)
            values.append(None)
            if why is not None:
                why.append(str(error))
            continue
        text = meter.last_message
        if values[-1] is None and why is not None:
            # The page says "no reading: " and the reason: with no word from
            # the driver (its -777), what a class can check.
            reason = text or NO_VALUE_HINT
            if reason not in why:
                why.append(reason)
        if text and (said is None or text not in said):
            _message("%s%s" % ("no reading: " if values[-1] is None else "", text))
            if said is not None:
                said.add(text)
    return Row(wall.isoformat(timespec="milliseconds"), elapsed, values[0], values[1])


class PageVolume(str):
    """A volume typed in the live page, rather than at the terminal."""


class PageStrike(str):
    """A strike asked for in the live page: the time cell of the reading."""


def strike_request(text: str) -> Optional[Tuple[Optional[float]]]:
    """A line that strikes a reading: "x" (the last one recorded) or
    "x VOLUME" (the last one recorded at that volume); None for any other.
    No volume is written with an x, so no volume is taken for a strike."""
    words = text.split(None, 1)
    if not words or words[0].lower() != "x":
        return None
    if len(words) == 1:
        return (None,)
    volume = parse_volume(words[1])  # "x 5", "x 5 mL"
    return (volume,) if volume is not None else None


class Announcer:
    """The live announcement of the equivalence points during a titration
    by hand: a point is announced once READINGS_PAST_JUMP readings past its
    jump (past the steep steps, where the slope is back under half its peak)
    are in, as automatic titrators wait for doses past the jump."""

    def __init__(self, say: Callable[[str], None]) -> None:
        self.say = say
        self.announced = 0
        #: Why no point will be announced, if none will be.
        self.unavailable: Optional[str] = None
        try:
            from ..analysis import analysis  # noqa: F401  (numpy and scipy, loaded now)
        except ImportError as error:
            self.unavailable = "equivalence points are not announced: %s" % error

    def update(self, rows: Sequence[Row]) -> None:
        if self.unavailable is not None:
            return
        from ..analysis import analysis, titration
        try:
            result = analysis.analyse_rows(rows, analysis.AnalysisSettings(by_volume=True))
        except analysis.CannotAnalyse:
            return
        past = titration.READINGS_PAST_JUMP
        sure = [p for p in result.points if p.readings_past >= past]
        for point in sure[self.announced:]:
            self.announced += 1
            self.say("equivalence point %d: %.2f +- %.2g mL, pH %.2f (%d readings past the jump)"
                     % (self.announced, point.volume, point.uncertainty, point.value, past))


class RowCount:
    """Counts the rows where no plot needs them kept: a day of rows would
    otherwise stay in memory for nothing."""

    def __init__(self) -> None:
        self._count = 0

    def append(self, row: Row) -> None:
        self._count += 1

    def __len__(self) -> int:
        return self._count


class Run:
    """One run of the logger, from its parsed options."""

    def __init__(self, options: argparse.Namespace, meter: Meter) -> None:
        publishing = _publishing(options)
        self.options = options
        self.meter = meter
        self.stop = Stop()
        # The rows stay in memory for the plot and the analysis of a titration.
        self.rows: "List[Row] | RowCount" = (
            [] if options.plot or options.volume else RowCount())
        self.screen = Screen(sys.stdout, sys.stdout.isatty(), options.volume)
        self.log: Union[CsvLog, StandardOutputLog] = (
            CsvLog(options.csv) if options.csv else StandardOutputLog(self.screen))
        if isinstance(self.log, CsvLog) and self.log.cut_line is not None:
            _message("%s: line %d was cut (by a full disk or a run that was killed); it has been "
                     "cut off, the rows before it are kept" % (self.log.path, self.log.cut_line))
        self.plotter = Plotter(options.plot, options.volume) if options.plot else None
        self.announcer: Optional[Announcer] = None
        self.page = None
        if options.serve is not None:
            from ..web import serve
            earlier: List[Row] = []
            if isinstance(self.log, CsvLog) and os.path.getsize(options.csv) > len(
                    header_line(self.log.columns)):
                # An appended log: the page shows the whole file, as its
                # download does, with each earlier run marked.
                earlier = read_csv(options.csv)
            self.page = serve.LivePage(options.serve, options.volume, options.csv,
                                       earlier=earlier, linger=options.linger)
            _message("the live page: %s" % self.page.url)
        self.publisher = publishing.start(_message) if publishing else None
        self.start = time.monotonic()
        # The driver's messages shown so far, each once, and the rows that
        # have no value.
        self.said: Set[str] = set()
        self.failed = 0
        # Why the last reading has no value (the driver's words), if it has none.
        self.why: Optional[str] = None
        self.struck_any = False
        if options.step_file:
            # A new run starts the simulator's script from its first step.
            with open(options.step_file, "w", encoding="utf-8"):
                pass

    def step_on(self, volume: float) -> None:
        """Tells the simulator (its --step-file) that a volume was recorded:
        one line more, so the pH shown moves on only as the titrant does."""
        if self.options.step_file:
            try:
                with open(self.options.step_file, "a", encoding="utf-8") as f:
                    f.write("%r\n" % volume)
            except OSError as error:
                # The log matters more than the demonstration: it goes on,
                # and the simulator stays on its step.
                _message("--step-file: %s; the simulator is no longer told of the volumes"
                         % _error_text(error))
                self.options.step_file = None

    def reading(self) -> Row:
        why: List[str] = []
        row = take_reading(self.meter, self.start, self.said, why)
        self.why = "; ".join(why) if why else None
        return row

    def summary(self) -> str:
        """The number of rows written, and of readings that failed."""
        text = "%d row%s written to %s" % (len(self.rows), "" if len(self.rows) == 1 else "s",
                                           self.log.path)
        if self.failed:
            text += ", %s without a reading" % ("all" if self.failed == len(self.rows)
                                                else "%d of them" % self.failed)
        return text

    def record(self, row: Row) -> None:
        self.log.append(row)
        if self.publisher:
            self.publisher.row_written(row)
        self.rows.append(row)
        if self.page:
            self.page.add_row(row, self.why if row.struck is None else None)
        if row.ph is None and row.mv is None:
            self.failed += 1
        if self.plotter:
            self.plotter.update(self.readings())

    def readings(self) -> List[Row]:
        """The rows kept in memory that no strike takes back."""
        if not self.struck_any:
            return self.rows  # type: ignore[return-value]
        return readings(self.rows)  # type: ignore[arg-type]

    def strike(self, volume: Optional[float] = None, time_cell: Optional[str] = None) -> str:
        """Strikes the last reading recorded (at `volume`, or the one of
        `time_cell`) that is not struck yet: a strike row goes to the log.
        Returns a note for the person typing."""
        rows: List[Row] = self.rows  # type: ignore[assignment]
        if isinstance(self.log, CsvLog) and self.log.columns < 6:
            return ("%s has no struck column (it was begun by an older version): start a "
                    "new file to strike readings" % self.log.path)
        taken = {r.struck for r in rows if r.struck is not None}
        for row in reversed(rows):
            if row.struck is not None or row.time in taken or row.volume is None:
                continue
            if time_cell is not None and row.time != time_cell:
                continue
            if volume is not None and row.volume != volume:
                continue
            now = datetime.datetime.now().astimezone()
            self.why = None
            self.struck_any = True
            self.record(Row(now.isoformat(timespec="milliseconds"),
                            time.monotonic() - self.start, None, None, row.volume, row.time))
            # A strike row is no failed reading.
            self.failed -= 1
            return "struck: the reading at volume %s (%s)" % (row.volume, row.time[11:23])
        return "nothing to strike%s" % ("" if volume is None else " at volume %s" % volume)

    def out_of_time(self, at: float) -> bool:
        return self.options.duration is not None and at - self.start >= self.options.duration

    def by_time(self) -> None:
        every = self.options.every
        due = self.start
        while not self.stop and not self.out_of_time(time.monotonic()):
            row = self.reading()
            self.record(row)
            self.screen.status(status_text(row, len(self.rows)))
            # The next reading is due one interval later; one that could not
            # be taken in time (a slow reading) is skipped, not caught up.
            due += every
            now = time.monotonic()
            if due < now:
                due = due + math.ceil((now - due) / every) * every if every > 0 else now
            if self.out_of_time(due):
                break
            self.stop.wait(due - now)

    def by_volume(self) -> None:
        lines: "queue.Queue[Optional[str]]" = queue.Queue()

        def read_lines() -> None:
            for line in sys.stdin:
                lines.put(line)
            lines.put(None)

        threading.Thread(target=read_lines, name="stdin", daemon=True).start()
        if self.page:
            # The page's volumes take the path of the typed ones: one row each.
            self.page.on_volume = lambda text: lines.put(PageVolume(text))
            self.page.on_strike = lambda cell: lines.put(PageStrike(cell))
        self.screen.start()
        # After the note on the reading, which followed the Enter: the cursor
        # is back at the prompt.
        self.announcer = Announcer(self.screen.note)
        if self.announcer.unavailable:
            self.screen.note(self.announcer.unavailable)
        # A volume typed at the terminal that waits for its confirmation:
        # (the volume, the text typed).
        pending: Optional[Tuple[float, str]] = None
        confirming = sys.stdin.isatty()
        live_due = time.monotonic()
        while not self.stop and not self.out_of_time(time.monotonic()):
            if (self.screen.live or self.page) and time.monotonic() >= live_due:
                # A reading for the status line only, to see when it settles.
                shown = self.reading()
                self.screen.status(status_text(shown, len(self.rows)))
                if self.page:
                    self.page.add_reading(shown, self.why)
                live_due = time.monotonic() + self.options.every
            try:
                line = lines.get(timeout=_WAIT_SLICE_S)
            except queue.Empty:
                continue
            if line is None:
                if self.page and not sys.stdin.isatty():
                    continue  # no terminal: the volumes come from the page
                break
            typed = not isinstance(line, (PageVolume, PageStrike))
            if pending is not None and typed:
                # The answer to the confirmation: y records the volume; any
                # other line drops it, and is read as itself unless it is no.
                asked, text = pending
                pending = None
                self.screen.prompt = Screen.PROMPT
                answer = line.strip().lower()
                if answer in ("y", "yes"):
                    self.record_volume(asked, text, typed)
                    continue
                self.screen.note("not recorded: %s mL" % _volume_text(asked), after_enter=True)
                if answer in ("", "n", "no"):
                    continue
            if isinstance(line, PageStrike):
                self.screen.note(self.strike(time_cell=str(line)) + " (from the page)")
                self.announcer.update(self.readings())
                continue
            strike = strike_request(line)
            if strike is not None:
                self.screen.note(self.strike(volume=strike[0]), after_enter=True)
                self.announcer.update(self.readings())
                continue
            volume = parse_volume(line)
            if volume is None:
                self.screen.note("not a volume: %r (type the total added so far, in mL, as 12.5)"
                                 % line.strip(), after_enter=typed)
                continue
            refusal = volume_refusal(volume)
            if refusal is not None:
                self.screen.note(refusal, after_enter=typed)
                continue
            doubt = self.doubt(volume) if typed else None
            if doubt is not None and confirming:
                pending = (volume, line)
                self.screen.prompt = "record %s mL? y to record it, Enter alone to type it " \
                    "again: " % _volume_text(volume)
                # The question whole in the note too: a terminal without
                # ANSI escapes shows no prompt.
                self.screen.note(doubt + ": is it the total added so far? Type y and Enter to "
                                 "record it, Enter alone to type it again", after_enter=True)
                continue
            if doubt is not None:
                # No terminal to ask: a script's or a pipe's volumes are
                # recorded as given, as they always were, with the doubt said.
                self.screen.note(doubt + "; recorded as given (no terminal to confirm it)")
            self.record_volume(volume, line, typed)

    def doubt(self, volume: float) -> Optional[str]:
        """Why a volume typed looks like a slip, to be confirmed before it
        is recorded: lower than the last reading's (not struck), or more
        than MAX_STEP_ML beyond it; None when it does not."""
        last = next((r.volume for r in reversed(self.readings()) if r.volume is not None), None)
        if last is None:
            return None
        if volume < last:
            return "%s mL is lower than the last volume, %s mL" % (
                _volume_text(volume), _volume_text(last))
        if volume > last + MAX_STEP_ML:
            return "%s mL is %s mL more than the last volume, %s mL" % (
                _volume_text(volume), _volume_text(volume - last), _volume_text(last))
        return None

    def record_volume(self, volume: float, line: str, typed: bool) -> None:
        """A reading recorded at `volume`, as `line` gave it."""
        assert self.announcer is not None
        row = self.reading()._replace(volume=volume)
        self.record(row)
        self.step_on(volume)
        self.screen.status(status_text(row, len(self.rows)))
        self.screen.note("recorded at volume %s%s: pH %s, %s mV" % (
            line.strip(), "" if typed else " (from the page)", _number_text(row.ph, 2),
            _number_text(row.mv, 0)), after_enter=typed)
        self.announcer.update(self.readings())

    def __call__(self) -> int:
        self.stop.install()
        failure: Optional[str] = None
        try:
            if self.options.volume:
                self.by_volume()
            else:
                self.by_time()
        except KeyboardInterrupt:
            failure = "stopped at once by a second signal"
            raise
        except OutputClosed:
            raise
        except BaseException as error:
            # The page shows the run as failed, with the logger's reason.
            failure = _error_text(error)
            raise
        finally:
            self.stop.restore()
            self.screen.finish()
            self.log.close()
            if self.publisher:
                # After a second Ctrl-C, or an error, without waiting for the
                # class view: the rows not sent go with the next run.
                self.publisher.close(wait=sys.exc_info()[0] is None)
            if self.page:
                if failure is not None:
                    self.page.close(failure, failed=True)
                else:
                    self.page.close("stopped by %s" % self.stop.signal_name
                                    if self.stop.signal_name else "the run has ended")
        if self.plotter:
            self.plotter.update(self.rows, final=True)  # type: ignore[arg-type]
        ended = " (stopped by %s)" % self.stop.signal_name if self.stop.signal_name else ""
        _message(self.summary() + ended)
        if self.plotter and self.plotter.failed:
            return EXIT_ERROR
        return EXIT_NO_READING if self.rows and self.failed == len(self.rows) else EXIT_OK


def _publishing(options: argparse.Namespace) -> "Optional[Any]":
    """The classroom's publishing of the run (kestrova.classroom.classroom), checked
    before the CSV is opened; None without --publish."""
    from ..classroom import classroom
    try:
        return classroom.publishing_from_options(options)
    except classroom.ClassroomError as error:
        raise ValueError(str(error)) from None


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text) from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text)
    return value


def _serve_address(text: str) -> str:
    # The HTTP layer is loaded only for a run that serves.
    from ..web.httpserve import address_argument
    return address_argument(text)


def _log_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Records the pH and the potential of the meter, one CSV row per reading, "
                    "and plots them. `%s plot LOG.csv OUT.png` plots a log afterwards." % PROGRAM)
    parser.add_argument("--port", type=int, default=1, metavar="N",
                        help="the meter's COM port: the driver kestrova_lph330t_N (default 1)")
    parser.add_argument("--program", metavar="PATH",
                        help="the driver program to run, instead of looking it up")
    if os.name != "nt":
        parser.add_argument("--device", metavar="DEVICE",
                            help="the port's device, passed to the driver as KESTROVA_COMN")
    parser.add_argument("--every", type=_seconds, default=1.0, metavar="SECONDS",
                        help="seconds from one reading to the next (default 1; 0: one after "
                             "the other); with --volume, of the status line")
    parser.add_argument("--duration", type=_seconds, metavar="SECONDS",
                        help="stop after this many seconds (default: at Ctrl-C)")
    parser.add_argument("--csv", metavar="FILE",
                        help="append the rows to FILE, a header first if it is new "
                             "(default: standard output)")
    parser.add_argument("--plot", type=plotting.path_argument, metavar="FILE",
                        help="draw pH and mV into FILE (.png or .svg) during the run and at its "
                             "end; needs matplotlib")
    parser.add_argument("--volume", action="store_true",
                        help="record a row each time a volume is typed and Enter pressed; "
                             "the plot's x axis is then the volume")
    parser.add_argument("--step-file", metavar="FILE",
                        help="with --volume, for a demonstration with the simulator: empty FILE "
                             "at the start and append a line to it each time a volume is "
                             "recorded, for the simulator's --step-file to show its next step")
    parser.add_argument("--serve", type=_serve_address, metavar="[HOST:]PORT",
                        help="show the run live on a page at http://HOST:PORT/ (host "
                             "127.0.0.1 unless given; port 0: any free one), whose URL, with "
                             "its token, is printed at the start")
    parser.add_argument("--linger", type=_seconds, default=0.0, metavar="SECONDS",
                        help="with --serve: keep the page served this long after the end of "
                             "the run, for a reload or a late visitor (default 0)")
    from ..classroom import classroom
    classroom.add_publish_options(parser)
    return parser


def _plot_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM + " plot",
        description="Plots a log that %s wrote: pH and mV against time, or against the volume "
                    "when the rows have one." % PROGRAM)
    parser.add_argument("csv", metavar="LOG.csv")
    parser.add_argument("out", type=plotting.path_argument, metavar="OUT", help="a .png or .svg file")
    axis = parser.add_mutually_exclusive_group()
    axis.add_argument("--time", dest="by_volume", action="store_false", default=None,
                      help="time on the x axis, even when the rows have volumes")
    axis.add_argument("--volume", dest="by_volume", action="store_true",
                      help="the volume on the x axis (rows without one are left out)")
    return parser


def plot_command(argv: Sequence[str]) -> int:
    options = _plot_parser().parse_args(argv)
    try:
        # A strike row takes its reading back: neither is drawn.
        rows = readings(read_csv(options.csv, warn=lambda cut: _message(str(cut))))
        marks: List[Tuple[float, float, str]] = []
        marks, why = plotting.marks(rows, options.by_volume)
        if why:
            _message("the equivalence points are not marked: %s" % why)
        plotting.plot(rows, options.out, by_volume=options.by_volume, marks=marks)
    except (OSError, CsvError, ValueError, plotting.PlotUnavailable) as error:
        _message(_error_text(error))
        return EXIT_ERROR
    _message("%d row%s plotted to %s" % (len(rows), "" if len(rows) == 1 else "s", options.out))
    return EXIT_OK


def log_command(argv: Sequence[str]) -> int:
    parser = _log_parser()
    options = parser.parse_args(argv)
    if options.step_file and not options.volume:
        parser.error("--step-file goes with --volume")
    # The logger shows the driver's messages itself, once each.
    warnings.filterwarnings("ignore", category=DriverMessage)
    try:
        meter = Meter(options.port, options.program, device=getattr(options, "device", None))
        run = Run(options, meter)
    except OutputClosed:
        _message("standard output was closed before the first row")
        return EXIT_OK
    except (KestrovaError, CsvError, OSError, ValueError) as error:
        _message(_error_text(error))
        return EXIT_ERROR
    try:
        return _run_command(run)
    finally:
        if run.page:
            if run.options.linger > 0:
                _message("the live page stays served for %g s" % run.options.linger)
            run.page.linger()


def _run_command(run: Run) -> int:
    try:
        return run()
    except OutputClosed:
        _message("standard output was closed after %d row%s" % (
            len(run.rows), "" if len(run.rows) == 1 else "s"))
        return EXIT_OK
    except KeyboardInterrupt:
        _message("stopped at once: " + run.summary())
        return EXIT_INTERRUPTED
    except (KestrovaError, CsvError, OSError) as error:
        _message("%s; %s" % (_error_text(error), run.summary()))
        return EXIT_ERROR

