# SPDX-License-Identifier: MIT
"""kestrova.analysis.titration against exact theoretical curves: the equivalence
points found, with and without the meter's rounding and noise; no point
where a curve shows no jump; the charge-balance fit."""

import numpy as np
import pytest

from curves import SYSTEMS, System, as_meter_gives, redox
from helpers import MV_PER_PH, millivolts
from kestrova.analysis import titration

GRIDS = {
    # As a student adds the titrant: 1 mL, then 0.25 mL within 3 mL of a
    # jump, 0.1 mL within 1 mL.
    "student": lambda s: s.volumes(),
    # The same with every volume 0.037 mL further: no reading on the point.
    "student, shifted": lambda s: s.volumes(offset=0.037),
    # Even steps that never come close to the point.
    "0.5 mL steps": lambda s: np.arange(0.0, s.end, 0.5),
    "0.2 mL steps": lambda s: np.arange(0.0, s.end, 0.2),
}


def local_step(volumes, true):
    """The step between the readings around the true point."""
    i = np.searchsorted(volumes, true)
    return volumes[i] - volumes[i - 1]


def check_points(points, system, volumes, relative, steps):
    found = [p.volume for p in points]
    assert len(found) == len(system.equivalence), (found, system.equivalence)
    for volume, true in zip(found, system.equivalence):
        tolerance = max(relative * true, steps * local_step(volumes, true))
        assert abs(volume - true) <= tolerance, (found, system.equivalence, tolerance)


@pytest.mark.parametrize("grid", GRIDS)
@pytest.mark.parametrize("system", SYSTEMS, ids=[s.name for s in SYSTEMS])
def test_equivalence_points_of_exact_curves(system, grid):
    volumes = GRIDS[grid](system)
    ph = system.ph(volumes)
    check_points(titration.equivalence_points(volumes, ph), system, volumes, 0.002, 0.2)
    # As the meter gives it: rounded to 0.01 pH, with uniform noise.
    noisy = as_meter_gives(ph, 0.01)
    points = titration.equivalence_points(volumes, noisy)
    check_points(points, system, volumes, 0.005, 0.3)
    for point, true in zip(points, system.equivalence):
        # The pH there is near the exact pH at the true point.
        assert point.value == pytest.approx(system.ph([true])[0], abs=0.3)
        assert 0 < point.uncertainty < 0.2


@pytest.mark.parametrize("system", SYSTEMS, ids=[s.name for s in SYSTEMS])
def test_potential_of_a_glass_electrode(system):
    # The same curves read as a potential, the electrode's (MV_PER_PH) from pH 7,
    # rounded to 1 mV: a jump of opposite sign, and another threshold.
    volumes = system.volumes()
    mv = as_meter_gives(millivolts(system.ph(volumes)), 1.0, scale=MV_PER_PH)
    points = titration.equivalence_points(volumes, mv, channel="mv")
    check_points(points, system, volumes, 0.005, 0.3)


def test_redox_titration_on_the_potential():
    system = System("iron(II) by cerium(IV)", "base", equivalence=[0.0812 * 25.0 / 0.1])
    volumes = system.volumes()
    mv = redox(volumes, iron=0.0812)
    check_points(titration.equivalence_points(volumes, mv, channel="mv"), system, volumes,
                 0.002, 0.2)
    noisy = as_meter_gives(mv, 1.0, scale=MV_PER_PH)
    check_points(titration.equivalence_points(volumes, noisy, channel="mv"), system, volumes,
                 0.005, 0.3)


ACETIC = SYSTEMS[1]


def _buffer():
    # Half of an acetate buffer's range, far from its end point.
    volumes = np.arange(0.0, 20.01, 0.5)
    return volumes, System("buffer", "base", acids=[(0.2, [4.76])]).ph(volumes)


def _still():
    # A meter in a solution that does not change.
    volumes = np.arange(0.0, 30.01, 0.2)
    return volumes, np.full(volumes.shape, 7.0)


