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

#: Where the pH half way to a point is below this (or, for a base as the
#: analyte, above STRONG_BASE_PH), the analyte is a strong acid (base): the
#: pH there is its excess, and no pKa is measured.
STRONG_ACID_PH = 2.0
STRONG_BASE_PH = 12.0
STRONG_ACID_LABEL = "strong acid: no pKa (the pH half way is below 2)"
STRONG_BASE_LABEL = "strong base: no pKa (the pH half way is above 12)"

#: The slope of a Nernstian glass electrode at 25 degrees C, mV per pH: what
#: --electrode-slope means for the Gran line on the mV channel.
NERNST_SLOPE = 59.16

#: A Gran line is refused where it rises by less than this fraction of what
#: the titrant's excess gives: an electrode offset of 0.3 pH, or the
#: activity of the ions, changes it by a factor of two at most.
GRAN_SLOPE_FRACTION = 0.5

#: A Gran line moves, widens or confirms a derivative's point only where its
#: readings span at least this fraction of the way from its zero to its last
#: reading: a line through a few readings close together, far from its
#: zero, is placed by their noise, and its zero is given but not combined.
GRAN_LEAST_SPAN = 0.05

#: The first reading's pH further than this from the fit's there: the
#: electrode offset is not identifiable from the curve.
START_PH_GAP = 0.3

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
    #: The titrant is weak: the Gran line of its excess does not apply.
    weak_titrant: bool = False
    #: mV per pH of a glass electrode, for the Gran line on the mV channel
    #: (None: no Gran line there).
    electrode_slope: Optional[float] = None
    #: The alkalinity (mmol/L) of a natural water titrated by an acid.
    alkalinity: bool = False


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
    #: The first and last x of the readings that the Gran line is drawn
    #: through.
    gran_region: Optional[Tuple[float, float]] = None
    #: "derivative" (the jump), "derivative and Gran" (both, combined), or
    #: "Gran" (no jump: the Gran line's zero is the end point).
    method: str = "derivative"
    #: The jump is one step of the readings.
    single_step: bool = False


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
    #: The alkalinity in mmol/L (--alkalinity), with its basis.
    alkalinity: Optional[Concentration] = None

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
                                    "gran_volume": p.gran_volume,
                                    "gran_uncertainty": p.gran_uncertainty,
                                    "gran_region": None if p.gran_region is None
                                    else list(p.gran_region),
                                    "method": p.method, "single_step": p.single_step}
                                   for p in self.points],
            "half_equivalence_points": [{"volume": h.volume, "value": h.value,
                                         "label": h.label} for h in self.half_points],
            "concentration": None if c is None else c.value,
            "concentration_error": None if c is None else c.error,
            "concentration_basis": None if c is None else c.basis,
            "fit": fit,
            "x": self.x_kind,
            "left_out": [{"row": i, "why": why} for i, why in self.left_out],
            "alkalinity": None if self.alkalinity is None else self.alkalinity.value,
            "alkalinity_error": None if self.alkalinity is None else self.alkalinity.error,
            "alkalinity_basis": None if self.alkalinity is None else self.alkalinity.basis,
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
        other = log.mv if s.channel == "ph" else log.ph
        hint = ""
        if not bool(np.isnan(other[of_readings][with_x]).all()):
            hint = " (the log has %s values: --channel %s)" % (
                ("mV", "mv") if s.channel == "ph" else ("pH", "ph"))
        raise CannotAnalyse("every reading failed: no %s value to analyse%s"
                            % (channel_name, hint))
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

    # Volumes far beyond a titration's (fuzzed logs have them) overflow in
    # the arithmetic; what comes of it is checked below: a point that is
    # not finite is refused, not warned about.
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        detection = titration.detect(x, y, channel=s.channel, min_jump=s.min_jump,
                                     max_points=s.max_points,
                                     min_jump_fraction=s.min_jump_fraction)
        notes.extend(detection.notes)
        cx, cy = detection.curve.volume, detection.curve.value
        points, rises, confirmed = _points_with_gran(detection, s, x_kind, unit, notes)
    found = [titration.EquivalencePoint(p.volume, p.value, p.uncertainty) for p in points]

    concentration: Optional[Concentration] = None
    fit: Optional[FitResult] = None
    if s.titrant_concentration and s.sample_volume:
        concentration = _point_concentration(found, rises, model,
                                             s.titrant_concentration, s.sample_volume, notes)
        if concentration is not None and len(points) == 1 and points[0].method == "Gran":
            concentration = Concentration(concentration.value, concentration.error,
                                          "the Gran line's end point (no jump), 1:1")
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
        scatter = max(titration.scatter(cx, cy), POOR_FIT_FLOOR)
        if f.residual_judged > POOR_FIT_FACTOR * scatter:
            notes.append("the model %s describes this curve poorly: its pH residual off the "
                         "jump (%.3f rms, each reading's weighed down by the pH that the "
                         "volume's uncertainty gives it there) is more than %g times the "
                         "scatter of the readings themselves (%.3f pH): check the model"
                         % (model, f.residual_judged, POOR_FIT_FACTOR, scatter))
        if f.start_gap is not None and abs(f.start_gap) > START_PH_GAP:
            notes.append("the first reading's pH (%.2f) is %+.2f pH from the fit's there: the "
                         "electrode offset (%+.3f pH) and the pKa are not identifiable apart "
                         "from this curve, and the pKa may be off by as much"
                         % (float(cy[0]), f.start_gap, f.offset))

    # Half way to each point: without a model, to the first point and
    # between consecutive points; with one, those its pKa values explain
    # (the first N for N protons).
    halves = titration.half_equivalence_points(cx, cy, found)
    if model is not None:
        halves = halves[:model.protons]
    half = tuple(HalfPoint(h.volume, h.value, _half_label(h.value, s.channel)) for h in halves)
    for i, h in enumerate(half, 1):
        if h.label in (STRONG_ACID_LABEL, STRONG_BASE_LABEL):
            notes.append("half-equivalence point %d: pH %.2f, a strong %s's excess: no pKa is "
                         "measured there" % (i, h.value, "acid" if h.value < 7 else "base"))
    alkalinity = _alkalinity(points, confirmed, detection.direction, s, x_kind, notes)
    return Analysis(points, half, tuple(left_out), tuple(notes), x_kind, concentration, fit,
                    s.channel, cx, cy, alkalinity)


