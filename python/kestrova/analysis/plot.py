# SPDX-License-Identifier: MIT
"""Plots of a log: the pH (left axis) and the potential in mV (right axis)
against time, or against the volume typed in volume mode, with the
equivalence points marked (marks(), from kestrova.analysis.analysis where numpy and
scipy can be imported). Made with matplotlib, which only this module needs
(Debian: python3-matplotlib).
"""

from __future__ import annotations

import argparse
import math
import os
import secrets
from typing import Any, List, Optional, Sequence, Tuple

from ..records import Row, readings, seconds_since_first, struck_times

#: The size of a plot: 10 x 6 inches at 100 dots per inch, so a PNG of
#: 1000 x 600 pixels.
FIGURE_INCHES = (10.0, 6.0)
DPI = 100

FORMATS = (".png", ".svg")

#: The strip under the axes (a fraction of the figure's height) that holds
#: the legend: there it covers neither the title nor any curve.
LEGEND_STRIP = 0.075

#: The characters of a line of a title that fit the figure's width.
TITLE_WIDTH = 90

#: The first steps of a derivative are the electrode settling (an
#: autotitrator's first readings), not the curve, when each is more than
#: this many times as steep as any later step; at most SETTLING_STEPS of them.
SETTLING_FACTOR = 5.0
SETTLING_STEPS = 3


class PlotUnavailable(Exception):
    """matplotlib cannot be imported here."""


def require_matplotlib() -> None:
    """Raises PlotUnavailable, with what to install, unless matplotlib can
    be used."""
    try:
        import matplotlib.figure  # noqa: F401
    except ImportError as error:
        raise PlotUnavailable(
            "plots need matplotlib, which cannot be imported here (%s); on Debian: "
            "apt install python3-matplotlib" % error) from None


def check_path(path: str) -> None:
    """Raises ValueError unless `path` names a format that plots are made in."""
    if os.path.splitext(path)[1].lower() not in FORMATS:
        raise ValueError("%s: a plot is a .png or an .svg file" % path)


