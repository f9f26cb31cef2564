# SPDX-License-Identifier: MIT
"""The one analysis of a titration's log: what `analyze` prints, what
`plot` and the logger's plot mark, what the logger announces live and what
the live page shows all come from analyse_rows(), so that they never
disagree.

    >>> from kestrova.analysis.analysis import AnalysisSettings, analyse_rows
    >>> result = analyse_rows(read_csv("log.csv"), AnalysisSettings())
    >>> [p.volume for p in result.points]
    [12.503]

The rows are a log's, in log order, strike rows included: a reading that a
later strike row takes back is left out, and said so; the strike rows
themselves are never analysed. The x of a reading is its volume (volume
mode), the rate times its time since the first reading (--rate), or, for a
log without volumes and without a rate, its time since the first reading in
seconds: the points of such a log are times, as a motorised burette's user
reads them.

Needs numpy and scipy (through kestrova.analysis.titration).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

# titration first: where numpy or scipy is missing, its error says what to
# install.
from . import titration
from ..records import LogColumns, Row

import numpy as np  # noqa: E402  (after titration, for its message)

__all__ = ["AnalysisSettings", "Point", "HalfPoint", "Concentration", "FitResult", "Analysis",
           "CannotAnalyse", "FitError", "analyse_rows", "PKA_LABEL"]

#: The arrays of the analysis.
FloatArray = titration.FloatArray

#: What the pH at a half-equivalence point estimates: the pKa as the
#: solution's ionic strength makes it appear, not the tabulated one.
PKA_LABEL = "apparent pKa (at this ionic strength)"

#: The fit describes the curve poorly when its pH residual is more than this
#: many times the scatter of the readings (titration.scatter), which is
#: taken as at least POOR_FIT_FLOOR pH (the meter's rounding to 0.01).
POOR_FIT_FACTOR = 3.0
POOR_FIT_FLOOR = 0.01 / math.sqrt(12.0)


class CannotAnalyse(ValueError):
    """The rows hold no curve to analyse."""


class FitError(ValueError):
    """The model does not converge on the curve."""


@dataclass(frozen=True)
class AnalysisSettings:
    """What to analyse and how; the defaults are those of `analyze`.

    channel: "ph" or "mv" (a redox titration).
    rate: mL/min for a log taken while the titrant flows at a constant
        rate (the volume is the rate times the time); None: the volumes typed.
    by_volume: True: the volumes typed; False: the time (or the rate times
        it); None: the volumes when some reading has one.
    model: "acid:N" or "base:N" to fit the whole curve, or None.
    titrant_concentration, sample_volume: mol/L and mL, for the
        concentration and the fit.
    min_jump: the least rise of a jump (None: 0.5 pH or 30 mV).
    min_jump_fraction: the least rise of a jump as a fraction of the
        largest rise of the curve.
    offset: fit an electrode offset (pH) with the model.
    max_points: the most points reported.
    """

    channel: str = "ph"
    rate: Optional[float] = None
    by_volume: Optional[bool] = None
    model: Optional[str] = None
    titrant_concentration: Optional[float] = None
    sample_volume: Optional[float] = None
    min_jump: Optional[float] = None
    min_jump_fraction: float = titration.DEFAULT_MIN_JUMP_FRACTION
    offset: bool = True
    max_points: int = titration.MAX_POINTS


@dataclass(frozen=True)
class Point:
    """An equivalence point: its x (mL, or s for a time log), the value
    there, one standard uncertainty of x, the Gran plot's x for it (None
    where the Gran plot does not apply) and the readings past its jump."""

    volume: float
    value: float
    uncertainty: float
    gran_volume: Optional[float]
    readings_past: int
    gran_uncertainty: Optional[float] = None


@dataclass(frozen=True)
class HalfPoint:
    """Half way to an equivalence point: its x, the value there, and what
    that value estimates."""

    volume: float
    value: float
    label: str


@dataclass(frozen=True)
class Concentration:
    """The analyte's concentration (mol/L), its standard uncertainty, and
    what it comes from."""

    value: float
    error: float
    basis: str


@dataclass(frozen=True)
class FitResult:
    """The charge-balance fit: the model, pKa values (ascending) with their
    errors, the concentration, the electrode offset (pH) with its error
    (0 and 0 with --no-offset), the rms of the pH residuals, and `rms`,
    the rms of the weighted residuals times 0.01 (pH in the buffer, mL on
    the jump), which the fit minimises."""

    model: str
    pka: Tuple[float, ...]
    pka_error: Tuple[float, ...]
    concentration: Concentration
    offset: float
    offset_error: float
    residual_ph: float
    rms: float


@dataclass(frozen=True)
class Analysis:
    """The results of one log."""

    points: Tuple[Point, ...]
    half_points: Tuple[HalfPoint, ...]
    #: (index into the rows, why), for each reading left out by a rule.
    left_out: Tuple[Tuple[int, str], ...]
    notes: Tuple[str, ...]
    x_kind: str  #: "volume" or "time"
    concentration: Optional[Concentration]
    fit: Optional[FitResult]
    channel: str
    #: The curve analysed (titration.Curve): its x and values in order of x.
    curve_x: FloatArray = field(repr=False, compare=False)
    curve_y: FloatArray = field(repr=False, compare=False)

    @property
    def readings(self) -> int:
        """The number of distinct x of the curve analysed."""
        return int(self.curve_x.size)

    def to_json(self) -> Dict[str, Any]:
        """The object that `analyze --json` prints."""
        fit: Optional[Dict[str, Any]] = None
        if self.fit is not None:
            f = self.fit
            fit = {"model": f.model, "pka": list(f.pka), "pka_error": list(f.pka_error),
                   "concentration": f.concentration.value,
                   "concentration_error": f.concentration.error,
                   "concentration_basis": f.concentration.basis,
                   "offset": f.offset, "offset_error": f.offset_error,
                   "residual_ph": f.residual_ph, "rms": f.rms}
        c = self.concentration
        return {
            "equivalence_points": [{"volume": p.volume, "value": p.value,
                                    "uncertainty": p.uncertainty,
                                    "gran_volume": p.gran_volume} for p in self.points],
            "half_equivalence_points": [{"volume": h.volume, "value": h.value,
                                         "label": h.label} for h in self.half_points],
            "concentration": None if c is None else c.value,
            "concentration_error": None if c is None else c.error,
            "concentration_basis": None if c is None else c.basis,
            "fit": fit,
            "x": self.x_kind,
            "left_out": [{"row": i, "why": why} for i, why in self.left_out],
        }


def _plural(n: int, one: str, many: str) -> str:
    return one if n == 1 else many


def _point_concentration(points: Sequence[titration.EquivalencePoint], rises: Sequence[float],
                         model: Optional[titration.Model], titrant: float, sample: float,
                         notes: List[str]) -> Optional[Concentration]:
    """The concentration from an equivalence point: without a model, or
    with one of a single proton, the largest jump at 1:1; with N protons,
    the N-th point divided by N. None, with a note, where there is none."""
    if not points:
        notes.append("no concentration: no equivalence point")
        return None
    n = 1 if model is None else model.protons
    if n == 1:
        i = int(np.argmax(rises)) if len(rises) == len(points) else 0
        basis = "the largest jump (equivalence point %d), 1:1" % (i + 1)
    elif len(points) >= n:
        i = n - 1
        basis = "equivalence point %d of %s, divided by %d" % (n, model, n)
    else:
        notes.append("no concentration from an equivalence point: %s takes point %d, and %d "
                     "%s found" % (model, n, len(points), "was" if len(points) == 1 else "were"))
        return None
    c, error = titration.concentration(points[i], titrant, sample, 1.0 / n)
    return Concentration(c, error, basis)


def analyse_rows(rows: Union[Sequence[Row], LogColumns], settings: AnalysisSettings
                 ) -> Analysis:
    """The analysis of a log's rows (log order, strike rows included), as
    read_csv() gives them, or as read_columns() does.

    Raises:
        CannotAnalyse: no curve: no volumes (and no rate), every reading
            failed, fewer than titration.MIN_READINGS distinct volumes, or
            volumes too far apart to compute with.
        FitError: the model does not converge on the curve.
        ValueError: settings that do not go together.
    """
    s = settings
    if s.channel not in ("ph", "mv"):
        raise ValueError("not a channel: %r (ph or mv)" % s.channel)
    model = titration.parse_model(s.model) if s.model else None
    if model is not None and s.channel != "ph":
        raise ValueError("a model fits the pH: it cannot go with the mV channel")
    if model is not None and not (s.titrant_concentration and s.sample_volume):
        raise ValueError("a model needs the titrant's concentration and the sample's volume")
    notes: List[str] = []
    left_out: List[Tuple[int, str]] = []

    # The readings: neither strike rows nor the readings they take back.
    log = rows if isinstance(rows, LogColumns) else LogColumns.from_rows(rows)
    reading = np.ones(len(log), dtype=bool)
    reading[log.strike_rows] = False
    for i, time_cell, by in log.struck:
        volume = float(log.volume[i])
        left_out.append((i, "struck out by row %d" % by))
        notes.append("row %d (%s) left out: struck out by row %d"
                     % (i, time_cell if math.isnan(volume) else "%g mL" % volume, by))
        reading[i] = False
    index = np.flatnonzero(reading)
    # Without strikes, the columns themselves (a long log is not copied).
    of_readings: Any = slice(None) if index.size == len(log) else index

    by_volume = s.by_volume
    if s.rate is not None:
        by_volume = False
    elif by_volume is None:
        by_volume = not bool(np.isnan(log.volume[index]).all())
    x_kind = "volume" if (by_volume or s.rate is not None) else "time"
    if by_volume:
        x = log.volume[of_readings]
        missing = int(np.isnan(x).sum())
        if index.size and missing == index.size:
            raise CannotAnalyse("no volumes: give --rate ML_PER_MIN for a log taken while "
                                "the titrant flows at a constant rate")
        if missing:
            notes.append("%d row%s without a volume left out" % (missing,
                                                                 _plural(missing, "", "s")))
    else:
        x = log.seconds_since_first(of_readings)
        if s.rate is not None:
            x = titration.volume_from_time(x, s.rate)
    channel_name = "pH" if s.channel == "ph" else "mV"
    y = (log.ph if s.channel == "ph" else log.mv)[of_readings]
    with_x = ~np.isnan(x)
    failed = int(np.isnan(y[with_x]).sum())
    if with_x.any() and failed == int(with_x.sum()):
        raise CannotAnalyse("every reading failed: no %s value to analyse" % channel_name)
    if failed:
        notes.append("%d failed reading%s left out" % (failed, _plural(failed, "", "s")))
    good = with_x & ~np.isnan(y)
    rows_of = index.astype(np.int64, copy=False)
    if not good.all():
        rows_of, x, y = rows_of[good], x[good], y[good]
    if x.size and not math.isfinite(float(x.max()) - float(x.min())):
        raise CannotAnalyse("the %s are too far apart to compute with"
                            % ("volumes" if x_kind == "volume" else "times"))
    distinct = int(np.unique(x).size)
    if distinct < titration.MIN_READINGS:
        raise CannotAnalyse("%d reading%s of distinct %s: at least %d are needed"
                            % (distinct, _plural(distinct, "", "s"),
                               "volumes" if x_kind == "volume" else "times",
                               titration.MIN_READINGS))

    unit = "mL" if x_kind == "volume" else "s"
    readings_before = x.size
    # Volumes typed wrong, in the order typed (a time never is).
    if x_kind == "volume" and s.rate is None:
        wrong = titration.misplaced_volumes(x, y, s.channel)
        for j in wrong:
            row = int(rows_of[j])
            left_out.append((row, "volume %g mL out of order, and its reading (%g %s) does not "
                                  "fit the curve there" % (x[j], y[j], channel_name)))
            notes.append("row %d left out: its volume %g mL breaks the order of the volumes "
                         "typed before and after it (%g, %g mL), and its reading %g %s does "
                         "not fit the curve there: a volume typed wrong?"
                         % (row, x[j], x[j - 1], x[j + 1], y[j], channel_name))
        if wrong:
            keep = np.ones(x.size, dtype=bool)
            keep[wrong] = False
            x, y, rows_of = x[keep], y[keep], rows_of[keep]

    # In order of x, the readings of an x given more than once averaged:
    # each point of the curve knows its rows. A curve of more distinct x
    # than lone readings are looked for on (a long time log) is not sorted
    # for them: for a million rows, time and memory for nothing.
    few = distinct - (readings_before - x.size) <= titration.MAX_CURVE_POINTS
    order = np.argsort(x, kind="stable") if few else np.zeros(0, dtype=np.int64)
    xs, ys, rs = x[order], y[order], rows_of[order]
    cv, start, counts = np.unique(xs, return_index=True, return_counts=True)
    cy = np.add.reduceat(ys, start) / counts if xs.size else ys
    if few and cv.size <= titration.MAX_CURVE_POINTS:
        groups = np.split(rs, start[1:])
        lone = titration.lone_readings(cv, cy, s.channel)
        for i in lone:
            rows_here = [int(r) for r in groups[i]]
            why = ("a lone reading far off the curve (%g %s at %g %s, its neighbours %g and "
                   "%g)" % (cy[i], channel_name, cv[i], unit, cy[i - 1], cy[i + 1]))
            left_out.extend((r, why) for r in rows_here)
            notes.append("row%s %s left out: %s" % (_plural(len(rows_here), "", "s"),
                                                    ", ".join(map(str, rows_here)), why))
        if lone:
            keep = np.ones(cv.size, dtype=bool)
            keep[lone] = False
            dropped = set(int(r) for i in lone for r in groups[i])
            retain = np.array([int(r) not in dropped for r in rows_of], dtype=bool)
            x, y, rows_of = x[retain], y[retain], rows_of[retain]
    left_out.sort()

    detection = titration.detect(x, y, channel=s.channel, min_jump=s.min_jump,
                                 max_points=s.max_points,
                                 min_jump_fraction=s.min_jump_fraction)
    notes.extend(detection.notes)
    found = list(detection.points)
    cx, cy = detection.curve.volume, detection.curve.value
    grans: List[Optional[Tuple[float, float]]] = [None] * len(found)
    if found and s.channel == "ph" and s.sample_volume:
        grans[-1] = titration.gran_volume(cx, cy, found[-1], s.sample_volume)
    points = tuple(Point(p.volume, p.value, p.uncertainty,
                         None if g is None else g[0], past, None if g is None else g[1])
                   for p, past, g in zip(found, detection.readings_past, grans))
    for i, p in enumerate(points, 1):
        if p.gran_volume is not None and p.gran_uncertainty is not None:
            # Twice the combined standard uncertainty: a note that fires on
            # one good curve in three would teach to ignore it.
            apart = abs(p.gran_volume - p.volume)
            if apart > 2.0 * math.hypot(p.uncertainty, p.gran_uncertainty):
                notes.append("equivalence point %d: the Gran plot puts it at %.3f +- %.2g %s, "
                             "%.3f %s from the derivative's (+- %.2g): more than twice their "
                             "combined uncertainty; check the readings past the jump"
                             % (i, p.gran_volume, p.gran_uncertainty, unit, apart, unit,
                                p.uncertainty))

    concentration: Optional[Concentration] = None
    fit: Optional[FitResult] = None
    if s.titrant_concentration and s.sample_volume:
        concentration = _point_concentration(found, detection.rises, model,
                                             s.titrant_concentration, s.sample_volume, notes)
    elif s.titrant_concentration or s.sample_volume:
        notes.append("no concentration: it needs both the titrant's concentration and the "
                     "sample's volume")
    if model is not None:
        assert s.titrant_concentration and s.sample_volume
        try:
            f = titration.fit_curve(x, y, model, s.titrant_concentration, s.sample_volume,
                                    found, offset=s.offset)
        except titration.FitFailed as error:
            raise FitError(str(error)) from None
        fit = FitResult(str(model), f.pka, f.pka_error,
                        Concentration(f.concentration, f.concentration_error,
                                      "the fit of %s" % model),
                        f.offset, f.offset_error, f.residual_ph, f.rms)
        if s.offset and abs(f.offset) >= titration.MAX_OFFSET - 0.01:
            notes.append("the electrode offset of the fit reaches its limit (%+g pH): check the "
                         "model, or the electrode's calibration" % f.offset)
        scatter = max(titration.scatter(cx, cy), POOR_FIT_FLOOR)
        if f.residual_ph > POOR_FIT_FACTOR * scatter:
            notes.append("the model %s describes this curve poorly: its pH residual (%.3f rms) "
                         "is more than %g times the scatter of the readings themselves (%.3f "
                         "pH): check the model" % (model, f.residual_ph, POOR_FIT_FACTOR,
                                                   scatter))

    # Half way to each point: without a model, to the first point and
    # between consecutive points; with one, those its pKa values explain
    # (the first N for N protons).
    label = PKA_LABEL if s.channel == "ph" else "half-equivalence"
    halves = titration.half_equivalence_points(cx, cy, found)
    if model is not None:
        halves = halves[:model.protons]
    half = tuple(HalfPoint(h.volume, h.value, label) for h in halves)
    return Analysis(points, half, tuple(left_out), tuple(notes), x_kind, concentration, fit,
                    s.channel, cx, cy)
