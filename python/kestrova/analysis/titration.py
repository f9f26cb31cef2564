# SPDX-License-Identifier: MIT
"""Titration curves: their equivalence points, half-equivalence points, the
analyte's concentration, and a charge-balance fit of the whole curve.

    >>> from kestrova import titration
    >>> titration.equivalence_points(volume, ph)
    [EquivalencePoint(volume=12.503, value=8.72, uncertainty=0.004)]

The curve is given as arrays of volumes (mL) and values (pH, or mV for a
redox titration). Needs numpy and scipy (Debian: python3-numpy,
python3-scipy), unlike the rest of the package: this module is imported only
when a curve is analysed.

An equivalence point is the steepest point of a jump of the curve: the
maximum of its first derivative. The steepest step between two readings
gives the jump; the point is placed between the readings by a least-squares
fit of a sigmoid whose flanks are logarithmic, as those of a titration are
(pH = p0 + s asinh((v - ve)/a) + b (v - ve); its derivative is greatest at
ve), to the readings on both sides. The zero crossing of the second
derivative, interpolated between the two readings around the peak, is a
cross-check, and half its distance from the fit counts in the uncertainty.

A peak of the derivative is a jump only if the derivative falls under half
its peak on both sides within the curve, and the value changes there by at
least the recognition threshold (0.5 pH or 30 mV by default, and ten times
the noise of the readings): a buffer, noise, and a curve that stops before
its jump give no point.
"""

from __future__ import annotations

import importlib
import importlib.util
import math
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Tuple

try:
    import numpy as np
    from numpy.typing import ArrayLike, NDArray
    if importlib.util.find_spec("scipy") is None:
        raise ImportError("No module named 'scipy'")
except ImportError as _error:  # pragma: no cover - depends on the machine
    raise ImportError(
        "the titration analysis needs numpy and scipy, which cannot be imported here (%s); "
        "on Debian: apt install python3-numpy python3-scipy" % _error) from None


class _Imported:
    """A module of scipy, imported where it is first used (a fit, a Gran
    line's error): its import takes longer than reading a log of a million
    rows, and a process that reads a log, or draws it, without either need
    not wait for it."""

    def __init__(self, module: str) -> None:
        self._module = module

    def __getattr__(self, name: str) -> Any:
        return getattr(importlib.import_module(self._module), name)


optimize: Any = _Imported("scipy.optimize")
stats: Any = _Imported("scipy.stats")

# The models by name, which the command line reads without numpy.
from .models import Model as Model, parse_model as parse_model  # noqa: E402

__all__ = ["EquivalencePoint", "HalfEquivalencePoint", "Detection", "Curve", "Model", "Fit",
           "FitFailed", "equivalence_points", "detect", "prepare", "half_equivalence_points",
           "concentration", "parse_model", "fit_curve", "model_volume", "model_ph",
           "volume_from_time", "lone_readings", "misplaced_volumes", "gran_volume", "scatter",
           "MAX_POINTS", "MIN_READINGS", "READINGS_PAST_JUMP", "DEFAULT_MIN_JUMP",
           "DEFAULT_MIN_JUMP_FRACTION", "SPIKE_MIN", "SPIKE_NOISE", "GRAN_FRACTION",
           "GRAN_LINE_FACTOR", "MAX_OFFSET", "method_spread", "detection_noise",
           "reading_resolution", "window_average", "DERIVATIVE_WINDOW", "gran_line", "GranLine"]

#: The arrays of the analysis: volumes, values and their derivatives.
FloatArray = NDArray[np.float64]

#: Automatic titrators report at most this many points on a curve.
MAX_POINTS = 5

#: A curve of fewer readings is not analysed.
MIN_READINGS = 5

#: The recognition threshold: the least change of the value across a jump.
DEFAULT_MIN_JUMP = {"ph": 0.5, "mv": 30.0}

#: A jump counts only if its rise is at least this fraction of the largest
#: rise of the curve.
DEFAULT_MIN_JUMP_FRACTION = 0.25

#: A jump counts only if its rise is at least this many times the noise of
#: the readings.
NOISE_FACTOR = 10.0

#: How many standard deviations of its noise a slope may be off.
SLOPE_Z = 2.5

#: The live logger announces a point once this many readings past its jump
#: (where the slope is back under half its peak) are in.
READINGS_PAST_JUMP = 3

#: Longer curves are averaged over consecutive readings down to about this
#: many points before the derivative is taken: the derivative of dense noisy
#: readings (a time log read every second) would be noise alone.
MAX_CURVE_POINTS = 2000

#: A point whose jump is one step of the readings is said to be so when
#: that step is more than this fraction of its volume.
SINGLE_STEP_NOTE = 0.01

#: The ion product of water at 25 degrees C, in (mol/L)^2.
KW = 1e-14


@dataclass(frozen=True)
class EquivalencePoint:
    """An equivalence point: the volume (mL) with one standard uncertainty,
    and the value (pH or mV) there."""

    volume: float
    value: float
    uncertainty: float


@dataclass(frozen=True)
class HalfEquivalencePoint:
    """Half way to an equivalence point from the one before (or from the
    start): the volume (mL) and the value there. For a weak acid titrated by
    a strong base, the pH there estimates the pKa."""

    volume: float
    value: float


@dataclass(frozen=True)
class Curve:
    """A curve made ready for the analysis: volumes in increasing order,
    each once, and what was done to get there."""

    volume: FloatArray
    value: FloatArray
    notes: Tuple[str, ...]


@dataclass(frozen=True)
class Detection:
    """What the detection found: the points in order of volume, the number of
    readings past each point's jump, and notes (what was done to the
    readings, why no point was found)."""

    points: Tuple[EquivalencePoint, ...]
    readings_past: Tuple[int, ...]
    notes: Tuple[str, ...]
    curve: Curve
    #: The rise of each point's jump (in the curve's direction).
    rises: Tuple[float, ...] = ()
    #: Notes that the curve may stop before its jump (add titrant), which
    #: hold unless the Gran line shows the end point within the readings.
    open_notes: Tuple[str, ...] = ()
    #: For each point, whether its jump is one step of the readings.
    single_step: Tuple[bool, ...] = ()
    #: 1 for a rising curve (a base as the titrant), -1 for a falling one.
    direction: float = 1.0
    #: The recognition threshold used.
    threshold: float = 0.0
    #: For each point, its volume by each method that gave one: the
    #: second derivative's zero, and the sigmoid's middle.
    estimates: Tuple[Tuple[float, ...], ...] = ()
    #: For each point, the step of the readings that holds it.
    steps: Tuple[float, ...] = ()
    #: Where the curve is steepest from its first reading on, and the slope
    #: falls under half that peak: the end of that steep start (the
    #: readings may start within or past a jump; the Gran line tells).
    open_start: Optional[float] = None