def _stopped(before):
    # An acetic acid titration stopped `before` mL before its point.
    volumes = ACETIC.volumes()
    volumes = volumes[volumes < ACETIC.equivalence[0] - before]
    return volumes, ACETIC.ph(volumes)


NO_POINT = {
    "buffer": (_buffer, "no jump"),
    "noise alone": (_still, "no jump"),
    "stops before its jump": (lambda: _stopped(1.3), "add titrant past it"),
    "stops in its jump": (lambda: _stopped(-0.05), "add titrant past it"),
}


@pytest.mark.parametrize("noisy", [False, True], ids=["exact", "as the meter gives it"])
@pytest.mark.parametrize("case", NO_POINT)
def test_no_false_points(case, noisy):
    make, why = NO_POINT[case]
    volumes, ph = make()
    if noisy:
        ph = as_meter_gives(ph, 0.01)
    detection = titration.detect(volumes, ph)
    assert detection.points == ()
    notes = " ".join(detection.notes)
    assert "no equivalence point" in notes and why in notes, notes


@pytest.mark.parametrize("noisy", [False, True], ids=["exact", "as the meter gives it"])
def test_close_pka_values_give_one_jump(noisy):
    # pKa 4.0 and 4.6: the first proton's end point is no jump of the curve.
    system = System("close pKa", "base", acids=[(0.05, [4.0, 4.6])],
                    equivalence=[12.5, 25.0], end=35.0)
    volumes = system.volumes()
    ph = system.ph(volumes)
    if noisy:
        ph = as_meter_gives(ph, 0.01)
    points = titration.equivalence_points(volumes, ph)
    assert [round(p.volume, 1) for p in points] == [25.0]


def test_phosphoric_acid_third_point_is_none():
    # Titrated well past the third proton's end point (38.9 mL): no third jump.
    system = SYSTEMS[6]
    assert system.end > 3 * system.equivalence[0]
    volumes = system.volumes()
    points = titration.equivalence_points(volumes, as_meter_gives(system.ph(volumes), 0.01))
    assert len(points) == 2


def test_at_most_five_points():
    # Seven jumps of different sizes: the five largest are kept (with no
    # least fraction of the largest rise, which would drop the smallest).
    volumes = np.arange(0.0, 80.0, 0.25)
    heights = [1.0, 2.0, 0.8, 3.0, 1.5, 2.5, 0.9]
    ph = sum(h * (1 + np.tanh((volumes - 10.1 * (i + 1)) / 0.3)) / 2
             for i, h in enumerate(heights))
    detection = titration.detect(volumes, ph, min_jump_fraction=0.0)
    kept = sorted(range(7), key=lambda i: -heights[i])[:5]
    assert [round(p.volume, 1) for p in detection.points] == sorted(
        round(10.1 * (i + 1), 1) for i in kept)
    assert any("7 jumps found; the 5 largest are kept" in n for n in detection.notes)


def test_volumes_out_of_order_and_repeated():
    system = ACETIC
    volumes = system.volumes()
    ph = as_meter_gives(system.ph(volumes), 0.01)
    expected = titration.equivalence_points(volumes, ph)
    # Two readings typed in the wrong order, and one volume read twice.
    order = np.arange(len(volumes))
    order[[10, 11]] = order[[11, 10]]
    v, y = list(volumes[order]), list(ph[order])
    v.insert(31, v[30])
    y.insert(31, y[30])
    detection = titration.detect(v, y)
    assert detection.points == tuple(expected)
    notes = " ".join(detection.notes)
    assert "1 volume is smaller than the one before (the first: %g mL after %g mL)" % (
        volumes[10], volumes[11]) in notes
    assert "1 volume is given more than once (the first: %g mL, 2 times)" % volumes[30] in notes


def test_dense_time_log():
    # A time log read every second while 0.5 mL/min flows: 4000 readings,
    # whose steps are far smaller than their noise.
    system = ACETIC
    seconds = np.arange(4000.0)
    volumes = titration.volume_from_time(seconds + 100.0, 0.5)
    assert volumes[0] == 0 and volumes[60] == pytest.approx(0.5)
    ph = as_meter_gives(system.ph(volumes), 0.01)
    detection = titration.detect(volumes, ph)
    check_points(detection.points, system, volumes, 0.005, 0.3)
    assert any("averaged" in n for n in detection.notes) is (len(volumes) > 2000)


