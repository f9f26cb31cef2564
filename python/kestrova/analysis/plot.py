# SPDX-License-Identifier: MIT
"""Plots of a log: the pH (left axis) and the potential in mV (right axis)
against time, or against the volume typed in volume mode, with the
equivalence points marked (marks(), from kestrova.analysis where numpy and
scipy can be imported). Made with matplotlib, which only this module needs
(Debian: python3-matplotlib).
"""

from __future__ import annotations

import argparse
import math
import os
import secrets
from typing import Any, List, Optional, Sequence, Tuple

from ..records import Row, seconds_since_first

#: The size of a plot: 10 x 6 inches at 100 dots per inch, so a PNG of
#: 1000 x 600 pixels.
FIGURE_INCHES = (10.0, 6.0)
DPI = 100

FORMATS = (".png", ".svg")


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
    require_matplotlib()
    from matplotlib.figure import Figure

    if by_volume is None:
        by_volume = any(row.volume is not None for row in rows)
    if by_volume:
        rows = [row for row in rows if row.volume is not None]
        x = [float(row.volume) for row in rows]  # type: ignore[arg-type]
        x_label = "volume added"
    elif rows:
        x = seconds_since_first(rows)
        span = max(x) if x else 0.0
        unit, scale = ("s", 1.0) if span < 600 else ("min", 60.0) if span < 36000 else ("h", 3600.0)
        x = [v / scale for v in x]
        # Marks against the time come in seconds, as the analysis gives them.
        marks = [(x_mark / scale, ph_mark, label) for x_mark, ph_mark, label in marks]
        x_label = "time (%s)" % unit
    else:
        x, x_label = [], "time (s)"

    # matplotlib's scales work out spans of the values; a span beyond the
    # largest float (volumes typed as 1e308 and -1e308) breaks them.
    columns: List[Tuple[Sequence[Optional[float]], str]] = [
        (x, "x axis"), ([row.ph for row in rows], "pH"), ([row.mv for row in rows], "potential")]
    for values, what in columns:
        known = [v for v in values if v is not None]
        if known and not math.isfinite(max(known) - min(known)):
            raise ValueError("%s: the %s values are too far apart to draw" % (path, what))

    figure = Figure(figsize=FIGURE_INCHES, dpi=DPI)
    ph_axis = figure.subplots()
    mv_axis = ph_axis.twinx()
    ph_line, = ph_axis.plot(x, [_value(row.ph) for row in rows], color="tab:blue", marker=".",
                            markersize=4, linewidth=1.2, label="pH")
    mv_line, = mv_axis.plot(x, [_value(row.mv) for row in rows], color="tab:orange", marker=".",
                            markersize=4, linewidth=1.2, label="potential (mV)")
    for x_mark, ph_mark, label in marks:
        ph_axis.axvline(x_mark, color="tab:red", linewidth=0.8, linestyle="--")
        ph_axis.plot([x_mark], [ph_mark], marker="o", color="tab:red")
        ph_axis.annotate(label, (x_mark, ph_mark), textcoords="offset points", xytext=(6, -14),
                         color="tab:red", fontsize=8)
    ph_axis.set_xlabel(x_label)
    ph_axis.set_ylabel("pH", color="tab:blue")
    mv_axis.set_ylabel("potential (mV)", color="tab:orange")
    ph_axis.tick_params(axis="y", colors="tab:blue")
    mv_axis.tick_params(axis="y", colors="tab:orange")
    ph_axis.grid(True, alpha=0.3)
    # Above the axes: inside, the legend would hide a part of some curve.
    ph_axis.legend(handles=[ph_line, mv_line], loc="lower right", bbox_to_anchor=(1.0, 1.0),
                   ncol=2, frameon=False, borderaxespad=0.3)
    if title is None and rows:
        first, last = rows[0].time[:19].replace("T", " "), rows[-1].time[:19].replace("T", " ")
        if first[:10] == last[:10]:
            last = last[11:]
        title = "%s to %s, %d reading%s" % (first, last, len(rows), "" if len(rows) == 1 else "s")
    if title:
        ph_axis.set_title(title, loc="left")
    figure.tight_layout()
    save(figure, path)


def marks(rows: Sequence[Row], by_volume: Optional[bool] = None
          ) -> Tuple[List[Tuple[float, float, str]], Optional[str]]:
    """The equivalence points of a log as plot() marks them (x, value,
    label), found by kestrova.analysis as `analyze` finds them: x is the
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
