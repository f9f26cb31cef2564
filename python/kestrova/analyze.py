# SPDX-License-Identifier: MIT
"""kestrova-meter-log analyze: the results of a titration from its log.

    kestrova-meter-log analyze LOG.csv [--channel ph|mv] [--rate ML_PER_MIN]
        [--titrant-concentration MOL_PER_L --sample-volume ML [--model acid:N|base:N]]
        [--json] [--plot OUT.png]

The equivalence points, the half-equivalence points, the analyte's
concentration and a charge-balance fit of the whole curve, from
kestrova.titration (numpy and scipy, imported only here). Also the live
announcement of the points during a titration by hand, and the marks of the
`plot` command.
"""

from __future__ import annotations

import argparse
import io
import json
import math
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import plot as plotting
from .records import HEADER, CsvError, Row, header_line, read_csv, readings

PROGRAM = "kestrova-meter-log"

#: The exit codes of the command, besides 0 (analysed; a curve without a
#: point is a result too), 1 (the log or the plot file could not be read or
#: written, or numpy, scipy or matplotlib cannot be imported) and 2 (usage).
EXIT_CANNOT_ANALYSE = 3
EXIT_NO_CONVERGENCE = 4

#: A fit whose pH residuals are larger than this (rms) is said to describe
#: the curve poorly.
POOR_FIT_PH = 0.1


class CannotAnalyse(Exception):
    """The log holds no curve to analyse."""


def _message(text: str) -> None:
    sys.stderr.write("%s: %s\n" % (PROGRAM, text))
    sys.stderr.flush()


def load_titration() -> Any:
    """The titration module; ImportError, whose text says what to install,
    where numpy or scipy is missing."""
    from . import titration
    return titration


def _positive(what: str) -> Callable[[str], float]:
    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and value > 0):
            raise argparse.ArgumentTypeError("%s must be a number greater than 0: %r"
                                             % (what, text))
        return value
    return convert


def _model(text: str) -> str:
    kind, _, count = text.partition(":")
    if kind not in ("acid", "base") or count not in ("1", "2", "3", "4"):
        raise argparse.ArgumentTypeError(
            "not a model: %r (acid:N or base:N, N from 1 to 4)" % text)
    return text


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROGRAM + " analyze",
        description="The equivalence points, half-equivalence points, the analyte's "
                    "concentration and a fit of the whole curve, from a titration's log. "
                    "Needs numpy and scipy.",
        epilog="Exit status: 0 analysed (with or without points), 1 the log cannot be read "
               "or the plot written, or numpy/scipy is missing, 2 usage, 3 the log holds no "
               "curve to analyse, 4 the model does not converge.")
    p.add_argument("csv", metavar="LOG.csv")
    p.add_argument("--channel", choices=("ph", "mv"), default="ph",
                   help="the pH (default) or the potential in mV, for a redox titration")
    p.add_argument("--rate", type=_positive("--rate"), metavar="ML_PER_MIN",
                   help="a log without volumes, taken while the titrant flows at this rate: "
                        "the volume is the rate times the time since the first row")
    p.add_argument("--titrant-concentration", type=_positive("--titrant-concentration"),
                   metavar="MOL_PER_L", help="the titrant's concentration")
    p.add_argument("--sample-volume", type=_positive("--sample-volume"), metavar="ML",
                   help="the sample's volume")
    p.add_argument("--model", type=_model, metavar="acid:N|base:N",
                   help="fit the whole curve: an N-protic acid titrated by a strong base, or a "
                        "base taking N protons titrated by a strong acid (pH only; needs "
                        "--titrant-concentration and --sample-volume)")
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.add_argument("--plot", type=plotting.path_argument, metavar="OUT",
                   help="draw the curve, its first derivative and the points into OUT "
                        "(.png or .svg)")
    return p