@pytest.mark.parametrize("pka", [3.5, 4.76, 6.0])
def test_half_equivalence_ph_estimates_the_pka(pka):
    system = System("weak acid", "base", acids=[(0.1, [pka])], equivalence=[25.0])
    volumes = system.volumes(offset=0.013)
    ph = as_meter_gives(system.ph(volumes), 0.01)
    points = titration.equivalence_points(volumes, ph)
    half, = titration.half_equivalence_points(volumes, ph, points)
    assert half.volume == pytest.approx(points[0].volume / 2)
    assert half.value == pytest.approx(pka, abs=0.03)


def test_concentration_from_a_point():
    point = titration.EquivalencePoint(23.275, 8.7, 0.01)
    c, error = titration.concentration(point, 0.1, 25.0)
    assert (c, error) == (pytest.approx(0.0931), pytest.approx(0.00004))


FITTED = [s for s in SYSTEMS if s.model]


@pytest.mark.parametrize("system", FITTED, ids=[s.name for s in FITTED])
def test_fit_of_the_whole_curve(system):
    volumes = system.volumes()
    ph = as_meter_gives(system.ph(volumes), 0.01)
    points = titration.equivalence_points(volumes, ph)
    fit = titration.fit_curve(volumes, ph, titration.parse_model(system.model), system.ct,
                              system.v0, points)
    assert len(fit.pka) == len(system.pka)
    for found, error, true in zip(fit.pka, fit.pka_error, system.pka):
        assert abs(found - true) <= 0.02, (fit.pka, system.pka)
        assert 0 < error < 0.02
    assert fit.concentration == pytest.approx(system.analyte, rel=0.005)
    assert 0 < fit.concentration_error < 0.005 * system.analyte
    assert fit.rms < 0.02


def test_fit_starts_without_points():
    # The fit needs no point found: the acid titrated only to its buffer.
    system = SYSTEMS[1]
    volumes = np.arange(0.0, 20.0, 0.5)
    ph = as_meter_gives(system.ph(volumes), 0.01)
    fit = titration.fit_curve(volumes, ph, titration.parse_model("acid:1"), 0.1, 25.0)
    assert fit.pka[0] == pytest.approx(4.76, abs=0.02)


def test_fit_that_cannot_converge():
    # A meter in water: the pH tells nothing of an acid.
    volumes = np.arange(0.0, 10.0, 0.5)
    with pytest.raises(titration.FitFailed, match="does not converge"):
        titration.fit_curve(volumes, np.full(volumes.shape, 7.0),
                            titration.parse_model("acid:1"), 0.1, 25.0)


@pytest.mark.parametrize("text", ["acid", "acid:0", "acid:5", "salt:1", "base:x", ""])
def test_models_that_are_not(text):
    with pytest.raises(ValueError):
        titration.parse_model(text)


def test_local_maxima_are_those_of_scipy():
    """The peaks of the slope, found without scipy.signal, are those that
    scipy.signal.find_peaks finds: plateaus (odd and even), edges, NaN."""
    from scipy.signal import find_peaks
    rng = np.random.default_rng(37)
    cases = [np.array(c, dtype=float) for c in (
        [], [1], [1, 2], [1, 2, 1], [1, 2, 2, 1], [1, 2, 2, 2, 1], [2, 2, 1], [1, 2, 2],
        [1, np.nan, 1], [1, 2, np.nan, 2, 1], [0, 1, 1, 0, 1, 1, 1, 0])]
    for n in (3, 10, 50):
        for _ in range(50):
            x = rng.integers(0, 4, n).astype(float)
            x[rng.random(n) < 0.05] = np.nan
            cases.append(x)
    for x in cases:
        assert titration.local_maxima(x).tolist() == find_peaks(x)[0].tolist(), x
