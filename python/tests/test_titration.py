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
    # A meter in water: the pH tells nothing of an acid. Every reading
    # weighs the same on every parameter, so the rank of the fit's Jacobian
    # is 1 on any processor, wherever the optimiser stops.
    volumes = np.arange(0.0, 10.0, 0.5)
    with pytest.raises(titration.FitFailed,
                       match="^the model acid:1 does not converge on this curve: its "
                             "parameters are not determined by it$"):
        titration.fit_curve(volumes, np.full(volumes.shape, 7.0),
                            titration.parse_model("acid:1"), 0.1, 25.0)


def test_fit_beyond_its_bounds_fails():
    # An electrode reading 3 pH high, beyond the +-2 pH that the offset may
    # take: the fit would end on a bound, with the other parameters bent to
    # make up for it. Far beyond, not at the edge: no accident of rounding.
    system = SYSTEMS[1]
    volumes = system.volumes()
    ph = as_meter_gives(system.ph(volumes), 0.01) + 3.0
    with pytest.raises(titration.FitFailed, match="^the model acid:1 does not converge on this "
                                                  "curve: .* on (its|their) bounds?$"):
        titration.fit_curve(volumes, ph, titration.parse_model("acid:1"), system.ct,
                            system.v0, titration.equivalence_points(volumes, ph))


@pytest.mark.parametrize("shift", [0.0, 0.9, -1.2])
def test_fit_ends_where_it_ends_from_any_start(shift):
    # A clean acetic curve, with an electrode offset well inside its
    # bounds: started from the points found, from none, and from another
    # concentration, the fit prints the same figures.
    system = SYSTEMS[1]
    volumes = system.volumes()
    ph = as_meter_gives(system.ph(volumes), 0.01) + shift
    model = titration.parse_model("acid:1")
    points = titration.equivalence_points(volumes, ph)
    starts = [points, [],
              [titration.EquivalencePoint(p.volume * 0.7, p.value, p.uncertainty)
               for p in points]]
    printed = set()
    for start in starts:
        fit = titration.fit_curve(volumes, ph, model, system.ct, system.v0, start)
        printed.add("%.3f %.3f %.5g %.2g %+.3f %.3f" % (
            fit.pka[0], fit.pka_error[0], fit.concentration, fit.concentration_error,
            fit.offset, fit.offset_error))
        assert fit.pka[0] == pytest.approx(4.76, abs=0.01)
        assert fit.offset == pytest.approx(shift, abs=0.01)
    assert len(printed) == 1, printed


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

# Small exact fixtures of the rules for real curves -------------------------


def test_seven_coarse_readings_give_one_point():
    # A jump over one or two steps of seven readings, 1 mL apart: the noise
    # of so few readings cannot be measured (their bend would pass for it),
    # so the threshold comes from their resolution (1 pH) and stays under
    # the curve's range. The same readings falling (an acid as the
    # titrant) give the mirrored point.
    volumes = np.arange(7.0)
    rising = titration.detect(volumes, np.array([3.0, 3, 3, 4, 9, 11, 11]))
    falling = titration.detect(volumes, np.array([11.0, 11, 9, 4, 3, 3, 3]))
    up, = rising.points
    down, = falling.points
    assert 3.0 < up.volume < 5.0 and rising.threshold < 8.0
    assert down.volume == pytest.approx(6.0 - up.volume, abs=1e-6)
    assert down.uncertainty == pytest.approx(up.uncertainty, rel=1e-6)
    assert (rising.direction, falling.direction) == (1.0, -1.0)


@pytest.mark.parametrize("case", ["buffer", "a drift", "much noise"])
def test_threshold_never_exceeds_the_curve(case):
    # No point, and no threshold printed that the curve could never show:
    # where the threshold is beyond the curve's range, the note says which
    # (the least jump, or the noise).
    volumes = np.arange(0.0, 20.0, 0.5)
    rng = np.random.default_rng(11)
    ph = {"buffer": lambda: _buffer()[1][:volumes.size],
          "a drift": lambda: 7.0 + 0.015 * volumes,
          "much noise": lambda: 7.0 + rng.uniform(-2.0, 2.0, volumes.size)}[case]()
    ph = np.round(ph, 2)
    detection = titration.detect(volumes, ph)
    assert detection.points == ()
    said = " ".join(detection.notes)
    range_ = "%.3g pH" % np.ptp(ph)
    expected = {"buffer": "no jump of at least %.3g pH" % detection.threshold,
                "a drift": "the curve's whole range (%s) is less than the least jump "
                                "(0.5 pH)" % range_,
                "much noise": "is as large as the curve's whole range (%s)" % range_}[case]
    assert expected in said, said
    if case == "buffer":
        assert detection.threshold <= np.ptp(ph)