def prepare(volume: ArrayLike, value: ArrayLike) -> Curve:
    """The readings with a finite volume and value, in order of volume; the
    readings of a volume given more than once are averaged. Both are said
    in the notes."""
    v = np.asarray(volume, dtype=float).ravel()
    y = np.asarray(value, dtype=float).ravel()
    if v.shape != y.shape:
        raise ValueError("%d volumes for %d values" % (v.size, y.size))
    keep = np.isfinite(v) & np.isfinite(y)
    v, y = v[keep], y[keep]
    notes: List[str] = []
    back = np.flatnonzero(np.diff(v) < 0)
    if back.size:
        first = back[0]
        notes.append("%d volume%s smaller than the one before (the first: %g mL after %g mL); "
                     "they are sorted in by volume"
                     % (back.size, " is" if back.size == 1 else "s are", v[first + 1], v[first]))
        order = np.argsort(v, kind="stable")
        v, y = v[order], y[order]
    if v.size:
        unique, start, counts = np.unique(v, return_index=True, return_counts=True)
        if unique.size < v.size:
            repeated = np.flatnonzero(counts > 1)
            y = np.add.reduceat(y, start) / counts
            v = unique
            notes.append("%d volume%s given more than once (the first: %g mL, %d times); the "
                         "readings of a volume are averaged"
                         % (repeated.size, " is" if repeated.size == 1 else "s are",
                            unique[repeated[0]], counts[repeated[0]]))
    return Curve(v, y, tuple(notes))


def _average_down(v: FloatArray, y: FloatArray, most: int) -> Tuple[FloatArray, FloatArray]:
    """Means over runs of consecutive readings, so that at most about `most`
    points are left."""
    k = int(math.ceil(v.size / most))
    if k <= 1:
        return v, y
    starts = np.arange(0, v.size, k)
    counts = np.diff(np.append(starts, v.size))
    return np.add.reduceat(v, starts) / counts, np.add.reduceat(y, starts) / counts


def _noise(v: FloatArray, y: FloatArray) -> float:
    """A robust estimate of the noise of the readings: the median distance
    of each reading from the line through its two neighbours, scaled to a
    standard deviation. Steep parts of the curve are outliers to it."""
    if v.size < 3:
        return 0.0
    t = (v[1:-1] - v[:-2]) / (v[2:] - v[:-2])
    residual = y[1:-1] - (y[:-2] + t * (y[2:] - y[:-2]))
    scale = np.sqrt(1.0 + t * t + (1.0 - t) ** 2)
    return float(1.4826 * np.median(np.abs(residual) / scale))


def reading_resolution(value: ArrayLike) -> float:
    """The step to which the readings are given: the largest power of ten
    (from 1 down to 10^-6) of which every value is a whole multiple; 0
    where none is (values averaged, or computed)."""
    y = np.asarray(value, dtype=float)
    y = y[np.isfinite(y)]
    if not y.size:
        return 0.0
    for digits in range(0, 7):
        q = 10.0 ** -digits
        scaled = y / q
        if np.all(np.abs(scaled - np.round(scaled)) <= 1e-6 + 1e-9 * np.abs(scaled)):
            return q
    return 0.0


#: The noise of the readings is measured only where the curve is flat: on
#: the readings whose chord (the line through their two neighbours) is no
#: steeper than the median chord, and only where there are this many. A
#: coarse curve has no flat run to measure it on: the bend of its few
#: readings would pass for noise, and the noise is bounded by the readings'
#: resolution instead.
MIN_FLAT_READINGS = 8


def detection_noise(volume: ArrayLike, value: ArrayLike) -> float:
    """The noise that the recognition threshold and the slope's slack are
    taken from: the scatter of the flat readings about the line through
    their neighbours (MIN_FLAT_READINGS of them at least), and never less
    than the rounding of the readings' resolution (the step over the square
    root of 12)."""
    v = np.asarray(volume, dtype=float)
    y = np.asarray(value, dtype=float)
    floor = reading_resolution(y) / math.sqrt(12.0)
    if v.size < 3:
        return floor
    t = (v[1:-1] - v[:-2]) / (v[2:] - v[:-2])
    residual = y[1:-1] - (y[:-2] + t * (y[2:] - y[:-2]))
    scale = np.sqrt(1.0 + t * t + (1.0 - t) ** 2)
    chord = np.abs(y[2:] - y[:-2]) / (v[2:] - v[:-2])
    flat = chord <= np.median(chord)
    if int(flat.sum()) < MIN_FLAT_READINGS:
        return floor
    return max(float(1.4826 * np.median(np.abs(residual[flat]) / scale[flat])), floor)


#: The derivative is taken over a volume window (_noise_window) of at most
#: this fraction of the curve's span (its steps summed, each at most ten
#: times the median step): readings closer together than the window (the
#: small doses of an automatic titrator near its end point) are averaged
#: over it first, so that the noise of the electrode over a tiny dose
#: neither fakes a steep step nor hides the real one.
DERIVATIVE_WINDOW = 0.002


def _noise_window(v: FloatArray, y: FloatArray, span: float) -> float:
    """The volume window of the derivative: the step over which the noise
    of two readings alone (SLOPE_Z standard deviations of their difference)
    would make a quarter of the curve's steepest slope, seen over a hundredth
    of its span; at most DERIVATIVE_WINDOW of the span."""
    if not span > 0:
        return 0.0
    coarse_v, coarse_y = window_average(v, y, 0.01 * span)
    if coarse_v.size < 2:
        return 0.0
    peak = float(np.max(np.abs(np.diff(coarse_y) / np.diff(coarse_v))))
    if not peak > 0:
        return 0.0
    noise = detection_noise(v, y)
    return min(DERIVATIVE_WINDOW * span, 4.0 * SLOPE_Z * math.sqrt(2.0) * noise / peak)


def window_average(v: FloatArray, y: FloatArray, width: float) -> Tuple[FloatArray, FloatArray]:
    """Means over consecutive runs of readings, each run starting at a
    reading and taking those less than `width` beyond it: readings at least
    `width` apart are left as they are."""
    if v.size < 2 or not width > 0 or float(np.min(np.diff(v))) >= width:
        return v, y
    starts = [0]
    first = v[0]
    for i in range(1, v.size):
        if v[i] - first >= width:
            starts.append(i)
            first = v[i]
    if len(starts) == v.size:
        return v, y
    index = np.asarray(starts)
    counts = np.diff(np.append(index, v.size))
    return (np.asarray(np.add.reduceat(v, index) / counts, dtype=np.float64),
            np.asarray(np.add.reduceat(y, index) / counts, dtype=np.float64))


#: A lone reading is left out when it reverses both ways by more than this
#: (pH or mV) and SPIKE_NOISE times the noise of the readings.
SPIKE_MIN = {"ph": 0.3, "mv": 18.0}
SPIKE_NOISE = 6.0


def _far_off(v: FloatArray, y: FloatArray, channel: str) -> float:
    """How far a reading must be from where the curve puts it to be taken as
    a fault rather than noise."""
    return max(SPIKE_MIN[channel], SPIKE_NOISE * _noise(v, y))