def read_columns(path: str, needed: Sequence[str]) -> Tuple[Dict[str, Any], Optional[List[Row]]]:
    """The columns `needed` (of elapsed_s, pH, mV, volume) of a log as float
    arrays, NaN where a cell is empty, and the log's rows where they were
    read one by one.

    A log as the logger writes it is read by numpy's parser in C: a log of a
    million rows in well under a second, where reading the rows one by one
    takes several. Any other file is read as the plot command reads it, with
    its checks and messages.
    """
    import numpy as np

    with open(path, "rb") as f:
        data = f.read()
    indexes = [HEADER.index(name) for name in needed]
    # No "nan" nor "inf" that the parser would take where the logger's
    # reader refuses them (the header has no "n" either), and no quoted
    # cell. The checks and the first parse look at the file's bytes where
    # they are: a copy of 50 MB costs more than the parse.
    first = data.find(b"\n") + 1
    # A strike row (a last cell that is not empty) is read row by row, where
    # the strike is honoured.
    no_strike = data[:first] == header_line(5) or (
        data[:first] == header_line() and data.count(b",\n") == data.count(b"\n") - 1)
    if (no_strike and len(data) > first and data.endswith(b"\n")
            and b'"' not in data and b"n" not in data and b"N" not in data):
        for attempt in range(2):
            if attempt:
                # Empty cells become NaN: ",," twice, as one replacement
                # does not see the second of ",,,".
                data = data.replace(b",,", b",nan,").replace(b",,", b",nan,").replace(
                    b",\n", b",nan\n")
            try:
                columns = np.loadtxt(io.BytesIO(data), delimiter=",", usecols=indexes,
                                     dtype=float, ndmin=2, skiprows=1, encoding="utf-8")
            except ValueError:
                continue
            return {name: columns[:, i] for i, name in enumerate(needed)}, None
    # The readings that no strike row takes back.
    rows = readings(read_csv(path))
    cells: Dict[str, List[Optional[float]]] = {
        "elapsed_s": [r.elapsed for r in rows], "pH": [r.ph for r in rows],
        "mV": [r.mv for r in rows], "volume": [r.volume for r in rows]}
    return {name: np.array([np.nan if x is None else x for x in cells[name]], dtype=float)
            for name in needed}, rows


def curve_of(path: str, channel: str, rate: Optional[float]) -> Tuple[Any, Any, List[str]]:
    """The volumes and values of the log's readings, those without either
    left out; CannotAnalyse where there is no curve."""
    import numpy as np

    channel_column = "pH" if channel == "ph" else "mV"
    columns, rows = read_columns(path, ["elapsed_s" if rate is not None else "volume",
                                        channel_column])
    values = columns[channel_column]
    notes = []
    if rate is not None:
        elapsed = columns["elapsed_s"]
        if elapsed.size and np.any(np.diff(elapsed) < 0):
            # Several runs in one file, each counting from its own start:
            # the time of day of each row instead.
            rows = rows if rows is not None else read_csv(path)
            elapsed = np.array(plotting._seconds_since_first(rows), dtype=float)
        volume = rate * (elapsed - (elapsed[0] if elapsed.size else 0.0)) / 60.0
    else:
        volume = columns["volume"]
        missing = int(np.isnan(volume).sum())
        if volume.size and missing == volume.size:
            raise CannotAnalyse("%s has no volumes: give --rate ML_PER_MIN for a log taken "
                                "while the titrant flows at a constant rate" % path)
        if missing:
            notes.append("%d row%s without a volume left out" % (missing,
                                                                 "" if missing == 1 else "s"))
    with_volume = ~np.isnan(volume)
    failed = int(np.isnan(values[with_volume]).sum())
    if failed and failed == int(with_volume.sum()):
        raise CannotAnalyse("every reading of %s failed: no %s value to analyse"
                            % (path, "pH" if channel == "ph" else "mV"))
    if failed:
        notes.append("%d failed reading%s left out" % (failed, "" if failed == 1 else "s"))
    keep = with_volume & ~np.isnan(values)
    return volume[keep], values[keep], notes


def analyse(options: argparse.Namespace, titration: Any) -> Tuple[Dict[str, Any], List[str],
                                                                  Any]:
    """The results as the JSON object, the notes, and the detection."""
    import numpy as np

    volumes, values, notes = curve_of(options.csv, options.channel, options.rate)
    distinct = int(np.unique(volumes).size)
    if distinct < titration.MIN_READINGS:
        raise CannotAnalyse("%s has %d reading%s of distinct volumes: at least %d are needed"
                            % (options.csv, distinct, "" if distinct == 1 else "s",
                               titration.MIN_READINGS))
    detection = titration.detect(volumes, values, channel=options.channel)
    notes.extend(detection.notes)
    points = list(detection.points)
    half = titration.half_equivalence_points(volumes, values, points)
    result: Dict[str, Any] = {
        "equivalence_points": [{"volume": p.volume, "value": p.value,
                                "uncertainty": p.uncertainty} for p in points],
        "half_equivalence_points": [{"volume": h.volume, "value": h.value} for h in half],
        "concentration": None,
        "fit": None,
    }
    if options.model:
        model = titration.parse_model(options.model)
        try:
            fit = titration.fit_curve(volumes, values, model, options.titrant_concentration,
                                      options.sample_volume, points)
        except titration.FitFailed as error:
            raise FitError(str(error)) from None
        result["fit"] = {"model": str(model), "pka": list(fit.pka),
                         "pka_error": list(fit.pka_error),
                         "concentration": fit.concentration,
                         "concentration_error": fit.concentration_error, "rms": fit.rms}
        result["concentration"] = fit.concentration
        result["_concentration_error"] = fit.concentration_error
        result["_concentration_from"] = "the fit of %s" % model
    elif options.titrant_concentration and options.sample_volume:
        if points:
            c, c_error = titration.concentration(points[0], options.titrant_concentration,
                                                 options.sample_volume)
            result["concentration"] = c
            result["_concentration_error"] = c_error
            result["_concentration_from"] = "the first equivalence point, 1:1"
        else:
            notes.append("no concentration: no equivalence point")
    elif options.titrant_concentration or options.sample_volume:
        notes.append("no concentration: it needs both --titrant-concentration and "
                     "--sample-volume")
    return result, notes, detection