def _half_label(value: float, channel: str) -> str:
    """What the value half way to a point estimates."""
    if channel != "ph":
        return "half-equivalence"
    # Decided on the value as printed (two decimals), so that a pH printed
    # as 2.00 is not called below 2.
    value = round(value, 2)
    if value < STRONG_ACID_PH:
        return STRONG_ACID_LABEL
    if value > STRONG_BASE_PH:
        return STRONG_BASE_LABEL
    return PKA_LABEL


def _gran_refusal(s: AnalysisSettings, x_kind: str) -> Optional[str]:
    """Why the Gran line cannot be drawn on this log at all, or None."""
    if not s.sample_volume:
        return "it needs the sample's volume (--sample-volume)"
    if s.weak_titrant:
        return ("the titrant is weak (--weak-titrant): its excess does not set the pH"
                if s.channel == "ph" else
                "the titrant is weak (--weak-titrant): the Gran line of its excess does not "
                "apply")
    if x_kind != "volume":
        return "the log has no volumes (give --rate): the Gran function needs them"
    if s.channel == "mv" and s.electrode_slope is None:
        return ("on the mV channel it needs the electrode's slope (--electrode-slope; %g mV/pH "
                "is a Nernstian glass electrode at 25 degrees C)" % NERNST_SLOPE)
    return None