def lone_readings(volume: ArrayLike, value: ArrayLike, channel: str = "ph") -> List[int]:
    """The indices of the lone readings of a curve (distinct volumes in
    increasing order) that reverse both ways: above both neighbours, or
    below both, by more than the larger of SPIKE_MIN and SPIKE_NOISE times
    the noise. A bubble on the electrode, a reading taken while stirring:
    left in, one would split a jump in two or make one of its own."""
    v = np.asarray(volume, dtype=float)
    y = np.asarray(value, dtype=float)
    if v.size < MIN_READINGS:
        return []
    limit = _far_off(v, y, channel)
    up = y[1:-1] - y[:-2]
    down = y[1:-1] - y[2:]
    reverses = (np.sign(up) == np.sign(down)) & (np.minimum(np.abs(up), np.abs(down)) > limit)
    out: List[int] = []
    for i in (np.flatnonzero(reverses) + 1).tolist():
        # One of two neighbours far off is the neighbour's fault, not this
        # reading's: only lone ones.
        if not out or out[-1] != i - 1:
            out.append(int(i))
    return out


def misplaced_volumes(volume: ArrayLike, value: ArrayLike, channel: str = "ph") -> List[int]:
    """The indices, in the order typed, of the readings whose volume was
    surely typed wrong: it breaks the order of its neighbours on both sides
    (smaller than the one before and the one after, or larger than both,
    where these two are in order, as 2 after 11.5 or 95 for 9.5), and the
    reading disagrees with the curve where that volume would put it, by more
    than a lone reading may. Two entries typed in the other order each
    agree with the curve where they are sorted in, and stay."""
    v = np.asarray(volume, dtype=float)
    y = np.asarray(value, dtype=float)
    if v.size < MIN_READINGS:
        return []
    middle = v[1:-1]
    candidates = (np.flatnonzero((v[:-2] <= v[2:]) & ((middle < v[:-2]) | (middle > v[2:])))
                  + 1).tolist()
    if not candidates:
        return []
    order = np.argsort(v, kind="stable")
    limit = _far_off(v[order], y[order], channel)
    out = []
    for j in candidates:
        others = np.ones(v.size, dtype=bool)
        others[j] = False
        ov, oy = v[others], y[others]
        below, above = ov <= v[j], ov >= v[j]
        near = []
        if below.any():
            near.append(oy[below][np.argmax(ov[below])] if not np.any(ov[below] == v[j])
                        else oy[ov == v[j]].mean())
        if above.any():
            near.append(oy[above][np.argmin(ov[above])])
        low, high = min(near) - limit, max(near) + limit
        if not low <= y[j] <= high:
            out.append(j)
    return out


def scatter(volume: ArrayLike, value: ArrayLike) -> float:
    """The scatter of a curve's readings (one standard deviation, in their
    unit): the distance of each from the line through its neighbours, robust
    to the steep parts."""
    return _noise(np.asarray(volume, dtype=float), np.asarray(value, dtype=float))


def _second_derivative_crossing(v: FloatArray, slope: FloatArray, k: int) -> float:
    """Where the second derivative crosses zero between readings k and k+1,
    around the steepest step k, interpolated linearly."""
    before = (slope[k] - slope[k - 1]) / ((v[k + 1] - v[k - 1]) / 2.0)
    after = (slope[k + 1] - slope[k]) / ((v[k + 2] - v[k]) / 2.0)
    if not before > after:
        return float((v[k] + v[k + 1]) / 2.0)
    return float(v[k] + (v[k + 1] - v[k]) * before / (before - after))


def _sigmoid_fit(v: FloatArray, y: FloatArray, k: int, left: int, right: int,
                 direction: float, start: float) -> Optional[Tuple[float, float, float]]:
    """The fit of the logarithmic sigmoid to the readings around the jump of
    steps left..right (steepest step k): (ve, its standard error, the value
    at ve), or None if it does not converge."""
    n = v.size
    lo, hi = max(0, left - 3), min(n - 1, right + 4)
    xs, ys = v[lo:hi + 1], y[lo:hi + 1]
    if xs.size < 5:
        return None
    # Coordinates in steps of the steepest step and in units of the rise,
    # for a well-conditioned problem.
    origin, unit = (v[k] + v[k + 1]) / 2.0, v[k + 1] - v[k]
    rise = abs(y[right + 1] - y[left]) or 1.0
    base = (y[k] + y[k + 1]) / 2.0
    u, w = (xs - origin) / unit, direction * (ys - base) / rise
    with_slope = xs.size >= 6

    def model(p: FloatArray, u: FloatArray) -> FloatArray:
        out = p[1] + p[2] * np.arcsinh((u - p[0]) / math.exp(p[3]))
        if with_slope:
            out = out + p[4] * (u - p[0])
        return np.asarray(out, dtype=np.float64)

    width = max((v[right + 1] - v[left]) / unit, 1.0)
    p0 = [(start - origin) / unit, 0.0, 0.5 / math.asinh(width), math.log(width / 4.0)]
    lower = [(v[max(k - 1, 0)] - origin) / unit, -2.0, 0.0, math.log(1e-9)]
    upper = [(v[min(k + 2, n - 1)] - origin) / unit, 2.0, np.inf, math.log(1e3 * width)]
    if with_slope:
        p0.append(0.0)
        lower.append(-np.inf)
        upper.append(np.inf)
    p0[0] = min(max(p0[0], lower[0] + 1e-9), upper[0] - 1e-9)
    try:
        result = optimize.least_squares(lambda p: model(p, u) - w, p0, bounds=(lower, upper),
                                        x_scale="jac", method="trf")
    except (ValueError, np.linalg.LinAlgError):
        return None
    if result.status <= 0 or not np.all(np.isfinite(result.x)):
        return None
    ve = origin + unit * result.x[0]
    dof = xs.size - len(p0)
    error = 0.0
    if dof > 0:
        jtj = result.jac.T @ result.jac
        try:
            covariance = np.linalg.inv(jtj) * (2.0 * result.cost / dof)
            error = unit * math.sqrt(max(covariance[0, 0], 0.0))
        except np.linalg.LinAlgError:
            error = unit / math.sqrt(12.0)
    if not math.isfinite(error):
        error = unit / math.sqrt(12.0)
    value = base + direction * rise * result.x[1]
    return float(ve), float(error), float(value)