class FitError(Exception):
    """The model does not converge on the curve."""


def text_report(options: argparse.Namespace, result: Dict[str, Any], notes: Sequence[str],
                readings: int) -> str:
    unit = "pH" if options.channel == "ph" else "mV"

    def value(x: float) -> str:
        return "pH %.2f" % x if unit == "pH" else "%.0f mV" % x

    lines = ["%s: %d readings, %s against the volume%s" % (
        options.csv, readings, unit,
        " (%g mL/min times the time)" % options.rate if options.rate else "")]
    lines += ["note: %s" % n for n in notes]
    points = result["equivalence_points"]
    for i, p in enumerate(points, 1):
        lines.append("equivalence point %d: %.3f +- %.2g mL, %s" % (
            i, p["volume"], p["uncertainty"], value(p["value"])))
    for i, h in enumerate(result["half_equivalence_points"], 1):
        lines.append("half-equivalence point %d: %.3f mL, %s%s" % (
            i, h["volume"], value(h["value"]),
            " (estimates the pKa, for a weak acid or base)" if unit == "pH" else ""))
    if result["concentration"] is not None:
        lines.append("concentration: %.5g +- %.2g mol/L (from %s)" % (
            result["concentration"], result["_concentration_error"],
            result["_concentration_from"]))
    fit = result["fit"]
    if fit:
        pkas = ", ".join("%.3f +- %.3f" % pair for pair in zip(fit["pka"], fit["pka_error"]))
        lines.append("fit %s: pKa %s; concentration %.5g +- %.2g mol/L; residual %.3f pH rms"
                     % (fit["model"], pkas, fit["concentration"], fit["concentration_error"],
                        fit["rms"]))
        if fit["rms"] > POOR_FIT_PH:
            lines.append("note: the model %s describes this curve poorly (a residual of %.2f pH "
                         "rms, for readings good to about 0.01): check the model"
                         % (fit["model"], fit["rms"]))
    return "\n".join(lines) + "\n"


def draw(path: str, volumes: Sequence[float], values: Sequence[float], channel: str,
         detection: Any, half: Sequence[Dict[str, float]], title: str) -> None:
    """The curve, its first derivative on a second axis, and the points
    found, labelled."""
    plotting.require_matplotlib()
    import numpy as np
    from matplotlib.figure import Figure

    curve = detection.curve
    v, y = curve.volume, curve.value
    unit = "pH" if channel == "ph" else "potential (mV)"
    figure = Figure(figsize=plotting.FIGURE_INCHES, dpi=plotting.DPI)
    axis = figure.subplots()
    slope_axis = axis.twinx()
    line, = axis.plot(v, y, color="tab:blue", marker=".", markersize=4, linewidth=1.2,
                      label=unit)
    if v.size > 1:
        middle = (v[1:] + v[:-1]) / 2.0
        slope = np.diff(y) / np.diff(v)
        slope_line, = slope_axis.plot(middle, slope, color="tab:gray", linewidth=1.0,
                                      label="first derivative")
    else:
        slope_line, = slope_axis.plot([], [], color="tab:gray", label="first derivative")
    for i, p in enumerate(detection.points, 1):
        axis.axvline(p.volume, color="tab:red", linewidth=0.8, linestyle="--")
        axis.plot([p.volume], [p.value], marker="o", color="tab:red")
        axis.annotate("EP%d %.3f mL\n%s %.2f" % (i, p.volume, "pH" if channel == "ph" else "mV",
                                                 p.value),
                      (p.volume, p.value), textcoords="offset points", xytext=(6, -24),
                      color="tab:red", fontsize=8)
    for i, h in enumerate(half, 1):
        axis.plot([h["volume"]], [h["value"]], marker="s", color="tab:green")
        axis.annotate("half EP%d\n%.2f" % (i, h["value"]), (h["volume"], h["value"]),
                      textcoords="offset points", xytext=(6, 6), color="tab:green", fontsize=8)
    axis.set_xlabel("volume added (mL)")
    axis.set_ylabel(unit, color="tab:blue")
    slope_axis.set_ylabel("first derivative (%s per mL)" % ("pH" if channel == "ph" else "mV"),
                          color="tab:gray")
    axis.grid(True, alpha=0.3)
    axis.legend(handles=[line, slope_line], loc="lower right", bbox_to_anchor=(1.0, 1.0),
                ncol=2, frameon=False, borderaxespad=0.3)
    axis.set_title(title, loc="left")
    figure.tight_layout()
    plotting.save(figure, path)