def _points_with_gran(detection: titration.Detection, s: AnalysisSettings, x_kind: str,
                      unit: str, notes: List[str]
                      ) -> Tuple[Tuple[Point, ...], List[float], Optional[int]]:
    """The points of the detection, each with the Gran line past it where
    it is drawn (and combined with it), or the Gran line's zero as the end
    point where no jump is found and the line is clear; the notes say where
    and why it is not given. Returns the points, their rises, and the index
    of the point that a Gran line confirms (the last such), or None."""
    cx, cy = detection.curve.volume, detection.curve.value
    found = list(detection.points)
    refusal = _gran_refusal(s, x_kind)
    direction = detection.direction
    if s.channel == "mv" and s.electrode_slope is not None:
        # A glass electrode's potential falls as the pH rises.
        gy = -cy / s.electrode_slope
    else:
        gy = cy
    gran_direction = 1.0 if gy[-1] >= gy[0] else -1.0
    lines: List[Optional[titration.GranLine]] = [None] * len(found)
    if refusal is not None:
        if found:
            notes.append("no Gran volume: %s" % refusal)
    else:
        assert s.sample_volume
        for i, p in enumerate(found):
            before = found[i + 1].volume if i + 1 < len(found) else None
            line = titration.gran_line(cx, gy, s.sample_volume, after=p.volume, before=before,
                                       direction=gran_direction)
            why = line.why or _excess_refusal(line, cx, cy, s, gran_direction)
            if why:
                notes.append("equivalence point %d: no Gran volume: %s" % (i + 1, why))
                continue
            lines[i] = line
    points: List[Point] = []
    rises = list(detection.rises)
    confirmed: Optional[int] = None
    single = detection.single_step or (False,) * len(found)
    steps = detection.steps or (0.0,) * len(found)
    estimates = detection.estimates or tuple((p.volume,) for p in found)
    for i, p in enumerate(found):
        drawn = lines[i]
        volume, uncertainty, method = p.volume, p.uncertainty, "derivative"
        if drawn is not None and drawn.volume is not None and drawn.uncertainty is not None:
            gv, gu = drawn.volume, drawn.uncertainty
            apart = abs(gv - p.volume)
            region = drawn.region or (gv, gv)
            if region[1] - region[0] < GRAN_LEAST_SPAN * (region[1] - gv):
                notes.append("equivalence point %d: the Gran line is drawn through %d readings "
                             "over %.3g %s only, %.3g %s from its zero (%.3f %s): too short a "
                             "line to move or widen the derivative's point"
                             % (i + 1, drawn.readings, region[1] - region[0], unit,
                                region[1] - gv, unit, gv, unit))
            elif apart > 2.0 * math.hypot(p.uncertainty, gu):
                # Twice the combined standard uncertainty: a note that fires
                # on one good curve in three would teach to ignore it.
                notes.append("equivalence point %d: the Gran plot puts it at %.3f +- %.2g %s, "
                             "%.3f %s from the derivative's (+- %.2g): more than twice their "
                             "combined uncertainty; check the readings past the jump"
                             % (i + 1, gv, gu, unit, apart, unit, p.uncertainty))
                # The derivative's point stands, known no better than the
                # spread of the methods.
                uncertainty = max(uncertainty,
                                  titration.method_spread(tuple(estimates[i]) + (gv,)))
            else:
                # Both methods, weighed by their uncertainties; the point is
                # known no better than their spread nor than the readings'
                # spacing at its jump.
                confirmed = i
                method = "derivative and Gran"
                wd, wg = 1.0 / max(p.uncertainty, 1e-300) ** 2, 1.0 / max(gu, 1e-300) ** 2
                volume = (wd * p.volume + wg * gv) / (wd + wg)
                uncertainty = max(1.0 / math.sqrt(wd + wg),
                                  titration.method_spread(tuple(estimates[i]) + (gv,)),
                                  steps[i] / math.sqrt(12.0))
            points.append(Point(volume, float(np.interp(volume, cx, cy)), uncertainty, gv,
                                detection.readings_past[i], gu, drawn.region, method,
                                bool(single[i])))
        else:
            points.append(Point(volume, p.value, uncertainty, None, detection.readings_past[i],
                                None, None, method, bool(single[i])))
    gran_end = False
    if not found and refusal is None:
        assert s.sample_volume
        line = titration.gran_line(cx, gy, s.sample_volume, direction=gran_direction)
        why = line.why or _excess_refusal(line, cx, cy, s, gran_direction)
        if not why and line.r2 < titration.GRAN_CLEAR_R2:
            why = ("its readings are not clearly on a line (r squared %.4f, under %g)"
                   % (line.r2, titration.GRAN_CLEAR_R2))
        if not why and line.volume is not None and not line.volume > 0:
            why = "its zero (%g %s) is no volume added" % (line.volume, unit)
        if why or line.volume is None or line.uncertainty is None or line.region is None:
            notes.append("no end point from the Gran line either: %s" % why)
        else:
            gran_end = True
            confirmed = 0
            at = float(np.interp(line.volume, cx, cy))
            points.append(Point(line.volume, at, line.uncertainty, line.volume, line.readings,
                                line.uncertainty, line.region, "Gran"))
            rises = [float(np.ptp(cy))]
            notes.append("end point from the Gran line alone (no jump): %.3f +- %.2g %s, "
                         "drawn through the %d readings from %g to %g %s"
                         % (line.volume, line.uncertainty, unit, line.readings,
                            line.region[0], line.region[1], unit))
            if line.volume < cx[0]:
                notes.append("the readings start past the end point: the Gran line puts it at "
                             "%.3f %s, before the first reading (%g %s); the value given there "
                             "is the first reading's" % (line.volume, unit, cx[0], unit))
    elif not found and refusal is not None and s.sample_volume:
        notes.append("no end point from the Gran line either: %s" % refusal)
    if confirmed is not None and detection.open_notes:
        # The Gran line has readings past the end point: the curve is
        # complete, whatever its last steps look like.
        for text in detection.open_notes:
            if text in notes:
                notes.remove(text)
        if gran_end and detection.open_start is not None and points[0].volume >= cx[0]:
            notes.append("the curve is steepest from its first reading on: the readings "
                         "start within the jump")
    for q in points:
        if not all(math.isfinite(z) for z in (q.volume, q.value, q.uncertainty)):
            raise CannotAnalyse("the %s give no finite point" % (
                "volumes" if x_kind == "volume" else "times"))
    return tuple(points), rises, confirmed


