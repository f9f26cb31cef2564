# SPDX-License-Identifier: MIT
"""kestrova.analysis.analysis: the faults of real laboratory logs on exact curves
(faults.py), one table; strikes; the fit's offset, residual and Gran
cross-check; the two concentrations; and one log through the four users of
the analysis (the command, the plot's marks, the live announcement, the
page), which must give the same points."""

import json
import math
import os
import queue
import threading
import time

import numpy as np
import pytest

from curves import SYSTEMS, System
from faults import ACETIC, FAULTS, OFFSET, TRUE, as_rows
from helpers import MV_PER_PH, millivolts, run_logger
from kestrova.analysis import plot
from kestrova.analysis.analysis import PKA_LABEL, AnalysisSettings, CannotAnalyse, analyse_rows
from kestrova.cli.log import Announcer
from kestrova.web import livestate
from kestrova.records import Row, header_line, read_csv, row_line

# fault: what the notes must say, the rows that must be left out (a
# function of the volumes typed), on the exact curve
EXPECTED = {
    "spike up past the jump": ("a lone reading far off the curve",
                               lambda v: [int(np.searchsorted(sorted(v), TRUE + 0.3))]),
    "spike down past the jump": ("a lone reading far off the curve",
                                 lambda v: [int(np.searchsorted(sorted(v), TRUE + 0.3))]),
    "unsettled reading before a gap": ("a lone reading far off the curve",
                                       lambda v: [v.index(15.0)]),
    "mistyped volume": ("a volume typed wrong?",
                        lambda v: [i for i in range(1, len(v)) if v[i] < v[i - 1] - 5.0]),
    "real swap": (None, lambda v: []),
    "noisy buffer": (None, lambda v: []),
    "phosphoric, mixed steps": (None, lambda v: []),
    "0.1 mL steps at the jump": (None, lambda v: []),
    "offset +0.4 pH": (None, lambda v: []),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_faults_of_laboratory_logs(fault):
    volumes, ph, true = FAULTS[fault](np.random.default_rng(7))
    result = analyse_rows(as_rows(volumes, ph), AnalysisSettings())
    found = [p.volume for p in result.points]
    assert len(found) == len(true), (found, true, result.notes)
    for point, t in zip(result.points, true):
        assert abs(point.volume - t) <= point.uncertainty, (point, t)
    said, left_out = EXPECTED[fault]
    assert [i for i, _ in result.left_out] == left_out(volumes), result.left_out
    if said:
        assert any(said in n for n in result.notes), result.notes


def test_least_fraction_of_the_largest_rise():
    # A jump of 5 pH and one of 1.1 pH (over the 0.5 pH threshold) far
    # apart on a gently rising curve: the small one is no point unless the
    # least fraction allows it.
    v = np.arange(0.0, 40.0, 0.25)
    ph = 3.0 + 0.02 * v + 5.0 * (1 + np.tanh((v - 25.1) / 0.2)) / 2 + 1.1 * (
        1 + np.tanh((v - 10.1) / 0.2)) / 2
    rows = as_rows(list(v), ph)
    result = analyse_rows(rows, AnalysisSettings())
    assert [round(p.volume, 1) for p in result.points] == [25.1]
    assert any("under 0.25 of the largest rise" in n for n in result.notes), result.notes
    loose = analyse_rows(rows, AnalysisSettings(min_jump_fraction=0.1))
    assert [round(p.volume, 1) for p in loose.points] == [10.1, 25.1]


@pytest.mark.parametrize("true, typed", [(24.0, None), (10.0, 100.0)],
                         ids=["24.x typed 4.x", "10 typed 100"])
def test_mistyped_volume_named_in_the_note(true, typed):
    # Too small for where it was typed, or too large: left out, the note
    # naming the row and the volume; the point as without it.
    volumes, ph, _ = FAULTS["mistyped volume"](None)
    if typed is not None:
        volumes = list(ACETIC.volumes())
        volumes[volumes.index(true)] = typed
    rows = as_rows(volumes, ph)
    result = analyse_rows(rows, AnalysisSettings())
    (row, why), = result.left_out
    assert abs(rows[row].volume - true) > 5.0
    note = [n for n in result.notes if n.startswith("row %d left out" % row)]
    assert note and ("%g mL" % volumes[row]) in note[0], result.notes
    point, = result.points
    assert abs(point.volume - TRUE) <= point.uncertainty


def test_struck_readings_are_left_out():
    # The reading at 12 mL typed as 2 mL, struck out by a strike row, and
    # typed again: the same points as without the mistake, the strike row
    # itself never analysed.
    volumes = list(ACETIC.volumes())
    ph = list(ACETIC.ph(np.array(volumes)))
    clean = as_rows(volumes, ph)
    i = volumes.index(12.0)
    wrong = clean[i]._replace(time=clean[i].time.replace(":00.000", ":05.000"), volume=2.0)
    strike = Row(wrong.time, wrong.elapsed, None, None, 2.0, struck=wrong.time)
    rows = clean[:i] + [wrong, strike] + clean[i:]
    result = analyse_rows(rows, AnalysisSettings())
    assert result.points == analyse_rows(clean, AnalysisSettings()).points
    assert result.left_out == ((i, "struck out by row %d" % (i + 1)),)
    assert any("row %d" % i in n and "struck out by row %d" % (i + 1) in n
               for n in result.notes)


def test_offset_is_fitted():
    volumes, ph, _ = FAULTS["offset +0.4 pH"](None)
    rows = as_rows(volumes, ph)
    settings = dict(model="acid:1", titrant_concentration=0.1, sample_volume=25.0)
    fit = analyse_rows(rows, AnalysisSettings(**settings)).fit
    assert fit.pka[0] == pytest.approx(4.76, abs=0.05)
    assert fit.offset == pytest.approx(OFFSET, abs=0.05)
    assert fit.pka_error[0] > 0 and fit.offset_error > 0
    assert fit.concentration.value == pytest.approx(ACETIC.analyte, rel=0.005)
    # Without the offset the pKa takes it, and its error does not cover it.
    fixed = analyse_rows(rows, AnalysisSettings(offset=False, **settings)).fit
    assert (fixed.offset, fixed.offset_error) == (0.0, 0.0)
    assert abs(fixed.pka[0] - 4.76) > 0.2
    assert fixed.residual_ph > fit.residual_ph


def test_poor_fit_is_measured_against_the_log():
    # As an ordinary meter gives them: the right model says nothing, a
    # monoprotic model of a diprotic acid is a poor fit.
    rng = np.random.default_rng(3)
    acetic = ACETIC.volumes()
    noisy = np.round((ACETIC.ph(acetic) + rng.uniform(-0.02, 0.02, acetic.size)) / 0.01) * 0.01
    good = analyse_rows(as_rows(list(acetic), noisy), AnalysisSettings(
        model="acid:1", titrant_concentration=0.1, sample_volume=25.0))
    assert not any("poorly" in n for n in good.notes), good.notes
    assert good.fit.residual_ph < 0.1
    diprotic = SYSTEMS[5]
    v = diprotic.volumes()
    poor = analyse_rows(as_rows(list(v), diprotic.ph(v)), AnalysisSettings(
        model="acid:1", titrant_concentration=0.1, sample_volume=25.0))
    assert any("describes this curve poorly" in n for n in poor.notes), poor.notes


def test_gran_cross_check():
    v = ACETIC.volumes()
    for shift in (0.0, OFFSET):
        result = analyse_rows(as_rows(list(v), ACETIC.ph(v) + shift),
                              AnalysisSettings(titrant_concentration=0.1, sample_volume=25.0))
        point, = result.points
        assert point.gran_volume == pytest.approx(TRUE, abs=0.02)
        assert not any("Gran" in n for n in result.notes)
    # Without the sample's volume the plot cannot be made: null.
    point, = analyse_rows(as_rows(list(v), ACETIC.ph(v)), AnalysisSettings()).points
    assert point.gran_volume is None


def test_concentrations_and_half_points():
    diprotic = SYSTEMS[5]
    v = diprotic.volumes()
    rows = as_rows(list(v), diprotic.ph(v))
    plain = analyse_rows(rows, AnalysisSettings(titrant_concentration=0.1, sample_volume=25.0))
    assert len(plain.points) == 2
    # Without a model: the largest jump at 1:1.
    largest = plain.concentration.basis
    assert largest.startswith("the largest jump (equivalence point ")
    fitted = analyse_rows(rows, AnalysisSettings(model="acid:2", titrant_concentration=0.1,
                                                 sample_volume=25.0))
    # With acid:2: the second point over 2, and the fit's beside it.
    assert fitted.concentration.basis == "equivalence point 2 of acid:2, divided by 2"
    assert fitted.concentration.value == pytest.approx(diprotic.analyte, rel=0.005)
    assert fitted.fit.concentration.basis == "the fit of acid:2"
    assert fitted.fit.concentration.value == pytest.approx(diprotic.analyte, rel=0.005)
    data = fitted.to_json()
    assert data["concentration_basis"] == fitted.concentration.basis
    assert data["fit"]["concentration_basis"] == "the fit of acid:2"
    # Half way to the first point and between the two: pKa 3.5 and 7.8,
    # labelled as what they are.
    assert [h.label for h in fitted.half_points] == [PKA_LABEL, PKA_LABEL]
    assert [h.value for h in fitted.half_points] == pytest.approx([3.5, 7.8], abs=0.15)
    # acid:1 explains one pKa: one half point.
    one = analyse_rows(as_rows(list(ACETIC.volumes()), ACETIC.ph(ACETIC.volumes())),
                       AnalysisSettings(model="acid:1", titrant_concentration=0.1,
                                        sample_volume=25.0))
    assert len(one.half_points) == 1


def test_no_curve_is_an_exception():
    with pytest.raises(CannotAnalyse, match="at least 5 are needed"):
        analyse_rows(as_rows([0.0, 1.0, 2.0], [3.0, 4.0, 5.0]), AnalysisSettings())
    with pytest.raises(CannotAnalyse, match="too far apart"):
        analyse_rows(as_rows([0.0, 1e308, -1e308, 1.0, 2.0, 3.0], [3.0] * 6),
                     AnalysisSettings())


# One log, four users --------------------------------------------------------


def _write(path, rows):
    with open(path, "wb") as f:
        f.write(header_line())
        for row in rows:
            f.write(row_line(row))
    return str(path)


def _page_points(rows, by_volume):
    """The points event that the page's analysis thread publishes for the
    rows."""
    live = livestate.Live(by_volume, None, None)
    client = live.subscribe()
    thread = threading.Thread(target=live.analyse_forever, daemon=True)
    thread.start()
    for row in rows:
        live.add_row(row)
    deadline = time.monotonic() + 60
    last = None
    while time.monotonic() < deadline:
        try:
            data = client.events.get(timeout=1)
        except queue.Empty:
            if last is not None and last["rows"] == len(rows):
                break
            continue
        if data and data.startswith(b"event: points"):
            last = json.loads(data.split(b"data: ", 1)[1])
    live.end("done")
    thread.join(10)
    assert last is not None and last["rows"] == len(rows), last
    return last


@pytest.mark.parametrize("by_volume", [True, False], ids=["by volume", "time, no rate"])
def test_one_log_four_users(tmp_path, by_volume):
    # The spike fault, as the meter gives it: a lone reading left out.
    rng = np.random.default_rng(11)
    volumes, ph, _ = FAULTS["spike down past the jump"](rng)
    ph = np.round(ph / 0.01) * 0.01
    rows = as_rows(volumes, ph)
    if not by_volume:
        rows = [r._replace(volume=None) for r in rows]
    log = _write(tmp_path / "log.csv", rows)

    done = run_logger("analyze", log, "--json")
    assert done.returncode == 0, done.stderr
    command = json.loads(done.stdout)
    points = [(p["volume"], p["value"]) for p in command["equivalence_points"]]
    assert len(points) == 1 and command["x"] == ("volume" if by_volume else "time")
    if not by_volume:
        # Seconds since the first reading: ten per reading.
        i = int(np.searchsorted(ACETIC.volumes(), TRUE))
        assert 10.0 * (i - 1) <= points[0][0] <= 10.0 * i

    marks, why = plot.marks(rows)
    assert why is None and [(x, y) for x, y, _ in marks] == points

    said = []
    announcer = Announcer(said.append)
    for n in range(1, len(rows) + 1):
        announcer.update(rows[:n])
    if by_volume:
        assert len(said) == 1 and said[0].startswith(
            "equivalence point 1: %.2f +- " % points[0][0]), said
    else:
        assert said == []  # the logger announces in volume mode only

    page = _page_points(rows, by_volume)
    assert [(p["volume"], p["value"]) for p in page["points"]] == points
    assert page["left_out"] == [item["row"] for item in command["left_out"]] != []
    assert [(h["volume"], h["label"]) for h in page["half_points"]] == [
        (h["volume"], h["label"]) for h in command["half_equivalence_points"]]


# The Gran line, the notes and the numbers of real curves -------------------

#: A natural water: 1.5 mmol/L of bicarbonate in 50 mL, titrated by
#: 0.05 mol/L HCl (the end point at 1.5 mL), read every 0.25 mL as a
#: teaching lab does.
WATER = System("lake water", "acid", titrant_concentration=0.05, sample_volume=50.0,
               bases=[(0.0015, [6.35])], equivalence=[1.5])
WATER_SETTINGS = dict(titrant_concentration=0.05, sample_volume=50.0, alkalinity=True)


def _water(start=0.0):
    v = np.arange(start, 3.01, 0.25)
    return as_rows(list(v), np.round(WATER.ph(v), 2))


def test_coarse_falling_water_and_its_alkalinity():
    result = analyse_rows(_water(), AnalysisSettings(**WATER_SETTINGS))
    point, = result.points
    assert point.method == "derivative and Gran"
    assert abs(point.volume - 1.5) <= min(0.02 * 1.5, 2.0 * point.uncertainty)
    assert abs(point.gran_volume - 1.5) <= 2.0 * point.gran_uncertainty
    assert point.gran_region[0] > point.volume and point.gran_region[1] == 3.0
    assert result.alkalinity.value == pytest.approx(1.5, rel=0.02)
    assert "Gran line confirms" in result.alkalinity.basis
    data = result.to_json()
    assert data["alkalinity"] == result.alkalinity.value
    assert data["equivalence_points"][0]["gran_region"] == list(point.gran_region)


def test_readings_that_start_past_the_end_point():
    # No jump in the readings: the Gran line alone gives the end point,
    # marked so, and no note asks for more titrant.
    result = analyse_rows(_water(start=1.75), AnalysisSettings(**WATER_SETTINGS))
    point, = result.points
    assert point.method == "Gran" and point.gran_volume == point.volume
    assert abs(point.volume - 1.5) <= min(0.02 * 1.5, 2.0 * point.uncertainty)
    said = " ".join(result.notes)
    assert "readings start past the end point" in said and "add titrant" not in said
    assert result.alkalinity.value == pytest.approx(1.5, rel=0.02)


def _water_mv(start=0.0):
    return [Row(r.time, r.elapsed, None, round(millivolts(r.ph), 1), r.volume)
            for r in _water(start)]


@pytest.mark.parametrize("start, slope, method", [
    (0.0, None, "derivative"),          # the jump, no Gran line without the slope
    (1.75, MV_PER_PH, "Gran"),          # past the end point: the Gran line alone
])
def test_alkalinity_on_the_potential(start, slope, method):
    # The potential rises as an acid titrant lowers the pH: an alkalinity,
    # and past the end point the Gran line on the mV channel as on the pH.
    result = analyse_rows(_water_mv(start), AnalysisSettings(channel="mv", electrode_slope=slope,
                                                             **WATER_SETTINGS))
    point, = result.points
    assert point.method == method
    assert abs(point.volume - 1.5) <= 2.0 * point.uncertainty
    assert result.alkalinity is not None, result.notes
    assert abs(result.alkalinity.value - 1.5) <= 2.0 * result.alkalinity.error
    assert not any("no acid" in n for n in result.notes)


def test_a_log_of_the_other_channel_is_named():
    with pytest.raises(CannotAnalyse, match=r"no pH value to analyse \(the log has mV values: "
                                            r"--channel mv\)"):
        analyse_rows(_water_mv(), AnalysisSettings())


@pytest.mark.parametrize("settings, why", [
    ({}, "it needs the sample's volume"),
    (dict(sample_volume=50.0, weak_titrant=True), "the titrant is weak"),
])
def test_no_gran_line_says_why(settings, why):
    result = analyse_rows(_water(), AnalysisSettings(**settings))
    point, = result.points
    assert point.gran_volume is None and point.method == "derivative"
    assert any(n.startswith("no Gran volume: ") and why in n for n in result.notes)


def test_every_point_has_its_gran_volume_or_a_note():
    # Diprotic: past the first point the second proton takes up the
    # titrant, past the second the titrant's excess sets the pH.
    diprotic = SYSTEMS[5]
    v = diprotic.volumes()
    result = analyse_rows(as_rows(list(v), diprotic.ph(v)),
                          AnalysisSettings(titrant_concentration=0.1, sample_volume=25.0))
    first, second = result.points
    assert first.gran_volume is None
    assert any(n.startswith("equivalence point 1: no Gran volume: ") for n in result.notes)
    assert second.gran_volume == pytest.approx(diprotic.equivalence[1], abs=0.05)


def test_gran_on_the_potential_needs_the_slope():
    v = ACETIC.volumes()
    ph = ACETIC.ph(v)
    rows = [Row(r.time, r.elapsed, None, round(millivolts(p), 1), r.volume)
            for r, p in zip(as_rows(list(v), ph), ph)]
    by_ph = analyse_rows(as_rows(list(v), ph), AnalysisSettings(sample_volume=25.0))
    without = analyse_rows(rows, AnalysisSettings(channel="mv", sample_volume=25.0))
    assert without.points[0].gran_volume is None
    assert any("--electrode-slope" in n for n in without.notes)
    with_slope = analyse_rows(rows, AnalysisSettings(channel="mv", sample_volume=25.0,
                                                     electrode_slope=MV_PER_PH))
    a, b = with_slope.points[0], by_ph.points[0]
    assert abs(a.gran_volume - b.gran_volume) <= 2.0 * math.hypot(a.gran_uncertainty,
                                                                  b.gran_uncertainty)
    assert a.gran_volume == pytest.approx(TRUE, rel=0.005)


def test_half_way_to_a_strong_acid_is_no_pka():
    strong = SYSTEMS[0]
    v = strong.volumes()
    result = analyse_rows(as_rows(list(v), strong.ph(v)), AnalysisSettings())
    half, = result.half_points
    assert half.value < 2.0 and half.label.startswith("strong acid")
    assert half.label != PKA_LABEL
    assert any("strong acid's excess" in n for n in result.notes)


def test_poor_fit_judged_off_the_jump():
    # A good acetic curve whose volumes are read to +-0.03 mL: on the jump
    # that makes pH residuals of whole units, which say nothing of the
    # model; off it, the fit is as good as the readings.
    rng = np.random.default_rng(8)
    v = ACETIC.volumes()
    typed = np.round(v + rng.uniform(-0.03, 0.03, v.size), 2)
    typed[0] = 0.0
    rows = as_rows(list(typed), np.round(ACETIC.ph(v), 2))
    result = analyse_rows(rows, AnalysisSettings(model="acid:1", titrant_concentration=0.1,
                                                 sample_volume=25.0))
    assert not any("poorly" in n for n in result.notes), result.notes


def test_no_infinite_point():
    # Volumes typed at 1e300 (as fuzzed logs had them): refused, never an
    # infinite point.
    v = ACETIC.volumes()
    with pytest.raises(CannotAnalyse):
        analyse_rows(as_rows(list(v * 1e300), ACETIC.ph(v)), AnalysisSettings())
    # One such volume at the end of a good log leaves the point as it is.
    typed = list(v)
    typed[-1] = 1.5e307
    point, = analyse_rows(as_rows(typed, ACETIC.ph(v)), AnalysisSettings()).points
    assert point.volume == pytest.approx(TRUE, abs=0.05)


def test_a_short_gran_line_far_from_its_zero_moves_no_point():
    # Certified seawater in mV: past its end point the Gran function of the
    # last readings, 0.007 mL apart, is extrapolated over 0.93 mL; drawn
    # through them it is noise, and must neither move nor widen the point.
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "curves",
                        "silbiger_t5", "crm.csv")
    rows = read_csv(path)
    settings = dict(channel="mv", titrant_concentration=0.100215, sample_volume=58.5)
    without = analyse_rows(rows, AnalysisSettings(**settings)).points[-1]
    point = analyse_rows(rows, AnalysisSettings(electrode_slope=58.3, **settings))
    last = point.points[-1]
    assert last.gran_volume is not None and last.method == "derivative"
    assert (last.volume, last.uncertainty) == (without.volume, without.uncertainty)
    assert any("too short a line to move or widen" in n for n in point.notes)