def path_argument(text: str) -> str:
    """check_path as the type of a command-line option: the commands that
    draw refuse a wrong suffix as a usage error, before any work."""
    try:
        check_path(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _value(x: Optional[float]) -> float:
    # NaN leaves a gap in the line where there was no reading.
    return math.nan if x is None else x


def lay_out(figure: Any, handles: Sequence[Any]) -> None:
    """The axes, their labels and the title above a strip of the figure's
    own for the legend, in one row: the legend covers neither the title nor
    any curve, however long the title."""
    figure.tight_layout(rect=(0.0, LEGEND_STRIP, 1.0, 1.0))
    figure.legend(handles=list(handles), loc="lower center", bbox_to_anchor=(0.5, 0.0),
                  ncol=max(len(handles), 1), frameon=False)


def settling_steps(x: Sequence[float], slope: Sequence[float],
                   points: Sequence[float] = ()) -> int:
    """How many of the first steps of a derivative (slope[i] between x[i]
    and x[i + 1]) are the electrode settling: each more than
    SETTLING_FACTOR times as steep as every later step, at most
    SETTLING_STEPS, with at least three steps after them, no equivalence
    point (its x in `points`) among them, and one after them: the real
    peak that the scale is then made for. A curve whose readings start on
    its jump keeps its jump."""
    magnitude = [abs(s) for s in slope]
    found = 0
    for m in range(1, min(SETTLING_STEPS, len(magnitude) - 3) + 1):
        later = max((s for s in magnitude[m:] if math.isfinite(s)), default=math.nan)
        if not (min(magnitude[:m]) > SETTLING_FACTOR * later):
            continue
        if any(x[0] <= p <= x[m] for p in points):
            break
        if any(p > x[m] for p in points):
            found = m
    return found


def plot(rows: Sequence[Row], path: str, by_volume: Optional[bool] = None,
         title: Optional[str] = None,
         marks: Sequence[Tuple[float, float, str]] = ()) -> None:
    """Draws the rows into `path` (.png or .svg), replacing the file at once
    when it is done, so that a viewer never finds half a plot.

    by_volume: the volume for the x axis (rows without one are left out);
    None: the volume when some row has one, else time.
    marks: points (x, pH, label) marked on the pH curve, as the equivalence
    points of a titration; x is the volume, or against the time the
    seconds since the first row.
    """
    check_path(path)
    try:
        figure = figure_of(rows, by_volume, title, marks)
    except ValueError as error:
        raise ValueError("%s: %s" % (path, error)) from None
    save(figure, path)


def figure_of(rows: Sequence[Row], by_volume: Optional[bool] = None,
              title: Optional[str] = None,
              marks: Sequence[Tuple[float, float, str]] = ()) -> Any:
    """The matplotlib Figure that plot() draws. The readings make the
    curves and the axes' range; a reading that a strike row takes back is a
    grey cross where it falls within that range, and is drawn nowhere else
    (a volume typed 200 for 20 neither stretches the axis nor joins the
    line); strike rows themselves are not drawn."""
    require_matplotlib()
    from matplotlib.figure import Figure

    struck = struck_times(rows)
    taken_back = [row for row in rows if row.struck is None and row.time in struck]
    kept = readings(rows)
    if by_volume is None:
        by_volume = any(row.volume is not None for row in kept)
    if by_volume:
        kept = [row for row in kept if row.volume is not None]
        taken_back = [row for row in taken_back if row.volume is not None]
        x = [float(row.volume) for row in kept]  # type: ignore[arg-type]
        x_struck = [float(row.volume) for row in taken_back]  # type: ignore[arg-type]
        x_label = "volume added"
    elif kept:
        # The seconds since the first reading kept, the struck ones' too.
        drawn = [row for row in rows if row.struck is None]
        gone = [row.time in struck for row in drawn]
        seconds = seconds_since_first(drawn)
        origin = next(s for s, g in zip(seconds, gone) if not g)
        x = [s - origin for s, g in zip(seconds, gone) if not g]
        x_struck = [s - origin for s, g in zip(seconds, gone) if g]
        span = max(x) if x else 0.0
        unit, scale = ("s", 1.0) if span < 600 else ("min", 60.0) if span < 36000 else ("h", 3600.0)
        x = [v / scale for v in x]
        x_struck = [v / scale for v in x_struck]
        # Marks against the time come in seconds, as the analysis gives them.
        marks = [(x_mark / scale, ph_mark, label) for x_mark, ph_mark, label in marks]
        x_label = "time (%s)" % unit
    else:
        x, x_struck, x_label = [], [], "time (s)"

    # matplotlib's scales work out spans of the values; a span beyond the
    # largest float (volumes typed as 1e308 and -1e308) breaks them.
    columns: List[Tuple[Sequence[Optional[float]], str]] = [
        (x, "x axis"), ([row.ph for row in kept], "pH"), ([row.mv for row in kept], "potential")]
    for values, what in columns:
        known = [v for v in values if v is not None]
        if known and not math.isfinite(max(known) - min(known)):
            raise ValueError("the %s values are too far apart to draw" % what)

    figure = Figure(figsize=FIGURE_INCHES, dpi=DPI)
    ph_axis = figure.subplots()
    mv_axis = ph_axis.twinx()
    ph_line, = ph_axis.plot(x, [_value(row.ph) for row in kept], color="tab:blue", marker=".",
                            markersize=4, linewidth=1.2, label="pH")
    mv_line, = mv_axis.plot(x, [_value(row.mv) for row in kept], color="tab:orange", marker=".",
                            markersize=4, linewidth=1.2, label="potential (mV)")
    for x_mark, ph_mark, label in marks:
        ph_axis.axvline(x_mark, color="tab:red", linewidth=0.8, linestyle="--")
        ph_axis.plot([x_mark], [ph_mark], marker="o", color="tab:red")
        ph_axis.annotate(label, (x_mark, ph_mark), textcoords="offset points", xytext=(6, -14),
                         color="tab:red", fontsize=8)
    handles = [ph_line, mv_line]
    if taken_back:
        # The range is the readings' alone: fixed before the crosses go in,
        # which fall outside it where they would have stretched it.
        for axis in (ph_axis, mv_axis):
            axis.set_xlim(axis.get_xlim())
            axis.set_ylim(axis.get_ylim())
        cross = dict(linestyle="none", marker="x", markersize=6, color="tab:gray")
        ph_cross, = ph_axis.plot(x_struck, [_value(row.ph) for row in taken_back],
                                 label="struck out", **cross)
        mv_axis.plot(x_struck, [_value(row.mv) for row in taken_back], **cross)
        handles.append(ph_cross)
    ph_axis.set_xlabel(x_label)
    ph_axis.set_ylabel("pH", color="tab:blue")
    mv_axis.set_ylabel("potential (mV)", color="tab:orange")
    ph_axis.tick_params(axis="y", colors="tab:blue")
    mv_axis.tick_params(axis="y", colors="tab:orange")
    ph_axis.grid(True, alpha=0.3)
    if title is None and kept:
        first, last = kept[0].time[:19].replace("T", " "), kept[-1].time[:19].replace("T", " ")
        if first[:10] == last[:10]:
            last = last[11:]
        title = "%s to %s, %d reading%s" % (first, last, len(kept), "" if len(kept) == 1 else "s")
    if title:
        ph_axis.set_title(title, loc="left")
    lay_out(figure, handles)
    return figure


def marks(rows: Sequence[Row], by_volume: Optional[bool] = None
          ) -> Tuple[List[Tuple[float, float, str]], Optional[str]]:
    """The equivalence points of a log as plot() marks them (x, value,
    label), found by kestrova.analysis.analysis as `analyze` finds them: x is the
    volume, or against the time the seconds since the first reading
    (by_volume as plot() takes it). Also why there are none where numpy or
    scipy cannot be imported; a log that holds no curve has none, and no
    reason."""
    try:
        from . import analysis
    except ImportError as error:
        return [], str(error)
    try:
        result = analysis.analyse_rows(rows, analysis.AnalysisSettings(by_volume=by_volume))
    except analysis.CannotAnalyse:
        return [], None
    unit = "mL" if result.x_kind == "volume" else "s"
    return [(p.volume, p.value, "EP%d %.2f %s" % (i, p.volume, unit))
            for i, p in enumerate(result.points, 1)], None


def save(figure: Any, path: str) -> None:
    """Writes the figure into `path`, in the format its suffix names."""
    directory = os.path.dirname(os.path.abspath(path))
    suffix = os.path.splitext(path)[1].lower()
    fd, scratch = _scratch_file(directory, suffix)
    try:
        with os.fdopen(fd, "wb") as f:
            figure.savefig(f, format=suffix[1:])
        os.replace(scratch, path)
    except BaseException:
        os.unlink(scratch)
        raise


def _scratch_file(directory: str, suffix: str) -> Tuple[int, str]:
    """A new file in `directory` for the plot to be drawn into: (its
    descriptor, its path). It is made with the permissions of any new file
    (0666 less the umask), without reading or setting the umask, which
    belongs to the whole process: another thread may make files meanwhile."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        scratch = os.path.join(directory, ".kestrova-plot-%s%s" % (secrets.token_hex(6), suffix))
        try:
            return os.open(scratch, flags, 0o666), scratch
        except FileExistsError:
            continue