def command(argv: Sequence[str]) -> int:
    """kestrova-meter-log analyze; returns its exit code."""
    p = parser()
    options = p.parse_args(argv)
    if options.model and options.channel == "mv":
        p.error("--model fits the pH: it cannot go with --channel mv")
    if options.model and not (options.titrant_concentration and options.sample_volume):
        p.error("--model needs --titrant-concentration and --sample-volume")
    try:
        titration = load_titration()
    except ImportError as error:
        _message(str(error))
        return 1
    try:
        result, notes, detection = analyse(options, titration)
    except (OSError, CsvError) as error:
        _message(str(error))
        return 1
    except CannotAnalyse as error:
        _message(str(error))
        return EXIT_CANNOT_ANALYSE
    except FitError as error:
        _message(str(error))
        return EXIT_NO_CONVERGENCE
    readings = int(detection.curve.volume.size)
    if options.json:
        for note in notes:
            _message(note)
        public = {key: value for key, value in result.items() if not key.startswith("_")}
        if public["fit"]:
            public["fit"] = {key: public["fit"][key] for key in
                             ("pka", "pka_error", "concentration", "concentration_error")}
        sys.stdout.write(json.dumps(public) + "\n")
    else:
        sys.stdout.write(text_report(options, result, notes, readings))
    sys.stdout.flush()
    if options.plot:
        try:
            draw(options.plot, detection.curve.volume, detection.curve.value, options.channel,
                 detection, result["half_equivalence_points"],
                 "%s: %d readings, %d equivalence point%s" % (
                     options.csv, readings, len(detection.points),
                     "" if len(detection.points) == 1 else "s"))
        except (OSError, plotting.PlotUnavailable) as error:
            _message("--plot %s: %s" % (options.plot, error))
            return 1
    return 0


# The logger's uses -----------------------------------------------------------


def marks(rows: Sequence[Row]) -> Tuple[List[Tuple[float, float, str]], Optional[str]]:
    """The equivalence points of a log by volume, as plot marks (volume, pH,
    label), and why there are none when the analysis cannot be made."""
    try:
        titration = load_titration()
    except ImportError as error:
        return [], str(error)
    pairs = [(r.volume, r.ph) for r in rows if r.volume is not None and r.ph is not None]
    if len(pairs) < titration.MIN_READINGS:
        return [], None
    points = titration.equivalence_points([p[0] for p in pairs], [p[1] for p in pairs])
    return [(p.volume, p.value, "EP%d %.2f mL" % (i, p.volume))
            for i, p in enumerate(points, 1)], None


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
            self.titration: Any = load_titration()
        except ImportError as error:
            self.titration = None
            self.unavailable = "equivalence points are not announced: %s" % error

    def update(self, rows: Sequence[Row]) -> None:
        t = self.titration
        if t is None:
            return
        pairs = [(r.volume, r.ph) for r in rows if r.volume is not None and r.ph is not None]
        if len(pairs) < t.MIN_READINGS:
            return
        detection = t.detect([p[0] for p in pairs], [p[1] for p in pairs])
        sure = [p for p, past in zip(detection.points, detection.readings_past)
                if past >= t.READINGS_PAST_JUMP]
        for point in sure[self.announced:]:
            self.announced += 1
            self.say("equivalence point %d: %.2f +- %.2g mL, pH %.2f (%d readings past the jump)"
                     % (self.announced, point.volume, point.uncertainty, point.value,
                        t.READINGS_PAST_JUMP))
