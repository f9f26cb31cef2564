# SPDX-License-Identifier: MIT
"""kestrova-meter-log analyze: the results of a titration from its log.

    kestrova-meter-log analyze LOG.csv [--channel ph|mv] [--rate ML_PER_MIN]
        [--titrant-concentration MOL_PER_L --sample-volume ML [--model acid:N|base:N]]
        [--json] [--plot OUT.png]

The equivalence points, the half-equivalence points, the analyte's
concentration and a charge-balance fit of the whole curve: the results of
kestrova.analysis (numpy and scipy, loaded only once the options are read),
printed as text or JSON, and drawn with --plot.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from typing import TYPE_CHECKING, Callable, Sequence

from . import plot as plotting
from ._command import PROGRAM, message as _message
from .models import parse_model
from .records import CsvError, read_csv

if TYPE_CHECKING:
    from .analysis import Analysis, AnalysisSettings

#: The exit codes of the command, besides 0 (analysed; a curve without a
#: point is a result too), 1 (the log or the plot file could not be read or
#: written, or numpy, scipy or matplotlib cannot be imported) and 2 (usage).
EXIT_CANNOT_ANALYSE = 3
EXIT_NO_CONVERGENCE = 4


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


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError("--min-jump-fraction must be a number from 0 to 1: %r"
                                         % text)
    return value


def _model(text: str) -> str:
    try:
        parse_model(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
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
    p.add_argument("--min-jump-fraction", type=_fraction, default=0.25, metavar="F",
                   help="a jump counts only if its rise is at least F times the largest rise "
                        "of the curve (default 0.25)")
    p.add_argument("--no-offset", action="store_true",
                   help="fit the model without an electrode offset (fixed at 0 pH)")
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.add_argument("--plot", type=plotting.path_argument, metavar="OUT",
                   help="draw the curve, its first derivative and the points into OUT "
                        "(.png or .svg)")
    return p


def settings_of(options: argparse.Namespace) -> AnalysisSettings:
    """The analysis settings that the command's options give."""
    from .analysis import AnalysisSettings
    return AnalysisSettings(
        channel=options.channel, rate=options.rate, model=options.model,
        titrant_concentration=options.titrant_concentration,
        sample_volume=options.sample_volume,
        min_jump_fraction=options.min_jump_fraction, offset=not options.no_offset)


def text_report(path: str, options: argparse.Namespace, result: Analysis) -> str:
    """The text of `analyze` without --json."""
    unit = "pH" if options.channel == "ph" else "mV"
    x_unit = "mL" if result.x_kind == "volume" else "s"

    def value(x: float) -> str:
        return "pH %.2f" % x if unit == "pH" else "%.0f mV" % x

    against = ("the volume" if result.x_kind == "volume" and not options.rate else
               "the volume (%g mL/min times the time)" % options.rate if options.rate else
               "the time (s since the first reading; give --rate for volumes)")
    lines = ["%s: %d readings, %s against %s" % (path, result.readings, unit, against)]
    lines += ["note: %s" % n for n in result.notes]
    for i, p in enumerate(result.points, 1):
        lines.append("equivalence point %d: %.3f +- %.2g %s, %s" % (
            i, p.volume, p.uncertainty, x_unit, value(p.value)))
        if p.gran_volume is not None:
            # A line of its own: the point's line keeps its form.
            lines.append("  Gran plot: %.3f +- %.2g %s" % (p.gran_volume,
                                                          p.gran_uncertainty or 0.0, x_unit))
    for i, h in enumerate(result.half_points, 1):
        lines.append("half-equivalence point %d: %.3f %s, %s%s" % (
            i, h.volume, x_unit, value(h.value),
            " = %s" % h.label if unit == "pH" else ""))
    c = result.concentration
    if c is not None:
        lines.append("concentration: %.5g +- %.2g mol/L (from %s)" % (c.value, c.error, c.basis))
    fit = result.fit
    if fit is not None:
        pkas = ", ".join("%.3f +- %.3f" % pair for pair in zip(fit.pka, fit.pka_error))
        lines.append("fit %s: pKa %s; concentration %.5g +- %.2g mol/L; electrode offset "
                     "%+.3f +- %.3f pH; residual %.3f pH rms"
                     % (fit.model, pkas, fit.concentration.value, fit.concentration.error,
                        fit.offset, fit.offset_error, fit.residual_ph))
    return "\n".join(lines) + "\n"


def draw(path: str, result: Analysis, title: str) -> None:
    """The curve, its first derivative on a second axis, and the points
    found, labelled."""
    plotting.require_matplotlib()
    import numpy as np
    from matplotlib.figure import Figure

    channel = result.channel
    v, y = result.curve_x, result.curve_y
    x_unit = "mL" if result.x_kind == "volume" else "s"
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
    for i, p in enumerate(result.points, 1):
        axis.axvline(p.volume, color="tab:red", linewidth=0.8, linestyle="--")
        axis.plot([p.volume], [p.value], marker="o", color="tab:red")
        axis.annotate("EP%d %.3f %s\n%s %.2f" % (i, p.volume, x_unit,
                                                  "pH" if channel == "ph" else "mV", p.value),
                      (p.volume, p.value), textcoords="offset points", xytext=(6, -24),
                      color="tab:red", fontsize=8)
    for i, h in enumerate(result.half_points, 1):
        axis.plot([h.volume], [h.value], marker="s", color="tab:green")
        axis.annotate("half EP%d\n%.2f" % (i, h.value), (h.volume, h.value),
                      textcoords="offset points", xytext=(6, 6), color="tab:green", fontsize=8)
    axis.set_xlabel("volume added (mL)" if result.x_kind == "volume" else
                    "time since the first reading (s)")
    axis.set_ylabel(unit, color="tab:blue")
    slope_axis.set_ylabel("first derivative (%s per %s)" % (
        "pH" if channel == "ph" else "mV", x_unit), color="tab:gray")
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
        # The reader of `plot`, with its range checks: what one refuses,
        # the other refuses too. Read before numpy and scipy are imported,
        # which costs more than reading a log: a file refused costs little.
        rows = read_csv(options.csv, warn=lambda cut: _message(str(cut)))
    except (OSError, CsvError) as error:
        _message(str(error))
        return 1
    try:
        # ImportError, whose text says what to install, where numpy or
        # scipy is missing.
        from . import analysis
    except ImportError as error:
        _message(str(error))
        return 1
    try:
        result = analysis.analyse_rows(rows, settings_of(options))
    except (OSError, CsvError) as error:
        _message(str(error))
        return 1
    except analysis.CannotAnalyse as error:
        _message("%s: %s" % (options.csv, error))
        return EXIT_CANNOT_ANALYSE
    except analysis.FitError as error:
        _message(str(error))
        return EXIT_NO_CONVERGENCE
    if options.json:
        for note in result.notes:
            _message(note)
        sys.stdout.write(json.dumps(result.to_json()) + "\n")
    else:
        sys.stdout.write(text_report(options.csv, options, result))
    sys.stdout.flush()
    if options.plot:
        n = len(result.points)
        try:
            draw(options.plot, result, "%s: %d readings, %d equivalence point%s" % (
                options.csv, result.readings, n, "" if n == 1 else "s"))
        except (OSError, plotting.PlotUnavailable) as error:
            _message("--plot %s: %s" % (options.plot, error))
            return 1
    return 0
