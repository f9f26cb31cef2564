# SPDX-License-Identifier: MIT
"""The one analysis of a titration's log: what `analyze` prints, what
`plot` and the logger's plot mark, what the logger announces live and what
the live page shows all come from analyse_rows(), so that they never
disagree.

    >>> from kestrova.analysis import AnalysisSettings, analyse_rows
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

Needs numpy and scipy (through kestrova.titration).
"""

from __future__ import annotations

import datetime
import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

# titration first: where numpy or scipy is missing, its error says what to
# install.
from . import titration
from .records import Row

import numpy as np  # noqa: E402  (after titration, for its message)

__all__ = ["AnalysisSettings", "Point", "HalfPoint", "Concentration", "FitResult", "Analysis",
           "CannotAnalyse", "FitError", "analyse_rows", "PKA_LABEL"]

#: What the pH at a half-equivalence point estimates: the pKa as the
#: solution's ionic strength makes it appear, not the tabulated one.
PKA_LABEL = "apparent pKa (at this ionic strength)"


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
    channel: str = "ph"
    #: The readings analysed: their x and values in order of x.
    curve_x: Any = field(default=None, repr=False, compare=False)
    curve_y: Any = field(default=None, repr=False, compare=False)

    @property
    def readings(self) -> int:
        """The number of distinct x of the curve analysed."""
        return 0 if self.curve_x is None else int(np.size(self.curve_x))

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


def _seconds_since_first(rows: Sequence[Row]) -> List[float]:
    # The time of day of each row, not its elapsed seconds: a file may hold
    # several runs, each counting from its own start. As the plot does.
    try:
        times = [datetime.datetime.fromisoformat(row.time) for row in rows]
        return [(t - times[0]).total_seconds() for t in times]
    except (ValueError, TypeError):
        return [row.elapsed - rows[0].elapsed for row in rows]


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
        notes.append("no concentration from an equivalence point: %s has %d, %d found"
                     % (model, n, len(points)))
        return None
    c, error = titration.concentration(points[i], titrant, sample, 1.0 / n)
    return Concentration(c, error, basis)


def analyse_rows(rows: Sequence[Row], settings: AnalysisSettings) -> Analysis:
    """The analysis of a log's rows (log order, strike rows included).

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
    strikes = {r.struck: i for i, r in enumerate(rows) if r.struck is not None}
    index: List[int] = []
    for i, r in enumerate(rows):
        if r.struck is not None:
            continue
        if r.time in strikes:
            left_out.append((i, "struck out by row %d" % strikes[r.time]))
            notes.append("row %d (%s) left out: struck out by row %d"
                         % (i, "%g mL" % r.volume if r.volume is not None else r.time,
                            strikes[r.time]))
            continue
        index.append(i)
    kept = [rows[i] for i in index]

    by_volume = s.by_volume
    if s.rate is not None:
        by_volume = False
    elif by_volume is None:
        by_volume = any(r.volume is not None for r in kept)
    x_kind = "volume" if (by_volume or s.rate is not None) else "time"
    if by_volume:
        x = np.array([math.nan if r.volume is None else r.volume for r in kept], dtype=float)
        missing = int(np.isnan(x).sum())
        if kept and missing == len(kept):
            raise CannotAnalyse("no volumes: give --rate ML_PER_MIN for a log taken while "
                                "the titrant flows at a constant rate")
        if missing:
            notes.append("%d row%s without a volume left out" % (missing,
                                                                 _plural(missing, "", "s")))
    else:
        x = np.array(_seconds_since_first(kept) if kept else [], dtype=float)
        if s.rate is not None:
            x = s.rate * x / 60.0
    channel_name = "pH" if s.channel == "ph" else "mV"
    y = np.array([math.nan if v is None else v
                  for v in ((r.ph if s.channel == "ph" else r.mv) for r in kept)], dtype=float)
    with_x = ~np.isnan(x)
    failed = int(np.isnan(y[with_x]).sum())
    if with_x.any() and failed == int(with_x.sum()):
        raise CannotAnalyse("every reading failed: no %s value to analyse" % channel_name)
    if failed:
        notes.append("%d failed reading%s left out" % (failed, _plural(failed, "", "s")))
    good = with_x & ~np.isnan(y)
    rows_of = np.array(index, dtype=np.int64)[good] if index else np.zeros(0, dtype=np.int64)
    x, y = x[good], y[good]
    if x.size and not math.isfinite(float(x.max()) - float(x.min())):
        raise CannotAnalyse("the %s are too far apart to compute with"
                            % ("volumes" if x_kind == "volume" else "times"))
    distinct = int(np.unique(x).size)
    if distinct < titration.MIN_READINGS:
        raise CannotAnalyse("%d reading%s of distinct %s: at least %d are needed"
                            % (distinct, _plural(distinct, "", "s"),
                               "volumes" if x_kind == "volume" else "times",
                               titration.MIN_READINGS))

    detection = titration.detect(x, y, channel=s.channel, min_jump=s.min_jump,
                                 max_points=s.max_points)
    notes.extend(detection.notes)
    found = list(detection.points)
    points = tuple(Point(p.volume, p.value, p.uncertainty, None, past)
                   for p, past in zip(found, detection.readings_past))
    label = PKA_LABEL if s.channel == "ph" else "half-equivalence"
    half = tuple(HalfPoint(h.volume, h.value, label)
                 for h in titration.half_equivalence_points(x, y, found))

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
                                    found)
        except titration.FitFailed as error:
            raise FitError(str(error)) from None
        fit = FitResult(str(model), f.pka, f.pka_error,
                        Concentration(f.concentration, f.concentration_error,
                                      "the fit of %s" % model),
                        0.0, 0.0, f.rms, f.rms)
    return Analysis(points, half, tuple(left_out), tuple(notes), x_kind, concentration, fit,
                    s.channel, detection.curve.volume, detection.curve.value)