def _excess_refusal(line: titration.GranLine, cx: FloatArray, cy: FloatArray,
                    s: AnalysisSettings, direction: float) -> str:
    """Why the readings of a Gran line are not where a strong titrant's
    excess sets the pH, or "": on the pH channel, at GRAN_PH_ACID and below
    for an acid as the titrant, GRAN_PH_BASE and above for a base; and,
    with the titrant's concentration, the line rising by at least
    GRAN_SLOPE_FRACTION of what its excess gives (a further proton taking
    up titrant, as phosphoric acid's third does past its second point,
    makes it rise far slower)."""
    if s.channel != "ph" or line.region is None:
        return ""
    inside = (cx >= line.region[0]) & (cx <= line.region[1])
    values = cy[inside]
    if s.titrant_concentration and s.sample_volume and values.size >= 2:
        # The excess in mol/L times the volume: 10^-pH of an acid,
        # 10^(pH - 14) of a base (water's ion product at 25 degrees C).
        excess = (s.sample_volume + cx[inside]) * 10.0 ** (
            -values if direction < 0 else values - 14.0)
        rate = float(np.polyfit(cx[inside], excess, 1)[0])
        if rate < GRAN_SLOPE_FRACTION * s.titrant_concentration:
            return ("the line rises by %.2g of what the titrant's excess gives (%g mol/L): "
                    "something else takes up the titrant there" % (
                        rate / s.titrant_concentration, s.titrant_concentration))
    if direction < 0 and float(values.max()) > titration.GRAN_PH_ACID:
        return ("its readings (up to pH %.2f) are not where an acid titrant's excess sets the "
                "pH (%g and below)" % (float(values.max()), titration.GRAN_PH_ACID))
    if direction > 0 and float(values.min()) < titration.GRAN_PH_BASE:
        return ("its readings (down to pH %.2f) are not where a base titrant's excess sets the "
                "pH (%g and above)" % (float(values.min()), titration.GRAN_PH_BASE))
    return ""


def _alkalinity(points: Sequence[Point], confirmed: Optional[int], direction: float,
                s: AnalysisSettings, x_kind: str, notes: List[str]) -> Optional[Concentration]:
    """The alkalinity (mmol/L) of a water titrated by an acid: the titrant's
    equivalents at the end point that the Gran line confirms (else the last
    point) per litre of sample."""
    if not s.alkalinity:
        return None
    if not (s.titrant_concentration and s.sample_volume) or x_kind != "volume":
        notes.append("no alkalinity: it needs the titrant's concentration, the sample's "
                     "volume, and volumes")
        return None
    # A glass electrode's potential falls as the pH rises: on the mV
    # channel a rising potential is an acid titrant's falling pH.
    if (direction > 0) == (s.channel == "ph"):
        notes.append("no alkalinity: the pH rises, so the titrant is no acid" if s.channel == "ph"
                     else "no alkalinity: the potential falls (the pH rises), so the titrant "
                     "is no acid")
        return None
    if not points:
        notes.append("no alkalinity: no end point")
        return None
    i = confirmed if confirmed is not None else len(points) - 1
    p = points[i]
    basis = ("the end point that the Gran line gives (no jump)" if p.method == "Gran" else
             "equivalence point %d, which the Gran line confirms" % (i + 1)
             if confirmed is not None else
             "equivalence point %d, the last (no Gran line confirms one)" % (i + 1))
    factor = 1000.0 * s.titrant_concentration / s.sample_volume
    return Concentration(factor * p.volume, factor * p.uncertainty, basis)