def local_maxima(x: FloatArray) -> NDArray[np.intp]:
    """The indices of the local maxima of x, in order: the values greater
    than both neighbours, and of a run of equal values greater than the
    values on either side of it, the middle (the left one of two middles).
    The peaks of scipy.signal.find_peaks without conditions, without its
    import (scipy.signal brings scipy.stats, a tenth of a second)."""
    x = np.asarray(x, dtype=float).ravel()
    if x.size < 3:
        return np.zeros(0, dtype=np.intp)
    # The runs of equal values (NaN, equal to nothing, is a run of its own).
    starts = np.flatnonzero(np.concatenate(([True], x[1:] != x[:-1])))
    ends = np.append(starts[1:], x.size) - 1
    values = x[starts]
    peak = np.zeros(starts.size, dtype=bool)
    peak[1:-1] = (values[1:-1] > values[:-2]) & (values[1:-1] > values[2:])
    return np.asarray((starts[peak] + ends[peak]) // 2, dtype=np.intp)


def detect(volume: ArrayLike, value: ArrayLike, *, channel: str = "ph",
           min_jump: Optional[float] = None, max_points: int = MAX_POINTS,
           min_jump_fraction: float = DEFAULT_MIN_JUMP_FRACTION) -> Detection:
    """The equivalence points of a curve, with notes that say what was done
    to the readings and why a jump was not taken as a point.

    A peak of the slope is a jump when the slope falls under half the peak
    on both sides within the curve, the peak is at least twice the median
    slope on each side, and the value changes across it by at least the
    recognition threshold (`min_jump`, and ten times the noise measured
    where the curve is flat, see detection_noise) and by at least
    `min_jump_fraction` of the largest change of the curve. Jumps that touch
    or lie within two readings of each other are one point. A falling curve
    (an acid as the titrant) is analysed as the rising one it mirrors.
    """
    if min_jump is None:
        min_jump = DEFAULT_MIN_JUMP[channel]
    unit_name = "pH" if channel == "ph" else "mV"
    curve = prepare(volume, value)
    notes = list(curve.notes)
    v, y = _average_down(curve.volume, curve.value, MAX_CURVE_POINTS)
    if v.size < curve.volume.size:
        notes.append("%d readings, averaged in runs of %d before the derivative is taken"
                     % (curve.volume.size, int(math.ceil(curve.volume.size / MAX_CURVE_POINTS))))
    if v.size >= 2:
        # The span without its gaps: each step counted at most ten times the
        # median step, so that one volume typed absurdly far off does not
        # widen the window over the whole curve.
        gaps = np.diff(v)
        span_x = float(np.minimum(gaps, 10.0 * np.median(gaps)).sum())
        width = _noise_window(v, y, span_x)
        before_window = v.size
        v, y = window_average(v, y, width)
        if v.size < before_window:
            notes.append("readings less than %.3g apart averaged over that window before the "
                         "derivative is taken (over a shorter step the readings' noise alone "
                         "would make a quarter of the jump's slope): %d readings left of %d"
                         % (width, v.size, before_window))
    if v.size < MIN_READINGS:
        notes.append("fewer than %d readings of distinct volumes: no analysis" % MIN_READINGS)
        return Detection((), (), tuple(notes), curve, ())
    direction = 1.0 if y[-1] >= y[0] else -1.0
    steps_v = np.diff(v)
    slope = direction * np.diff(y) / steps_v
    noise = detection_noise(v, y)
    threshold = max(min_jump, NOISE_FACTOR * noise)
    span = float(np.ptp(y))
    # How far the slope of each step may be off through the noise of its two
    # readings: a step bounds a jump only if it is surely under half the
    # surely-reached peak, so that one noisy short step does not cut a
    # buffer into a false jump.
    slack = SLOPE_Z * math.sqrt(2.0) * noise / np.diff(v)
    peaks = local_maxima(slope)
    # A curve may be steepest at its first or its last step: a peak there
    # too, which can only be a jump that the curve does not hold whole.
    ends = []
    if slope.size >= 2 and slope[0] > slope[1]:
        ends.append(0)
    if slope.size >= 2 and slope[-1] > slope[-2]:
        ends.append(slope.size - 1)
    peaks = np.asarray(sorted(set(peaks.tolist()) | set(ends)), dtype=np.int64)
    claimed = np.zeros(slope.size, dtype=bool)
    # (rise, steepest step, left step, right step), complete jumps only
    jumps: List[Tuple[float, int, int, int]] = []
    open_end: Optional[float] = None
    open_start: Optional[float] = None
    open_end_rise = open_start_rise = 0.0
    largest = 0.0
    for k in peaks[np.argsort(slope[peaks])[::-1]]:
        surely = slope[k] - slack[k]
        if surely <= 0:
            # A peak within its own noise: half of it would be under zero,
            # and any stretch of buffer would pass for a jump.
            break
        if claimed[k]:
            continue
        under = np.flatnonzero(slope + slack < surely / 2.0)
        before, after = under[under < k], under[under > k]
        left = int(before[-1]) + 1 if before.size else 0
        right = int(after[0]) - 1 if after.size else slope.size - 1
        if claimed[left:right + 1].any():
            # The slope does not fall under half this peak before it climbs
            # into a steeper jump: a shoulder of that jump, not a jump. But
            # where that steeper jump is one lone step, the step is a spike
            # on this jump's knee (it carries less than half the rise of
            # both), and the jump is both together.
            shoulder = float(direction * (y[right + 1] - y[left]))
            complete = bool(before.size and after.size) and shoulder >= threshold
            for index, (_, spike, low, high) in enumerate(jumps if complete else []):
                if low == high and left <= low <= right:
                    low, high = min(left, low), max(right, high)
                    # The spike carries less than half the rise, this
                    # peak is at least a quarter of the spike's and claims
                    # no other jump, and the jump with the spike is as steep
                    # against its sides as a jump must be.
                    others = claimed[left:right + 1].copy()
                    others[spike - left] = False
                    if not (2.0 * direction * (y[spike + 1] - y[spike])
                            < direction * (y[high + 1] - y[low])
                            and slope[k] >= 0.25 * slope[spike] and not others.any()
                            and low > 0 and high < slope.size - 1
                            and slope[k] >= 2.0 * np.median(slope[:low])
                            and slope[k] >= 2.0 * np.median(slope[high + 1:])):
                        break
                    jumps[index] = (float(direction * (y[high + 1] - y[low])), spike, low, high)
                    claimed[low:high + 1] = True
                    break
            continue
        claimed[left:right + 1] = True
        rise = direction * (y[right + 1] - y[left])
        largest = max(largest, rise)
        if rise < threshold:
            continue
        if not before.size or not after.size:
            # A jump that the readings do not hold whole, if it is as large
            # as a jump must be beside the others (decided below).
            if not after.size and open_end is None:
                open_end, open_end_rise = float(v[left]), float(rise)
            elif not before.size and open_start is None:
                open_start, open_start_rise = float(v[right + 1]), float(rise)
            continue
        # The slope twice that on either side: the median of the steps
        # outside the jump, so that other jumps do not count.
        if not (slope[k] >= 2.0 * _volume_median(slope[:left], steps_v[:left]) and
                slope[k] >= 2.0 * _volume_median(slope[right + 1:], steps_v[right + 1:])):
            continue
        jumps.append((float(rise), int(k), left, right))
    if open_end is not None and open_end_rise < min_jump_fraction * largest:
        open_end = None
    if open_start is not None and open_start_rise < min_jump_fraction * largest:
        open_start = None
    small = [j for j in jumps if j[0] < min_jump_fraction * largest]
    if small:
        notes.append("%d jump%s under %g of the largest rise (%.3g %s) not taken as a point "
                     "(the first at %g)"
                     % (len(small), _s(len(small)), min_jump_fraction, largest,
                        unit_name, v[small[0][1]]))
        jumps = [j for j in jumps if j[0] >= min_jump_fraction * largest]
    jumps.sort(key=lambda j: j[2])
    merged: List[Tuple[float, int, int, int]] = []
    for j in jumps:
        if merged and j[2] - (merged[-1][3] + 1) <= 2:
            # Its first reading within two readings of the last of the jump
            # before: one jump that a reading far off, a lagging electrode
            # or a short pause split, one point.
            before_j = merged[-1]
            steeper = j if slope[j[1]] > slope[before_j[1]] else before_j
            left, right = before_j[2], j[3]
            notes.append("two jumps within two readings of each other (at %g and %g) taken as "
                         "one point" % (v[before_j[1]], v[j[1]]))
            merged[-1] = (float(direction * (y[right + 1] - y[left])), steeper[1], left, right)
        else:
            merged.append(j)
    found = []  # (rise, volume, value, uncertainty, readings past, single step)
    for rise, k, left, right in merged:
        k, centre = _middle_of_rise(v, y, slope, k, left, right, direction, notes)
        start = _second_derivative_crossing(v, slope, k)
        step = float(v[k + 1] - v[k])
        fitted = _sigmoid_fit(v, y, k, left, right, direction, start)
        if fitted is None:
            ve, error = start, 0.0
            at = float(np.interp(ve, v, y))
            estimates: Tuple[float, ...] = (start,)
        else:
            ve, error, at = fitted
            estimates = (start, ve)
        if centre is not None:
            estimates += (centre,)
        # Where the sigmoid and the second derivative disagree, the point
        # is known no better than their spread (the standard deviation of
        # the two); the readings' spacing at the jump: where in its step the
        # point lies is known no better than a uniform spread over the step.
        error = math.hypot(max(error, method_spread(estimates)), step / math.sqrt(12.0))
        found.append((rise, ve, at, error, int(v.size - 1 - (right + 1)), left == right,
                      estimates, step))
    # Steeper and steeper up to the last reading, well above the buffer's
    # slope: the jump may lie beyond the readings.
    tail = slope[-3:]
    steepening = bool(tail[-1] > 0 and np.all(np.diff(tail) >= 0)
                      and tail[-1] >= 2.0 * np.median(np.abs(slope)))
    if len(found) > max_points:
        found.sort(key=lambda f: -float(f[0]))
        notes.append("%d jumps found; the %d largest are kept" % (len(found), max_points))
        found = found[:max_points]
    found.sort(key=lambda f: f[1])
    moves = "rises" if direction > 0 else "falls"
    open_notes: List[str] = []
    if open_end is not None:
        open_notes.append("the curve %s steeply from %g mL to its last reading and stops "
                          "before the slope falls back: the jump is not complete, add titrant "
                          "past it" % (moves, open_end))
    elif steepening and not found:
        open_notes.append("the curve grows steeper up to its last reading (%g mL): it may stop "
                          "before its jump, add titrant past it" % v[-1])
    notes.extend(open_notes)
    if not found:
        if threshold > span and NOISE_FACTOR * noise <= span:
            notes.append("no equivalence point: the curve's whole range (%.3g %s) is less than "
                         "the least jump (%.3g %s)" % (span, unit_name, threshold, unit_name))
        elif threshold > span:
            notes.append("no equivalence point: the readings' noise (%.3g %s, measured where "
                         "the curve is flat or from the readings' resolution) is as large as "
                         "the curve's whole range (%.3g %s): no jump stands out of it"
                         % (noise, unit_name, span, unit_name))
        else:
            notes.append("no equivalence point: no jump of at least %.3g %s (the recognition "
                         "threshold) where the slope rises above twice what it is on either "
                         "side" % (threshold, unit_name))
    for i, f in enumerate(found, 1):
        if f[5] and f[7] > SINGLE_STEP_NOTE * abs(f[1]):
            notes.append("equivalence point %d is on a single step of the readings: where in "
                         "that step it lies comes from the readings around it, not from a "
                         "reading on the jump" % i)
    points = tuple(EquivalencePoint(float(f[1]), float(f[2]), float(f[3])) for f in found)
    return Detection(points, tuple(f[4] for f in found), tuple(notes), curve,
                     tuple(float(f[0]) for f in found), tuple(open_notes),
                     tuple(bool(f[5]) for f in found), direction, threshold,
                     tuple(f[6] for f in found), tuple(float(f[7]) for f in found), open_start)


def _volume_median(slope: FloatArray, step: FloatArray) -> float:
    """The median of the slopes of steps, each counted by its volume: the
    slope over most of the titrant added. A titrator doses densely where
    the curve is steep, so that counted by the step the median of a side
    with another jump on it is that jump's slope."""
    order = np.argsort(slope, kind="stable")
    cumulative = np.cumsum(step[order])
    return float(slope[order][int(np.searchsorted(cumulative, cumulative[-1] / 2.0))])


def method_spread(estimates: Sequence[float]) -> float:
    """The spread of the volumes that several methods give one point: their
    standard deviation (0 for one)."""
    if len(estimates) < 2:
        return 0.0
    return float(np.std(np.asarray(estimates, dtype=float), ddof=1))


def _middle_of_rise(v: FloatArray, y: FloatArray, slope: FloatArray, k: int, left: int,
                    right: int, direction: float, notes: List[str]
                    ) -> Tuple[int, Optional[float]]:
    """The step around which a jump's point is sought: its steepest step,
    unless that step is a lone spike (more than twice as steep as both its
    neighbours on a jump of three steps or more, and carrying less than half
    its rise) away from the middle of the
    rise, on a knee of the jump: then the step that holds the middle of the
    rise (the centroid of the slope over the jump's other steps), with that
    centroid, which counts among the point's estimates. One reading off on
    a knee must not place the point."""
    if right - left < 2 or k <= 0 or k >= slope.size - 1:
        return k, None
    if not slope[k] > 2.0 * max(slope[k - 1], slope[k + 1]):
        return k, None
    if not 2.0 * direction * (y[k + 1] - y[k]) < direction * (y[right + 1] - y[left]):
        # The step carries half the jump or more: the jump itself, on a
        # coarse grid, not a spike on its knee.
        return k, None
    # The middle of the rise without the spike: the centroid of the slope
    # over the jump's other steps, and the step that holds it.
    steps = np.arange(left, right + 1)
    steps = steps[steps != k]
    weight = np.clip(slope[steps], 0.0, None)
    if not float(weight.sum()) > 0:
        return k, None
    mids = (v[steps] + v[steps + 1]) / 2.0
    centre = float(weight @ mids / weight.sum())
    middle = min(max(int(np.searchsorted(v, centre)) - 1, left), right)
    if abs(middle - k) < 2:
        return k, None
    notes.append("the steepest step of the jump (%g to %g) is a lone step on its knee, more "
                 "than twice as steep as the steps beside it: the point is sought where the "
                 "jump rises half way (%g to %g)" % (v[k], v[k + 1], v[middle], v[middle + 1]))
    return middle, centre


def _s(n: int) -> str:
    return "" if n == 1 else "s"


def equivalence_points(volume: ArrayLike, value: ArrayLike, *,
                       channel: str = "ph", min_jump: Optional[float] = None,
                       max_points: int = MAX_POINTS) -> List[EquivalencePoint]:
    """The equivalence points of the curve, in order of volume (at most
    max_points); see detect() for the reasons behind an empty list."""
    return list(detect(volume, value, channel=channel, min_jump=min_jump,
                       max_points=max_points).points)


def half_equivalence_points(volume: ArrayLike, value: ArrayLike,
                            points: Sequence[EquivalencePoint]) -> List[HalfEquivalencePoint]:
    """Half way from the start (volume 0) to the first point, then from each
    point to the next, where the curve has readings around."""
    curve = prepare(volume, value)
    v, y = curve.volume, curve.value
    out = []
    previous = 0.0
    for point in points:
        half = (previous + point.volume) / 2.0
        previous = point.volume
        if v.size and v[0] <= half <= v[-1]:
            out.append(HalfEquivalencePoint(float(half), float(np.interp(half, v, y))))
    return out


#: The Gran line is drawn from the readings past the point where its
#: function is at least this fraction of its largest value there.
GRAN_FRACTION = 0.1


#: The readings past the point are on the Gran plot's line unless a
#: parabola through them bends by more than this many standard errors.
GRAN_LINE_FACTOR = 3.0

#: Where no jump is found, the Gran line is the end point only where it is
#: clear: the squared correlation of its readings at least this, on a pH
#: where a strong titrant's excess sets it (GRAN_PH_ACID and below for an
#: acid as the titrant, GRAN_PH_BASE and above for a base).
GRAN_CLEAR_R2 = 0.99
GRAN_PH_ACID = 5.0
GRAN_PH_BASE = 9.0


@dataclass(frozen=True)
class GranLine:
    """The Gran line of a strong titrant's excess: its zero (the
    equivalence volume) with its standard uncertainty, the readings' range
    (first, last) it was drawn through and how many; or, where there is
    none, `volume` None and `why`."""

    volume: Optional[float]
    uncertainty: Optional[float]
    region: Optional[Tuple[float, float]]
    readings: int
    why: str
    r2: float = 0.0


def _no_line(why: str) -> GranLine:
    return GranLine(None, None, None, 0, why)


def gran_line(volume: ArrayLike, ph: ArrayLike, sample_volume: float, *,
              after: Optional[float] = None, before: Optional[float] = None,
              direction: Optional[float] = None) -> GranLine:
    """The Gran line of the readings between `after` and `before` (either
    open), for a titration by a strong titrant: where the titrant's excess
    sets the pH, (V0 + V) 10^pH (a base as the titrant, `direction` +1;
    10^-pH for an acid, -1; the curve's own direction unless given) falls
    on a line through zero at the equivalence volume. A constant offset of
    the pH scales that line without moving its zero.

    The readings taken are those where the function is at least
    GRAN_FRACTION of its largest: the three of the largest function, where
    the titrant's excess surely sets the pH, and the next ones (towards the
    end point) as long as each moves the line's zero by no more than its
    uncertainty so far; the line is an
    ordinary least-squares fit, as the plot is drawn, and its uncertainty the standard error of
    its zero times Student's factor for its degrees of freedom. No line
    (with why) where fewer than 3 readings are there, where they bend off a
    line by more than GRAN_LINE_FACTOR standard errors (a further proton
    takes up the titrant), where the function does not grow with the
    volume, or where the line's zero lies beyond its own readings."""
    v = np.asarray(volume, dtype=float)
    y = np.asarray(ph, dtype=float)
    if v.size < 3:
        return _no_line("fewer than 3 readings")
    sign = direction if direction is not None else (1.0 if y[-1] >= y[0] else -1.0)
    region = np.ones(v.size, dtype=bool)
    if after is not None:
        region &= v > after
    if before is not None:
        region &= v < before
    if region.sum() < 3:
        return _no_line("fewer than 3 readings past the point")
    vp, yp = v[region], y[region]
    # Relative to the largest, so that no power overflows.
    exponent = sign * yp
    g = (sample_volume + vp) * 10.0 ** (exponent - exponent.max())
    on_line = g >= GRAN_FRACTION * g.max()
    if on_line.sum() < 3:
        return _no_line("fewer than 3 readings where the titrant's excess sets the pH (the "
                        "Gran function at least %g of its largest)" % GRAN_FRACTION)
    x, g = vp[on_line], g[on_line]
    # From the largest down: each reading joins while the line's zero
    # moves by no more than its standard uncertainty so far: a reading off
    # the line (nearer the end point, where the analyte still takes part)
    # would move it further than its own readings' scatter allows.
    order = np.argsort(-g, kind="stable")
    taken = [int(i) for i in order[:3]]
    zero = _line_zero(x[taken], g[taken])
    for i in (int(j) for j in order[3:]):
        if zero is None:
            break
        widened = _line_zero(x[taken + [i]], g[taken + [i]])
        if widened is None or abs(widened[0] - zero[0]) > zero[1]:
            break
        taken.append(i)
        zero = widened
    taken.sort()
    x, g = x[taken], g[taken]
    design = np.column_stack([np.ones_like(x), x])
    try:
        coefficients, _, rank, _ = np.linalg.lstsq(design, g, rcond=None)
    except np.linalg.LinAlgError:
        return _no_line("its readings give no line")
    a, b = (float(c) for c in coefficients)
    if rank < 2 or not b > 0:
        return _no_line("the Gran function does not grow with the volume past the point")
    ve = -a / b
    dof = x.size - 2
    residual = g - design @ coefficients
    # Bent beyond what the readings' scatter explains (each value is known
    # to ln 10 times the pH's error, relatively): the titrant's excess does
    # not set the pH there (a further proton takes up titrant, as phosphoric
    # acid's third does), and the plot does not apply. The bend is the
    # quadratic term of a weighted fit of a parabola, against its error.
    if x.size >= 4:
        w = 1.0 / g
        target = g * w
        expected = math.log(10.0) * max(_noise(v, y), 0.01 / math.sqrt(12.0))
        centred = (x - x.mean()) / max(float(np.ptp(x)), 1e-12)
        bent = np.column_stack([np.ones_like(x), centred, centred ** 2]) * w[:, None]
        c, _, rank3, _ = np.linalg.lstsq(bent, target, rcond=None)
        if rank3 == 3:
            spread = bent @ c - target
            sigma = max(float(np.sqrt(spread @ spread / max(x.size - 3, 1))), expected)
            try:
                c_error = sigma * math.sqrt(float(np.linalg.inv(bent.T @ bent)[2, 2]))
            except np.linalg.LinAlgError:
                return _no_line("its readings give no line")
            if abs(c[2]) > GRAN_LINE_FACTOR * c_error:
                return _no_line("the readings past the point bend off the Gran line (a "
                                "further proton takes up the titrant?)")
    variance = float(residual @ residual) / dof if dof > 0 else 0.0
    try:
        covariance = np.linalg.inv(design.T @ design) * variance
    except np.linalg.LinAlgError:
        return _no_line("its readings give no line")
    # ve = -a/b: its gradient in (a, b).
    gradient = np.array([-1.0 / b, a / b ** 2])
    error = math.sqrt(max(float(gradient @ covariance @ gradient), 0.0))
    if dof > 0:
        error *= float(stats.t.ppf(0.8413, dof))
    if not (math.isfinite(ve) and math.isfinite(error)):
        return _no_line("its zero is not a number")
    if ve > x[0] + 2.0 * error:
        return _no_line("the line's zero (%g) lies among its own readings" % ve)
    total = float(np.sum((g - g.mean()) ** 2))
    r2 = 1.0 - float(residual @ residual) / total if total > 0 else 0.0
    return GranLine(float(ve), float(error), (float(x[0]), float(x[-1])), int(x.size), "", r2)


def _line_zero(x: FloatArray, g: FloatArray) -> Optional[Tuple[float, float]]:
    """The zero of the least-squares line through (x, g), with its standard
    uncertainty times Student's factor; None where the line does not
    rise."""
    design = np.column_stack([np.ones_like(x), x])
    try:
        coefficients, _, rank, _ = np.linalg.lstsq(design, g, rcond=None)
        a, b = (float(c) for c in coefficients)
        if rank < 2 or not b > 0:
            return None
        dof = x.size - 2
        residual = g - design @ coefficients
        variance = float(residual @ residual) / dof if dof > 0 else 0.0
        covariance = np.linalg.inv(design.T @ design) * variance
    except np.linalg.LinAlgError:
        return None
    gradient = np.array([-1.0 / b, a / b ** 2])
    error = math.sqrt(max(float(gradient @ covariance @ gradient), 0.0))
    if dof > 0:
        error *= float(stats.t.ppf(0.8413, dof))
    return -a / b, error


def gran_volume(volume: ArrayLike, ph: ArrayLike, point: EquivalencePoint,
                sample_volume: float) -> Optional[Tuple[float, float]]:
    """The Gran line past a point (gran_line): (the volume, its
    uncertainty), or None where there is none."""
    line = gran_line(volume, ph, sample_volume, after=point.volume)
    if line.volume is None or line.uncertainty is None:
        return None
    return line.volume, line.uncertainty


def concentration(point: EquivalencePoint, titrant_concentration: float,
                  sample_volume: float, ratio: float = 1.0) -> Tuple[float, float]:
    """The analyte's concentration (mol/L) and its standard uncertainty from
    an equivalence point, `ratio` moles of analyte for one of titrant."""
    c = ratio * titrant_concentration * point.volume / sample_volume
    return c, ratio * titrant_concentration * point.uncertainty / sample_volume


def volume_from_time(seconds: ArrayLike, rate_ml_per_min: float) -> FloatArray:
    """The volumes of a log taken while the titrant flows at a constant rate:
    the rate times the time since the first reading."""
    t = np.asarray(seconds, dtype=float)
    return np.asarray(rate_ml_per_min * (t - t[0]) / 60.0 if t.size else t, dtype=np.float64)


# The charge-balance model --------------------------------------------------


@dataclass(frozen=True)
class Fit:
    """The fitted pKa values (ascending) and analyte concentration (mol/L),
    each with its standard error; the electrode's offset (pH, what it reads
    above the true pH) with its error; `rms`, the root mean square of the
    weighted residuals times PH_SIGMA (pH in the buffer, mL on the jump: what
    the fit minimises); and `residual_ph`, the root mean square of the pH
    residuals (each reading's pH less the model's pH at its volume)."""

    model: Model
    pka: Tuple[float, ...]
    pka_error: Tuple[float, ...]
    concentration: float
    concentration_error: float
    rms: float
    offset: float = 0.0
    offset_error: float = 0.0
    residual_ph: float = 0.0
    #: The rms of the pH residuals with each weighed down where the
    #: volume's uncertainty makes the pH uncertain (on the jump): the
    #: residual where the pH means something.
    residual_judged: float = 0.0
    #: The first reading's pH less the fit's there (None without readings).
    start_gap: Optional[float] = None


class FitFailed(Exception):
    """The model could not be fitted to the curve."""


def _dissociated(ph: FloatArray, pka: ArrayLike) -> FloatArray:
    """The mean number of protons given off by the fully protonated acid at
    each pH, from the fractions of its species (computed in logarithms, so
    that no power overflows)."""
    n = np.size(pka)
    j = np.arange(n + 1)[:, None]
    cumulative = np.concatenate([[0.0], np.cumsum(pka)])[:, None]
    log_terms = math.log(10.0) * (j * ph[None, :] - cumulative)
    log_terms -= log_terms.max(axis=0)
    terms = np.exp(log_terms)
    return np.asarray((j * terms).sum(axis=0) / terms.sum(axis=0), dtype=np.float64)


def model_volume(ph: ArrayLike, model: Model, pka: ArrayLike,
                 analyte_concentration: float, titrant_concentration: float,
                 sample_volume: float) -> FloatArray:
    """The volume of titrant (mL) at which the charge balance gives each pH:
    it is linear in the volume, so solved in closed form."""
    ph = np.asarray(ph, dtype=float)
    h = 10.0 ** -ph
    excess = h - KW / h
    given = _dissociated(ph, pka)
    c0, ct = analyte_concentration, titrant_concentration
    if model.kind == "acid":
        return sample_volume * (c0 * given - excess) / (ct + excess)
    return sample_volume * (c0 * (model.protons - given) + excess) / (ct - excess)


#: The electrode offset that a fit may find, in pH either way: more is no
#: calibration error but another curve.
MAX_OFFSET = 2.0

#: The standard uncertainties that weigh the fit: of a pH reading, and of a
#: volume (a burette is read to 0.01 mL).
PH_SIGMA = 0.01
VOLUME_SIGMA = 0.01


def model_ph(volume: ArrayLike, model: Model, pka: ArrayLike, analyte_concentration: float,
             titrant_concentration: float, sample_volume: float) -> FloatArray:
    """The model's pH at each volume: model_volume inverted on a fine grid of
    pH (the volume grows with the pH for an acid, falls for a base)."""
    v = np.asarray(volume, dtype=float)
    grid = np.linspace(-2.0, 16.0, 9001)
    at = model_volume(grid, model, pka, analyte_concentration, titrant_concentration,
                      sample_volume)
    if model.kind == "base":
        grid, at = grid[::-1], at[::-1]
    # The monotone part: the running maximum of the volumes.
    keep = np.concatenate([[True], np.diff(np.maximum.accumulate(at)) > 0])
    return np.asarray(np.interp(v, at[keep], grid[keep]), dtype=np.float64)


#: A parameter closer to a bound than this fraction of the bounds' span
#: has ended on it.
BOUND_MARGIN = 1e-4

#: The Jacobian of a fit is rank-deficient when a singular value is under
#: this fraction of the largest.
RANK_TOLERANCE = 1e-9


def _determined_errors(result: Any, lower: Sequence[float], upper: Sequence[float],
                       dof: int, names: Sequence[str]) -> Tuple[Optional[FloatArray], str]:
    """The standard errors of a least-squares result's parameters, or None
    and why the result is no answer: a Jacobian of less than full rank (a
    parameter the curve does not determine), a parameter on its bound (the
    minimum lies beyond it, and the others are bent to make up for it), or
    errors that are zero, not finite, or larger than a pH unit (a pKa, or
    the logarithm of the concentration, known to no better than that).
    Each test has a margin far above the floating-point rounding, so that
    no processor answers where another refuses; the rank comes first, as a
    curve that determines nothing leaves the optimiser anywhere."""
    x = np.asarray(result.x, dtype=float)
    jac = np.asarray(result.jac, dtype=float)
    if not np.all(np.isfinite(jac)) or jac.shape[0] < jac.shape[1]:
        return None, "its parameters are not determined by it"
    try:
        singular = np.linalg.svd(jac, compute_uv=False)
    except np.linalg.LinAlgError:
        return None, "its parameters are not determined by it"
    if not singular[0] > 0 or singular[-1] <= RANK_TOLERANCE * singular[0]:
        return None, "its parameters are not determined by it"
    span = np.subtract(upper, lower)
    margin = BOUND_MARGIN * np.where(np.isfinite(span), span, 1.0)
    on_bound = (np.asarray(result.active_mask) != 0) | (x - np.asarray(lower) <= margin) | (
        np.asarray(upper) - x <= margin)
    if on_bound.any():
        ended = []
        for i in np.flatnonzero(on_bound).tolist():
            edge = lower[i] if abs(x[i] - lower[i]) <= abs(upper[i] - x[i]) else upper[i]
            ended.append(names[i] % edge)
        return None, "%s on %s bound" % (" and ".join(ended), "its" if len(ended) == 1
                                         else "their")
    scale = 2.0 * float(result.cost) / dof if dof > 0 else 1.0
    try:
        covariance = np.linalg.inv(jac.T @ jac) * scale
    except np.linalg.LinAlgError:
        return None, "its parameters are not determined by it"
    diagonal = np.diag(covariance)
    if not np.all(np.isfinite(diagonal)) or not np.all(diagonal > 0):
        return None, "its parameters are not determined by it"
    errors = np.sqrt(diagonal)
    if np.any(errors > 1.0):
        return None, "its parameters are not determined by it"
    return np.asarray(errors, dtype=np.float64), ""


def fit_curve(volume: ArrayLike, ph: ArrayLike, model: Model,
              titrant_concentration: float, sample_volume: float,
              points: Sequence[EquivalencePoint] = (), offset: bool = True) -> Fit:
    """Fits the model's pKa values, the analyte's concentration and (with
    `offset`) the electrode's offset to the whole curve by least squares.
    The residual of each reading is the distance of its volume from the
    model's volume at its pH less the offset, divided by the effective
    standard deviation of that distance (the pH's through the model's slope,
    and the volume's): in the buffer it weighs as a pH error, in the jump as
    a volume error. The errors come from the covariance of all the
    parameters together: a pKa's includes what the offset leaves open."""
    curve = prepare(volume, ph)
    v, y = _average_down(curve.volume, curve.value, MAX_CURVE_POINTS)
    n = model.protons
    free = n + 1 + (1 if offset else 0)
    if v.size < free + 1:
        raise FitFailed("%d readings are too few to fit %s" % (v.size, model))
    ct, v0 = titrant_concentration, sample_volume

    def residual(p: FloatArray) -> FloatArray:
        pka, c0 = p[:n], 10.0 ** p[n]
        true_ph = y - (p[n + 1] if offset else 0.0)
        at = model_volume(true_ph, model, pka, c0, ct, v0)
        step = 1e-4
        dv = (model_volume(true_ph + step, model, pka, c0, ct, v0) - at) / step
        return np.asarray((at - v) / np.sqrt((dv * PH_SIGMA) ** 2 + VOLUME_SIGMA ** 2),
                          dtype=np.float64)

    # Starts: pKa values from the pH half way to the points found, the
    # others beyond the curve's end; the concentration from the first point.
    half = sorted(h.value for h in half_equivalence_points(v, y, points))[:n]
    if points:
        c_start = ct * points[0].volume / v0
    else:
        c_start = ct * v[-1] / v0 / n
    c_start = max(c_start, 1e-12)
    if model.kind == "acid":
        extra = [float(y.max()) + 0.5 + i for i in range(n - len(half))]
        guesses = [sorted(half + extra)]
    else:
        extra = [float(y.min()) - 0.5 - i for i in range(n - len(half))]
        guesses = [sorted(half + extra)]
    low, high = float(y.min()), float(y.max())
    guesses.append(list(np.linspace(low, high, n + 2)[1:-1]))
    best = None
    best_bounds: Tuple[List[float], List[float]] = ([], [])
    for guess in guesses:
        start = np.array(list(guess) + [math.log10(c_start)] + ([0.0] if offset else []))
        lower = [-4.0] * n + [start[n] - 3.0] + ([-MAX_OFFSET] if offset else [])
        upper = [18.0] * n + [start[n] + 3.0] + ([MAX_OFFSET] if offset else [])
        # Start inside the bounds, whatever the guesses say.
        inside = 0.01 * np.subtract(upper, lower)
        start = np.clip(start, np.add(lower, inside), np.subtract(upper, inside))
        try:
            # Tight tolerances: a curve far from any bound ends at its one
            # minimum to the digits printed, from whichever start.
            result = optimize.least_squares(residual, start, method="trf", x_scale=1.0,
                                            bounds=(lower, upper), xtol=1e-12, ftol=1e-12,
                                            gtol=1e-12)
        except (ValueError, np.linalg.LinAlgError, FloatingPointError):
            continue
        if result.status > 0 and np.all(np.isfinite(result.x)) and (
                best is None or result.cost < best.cost):
            best, best_bounds = result, (lower, upper)
    failed = "the model %s does not converge on this curve" % model
    if best is None:
        raise FitFailed(failed)
    dof = v.size - free
    # Each with its bound (the concentration is fitted as its logarithm).
    names = (["pKa %d at %%.4g" % (i + 1) for i in range(n)]
             + ["the concentration at 10^%.4g mol/L"]
             + (["the electrode offset at %+.4g pH"] if offset else []))
    errors, why = _determined_errors(best, best_bounds[0], best_bounds[1], dof, names)
    if errors is None:
        raise FitFailed("%s: %s" % (failed, why))
    pka, pka_error = best.x[:n], errors[:n]
    order = np.argsort(pka)
    c0 = 10.0 ** best.x[n]
    shift = float(best.x[n + 1]) if offset else 0.0
    fitted_ph = model_ph(v, model, pka, c0, ct, v0) + shift
    residual_ph = y - fitted_ph
    # The model's volume per pH at each reading: where it is small (the
    # jump), the volume's uncertainty makes the pH's, and a pH residual
    # there says little of the model.
    true_ph = y - shift
    per_ph = (model_volume(true_ph + 1e-4, model, pka, c0, ct, v0)
              - model_volume(true_ph, model, pka, c0, ct, v0)) / 1e-4
    weight = np.abs(per_ph) * PH_SIGMA / np.sqrt((per_ph * PH_SIGMA) ** 2 + VOLUME_SIGMA ** 2)
    weight = np.where(np.isfinite(weight), weight, 0.0)
    judged = float(np.sqrt(np.sum((weight * residual_ph) ** 2) / max(float(np.sum(weight ** 2)),
                                                                     1e-300)))
    return Fit(model, tuple(float(x) for x in pka[order]),
               tuple(float(x) for x in pka_error[order]), float(c0),
               float(c0 * math.log(10.0) * errors[n]),
               float(np.sqrt(np.mean(best.fun ** 2)) * PH_SIGMA),
               shift, float(errors[n + 1]) if offset else 0.0,
               float(np.sqrt(np.mean(residual_ph ** 2))), judged,
               float(residual_ph[0]) if residual_ph.size else None)