def test_dense_noisy_tail():
    # An automatic titrator's last doses of 0.0008 mL with +-0.5 mV of
    # electrode noise: single steps of up to 1,100 mV/mL, more than half
    # the true peak. Over the volume window the derivative finds the point.
    water = System("bicarbonate", "acid", bases=[(0.0023, [6.0])], sample_volume=50.0,
                   equivalence=[1.15])
    volumes = np.concatenate([np.arange(0.0, 1.0, 0.04), np.arange(1.0, 1.4, 0.01),
                              np.arange(1.4, 1.5, 0.0008)])
    rng = np.random.default_rng(5)
    mv = np.round((millivolts(water.ph(volumes))
                   + rng.uniform(-0.5, 0.5, volumes.size)) * 10.0) / 10.0
    detection = titration.detect(volumes, mv, channel="mv")
    point, = detection.points
    assert abs(point.volume - 1.15) < min(0.005 * 1.15, 2.0 * point.uncertainty)
    assert any("averaged over that window" in n for n in detection.notes)
    assert not any("add titrant" in n for n in detection.notes)


def test_a_jump_beside_a_densely_dosed_one():
    # A titrator's print: dense doses on the first jump (5 mL) and on a
    # second, broad one the log stops within, sparse ones between. Counted
    # by the step, the slope after the first jump is the second jump's, and
    # the first would not be twice it; counted by the volume, it is the
    # buffer's between them.
    v = np.concatenate([[0, 2, 3, 4], np.arange(4.8, 5.21, 0.04), np.arange(9.4, 10.05, 0.05)])
    mv = 300 - 5 * v - 40 * np.tanh((v - 5) / 0.15) - 90 * np.tanh((v - 10) / 0.4)
    point, = titration.detect(np.round(v, 3), np.round(mv, 1), channel="mv").points
    assert abs(point.volume - 5.0) <= min(0.04, 2.0 * point.uncertainty)


def _knee_curve(spike):
    # A broad jump over seven 1 mL steps; with `spike`, one step of its
    # upper knee is a third of the jump's whole rise (a reading taken too
    # soon).
    slopes = [0.1] * 8 + [0.3, 1.0, 2.0, 3.0, 3.5, 3.0, 2.6, 2.2, 1.8, 0.3] + [0.1] * 8
    if spike:
        slopes[15] = 7.5
    return (np.arange(len(slopes) + 1.0),
            np.round(3.0 + np.concatenate([[0.0], np.cumsum(slopes)]), 2))


def test_one_step_spike_on_a_knee():
    clean, = titration.detect(*_knee_curve(False)).points
    detection = titration.detect(*_knee_curve(True))
    spiked, = detection.points
    # Not on the spike (15.5), and its uncertainty covers the clean point.
    assert abs(spiked.volume - clean.volume) <= 2.0 * spiked.uncertainty
    assert spiked.volume < 14.5
    assert any("lone step on its knee" in n for n in detection.notes)


def test_reading_resolution():
    assert titration.reading_resolution([7.01, 7.5, 8.0]) == 0.01
    assert titration.reading_resolution([3.0, 4.0, 11.0]) == 1.0
    assert titration.reading_resolution([7.405586, 6.865639]) == 1e-6
    assert titration.reading_resolution([1.0 / 3.0]) == 0.0


def test_complete_curve_asks_for_no_titrant():
    # Past its jump the curve rises a little faster at its last step (as a
    # weak acid's does towards the titrant's own pH): a shoulder, not a
    # jump the readings stop in.
    volumes = np.arange(10.0)
    ph = np.array([3.0, 3.1, 3.2, 3.3, 3.5, 9.0, 10.0, 10.05, 10.1, 10.9])
    detection = titration.detect(volumes, ph)
    point, = detection.points
    assert 4.0 < point.volume < 5.0
    assert not any("add titrant" in n for n in detection.notes), detection.notes
