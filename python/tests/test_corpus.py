# SPDX-License-Identifier: MIT
"""The analysis on the corpus of real public curves with known answers
(tests/data/curves, truth.json; each source's SOURCE.md says where from):
every known point found within twice its stated uncertainty and within 2 %
of the known volume, no known point missed, no point found that matches
none (a point inside a range that truth.json lists under "other_points",
a real feature whose volume no source gives, is neither).

bench/corpus_table.py prints the same per kind of curve."""

import json
import os

import pytest

from kestrova.analysis.analysis import AnalysisSettings, analyse_rows
from kestrova.records import read_csv

CURVES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "curves")
with open(os.path.join(CURVES, "truth.json"), encoding="utf-8") as _f:
    TRUTH = json.load(_f)

#: Curves whose known point the analysis does not find right yet, and why:
#: strict, so that one found right fails here and is taken off the list.
NOT_YET = {
    "martin_phosphoric/phosphoric.csv":
        "phosphoric acid's first jump is asymmetric: the sigmoid puts it at 10.82 mL against "
        "the 11.03 mL that the stated concentrations give (within 2 %, not within twice the "
        "stated 0.1 mL)",
    "silbiger_t5/of2_7_dark.csv":
        "the log's 240 s pause at 185 mV: the point comes 2.2 % after the volume that the "
        "lab's own alkalinity gives",
    "granted_mettler/m146.csv":
        "EQP1 (14.680 mL) is found right; EQP2 (25.004 mL) is missed: the print ends at "
        "25.068 mL with the slope (-215 mV/mL) still nine tenths of its peak (-238), so the "
        "jump is taken as incomplete (add titrant), though the titrator's full log held it "
        "whole; a peak that has not fallen to half is not taken, lest noise make points",
    "chem2673_redox/kmno4_fas.csv":
        "the jump (391 to 715 mV) is the log's last step, 10 to 11 mL, with no reading past "
        "it: the analysis calls it incomplete (add titrant) and gives no point, where the "
        "report reads 10.5 mL; one step cannot show that the potential levels off, and "
        "taking such a step would give a false point on every log stopped within its jump",
    "fas_dichromate_handout/fas.csv":
        "the jump is one 0.5 mL step (3.5 to 4.0 mL): the sigmoid, pulled by the reading at "
        "3.5 mL that lies below the one before it, puts the point at 3.98 +- 0.38 mL, 6 % after "
        "the 3.75 that the step's middle and the second derivative (3.76) give; the step's "
        "middle instead loses vit_fe_dichromate/rough.csv, whose sigmoid is right",
}


def _within(found, known):
    d = abs(found - known["volume_ml"])
    return d <= 2.0 * known["uncertainty_ml"] and d <= 0.02 * abs(known["volume_ml"])


def _window(known):
    return max(10.0 * known["uncertainty_ml"], 0.1 * abs(known["volume_ml"]))


def _settings(entry):
    return AnalysisSettings(channel=entry["channel"], sample_volume=entry.get("sample_volume_ml"),
                            titrant_concentration=entry.get("titrant_concentration"),
                            weak_titrant=entry.get("strong_titrant") is False,
                            electrode_slope=entry.get("electrode_slope_mv"))


def _cases():
    for entry in TRUTH:
        marks = ([pytest.mark.xfail(strict=True, reason=NOT_YET[entry["file"]])]
                 if entry["file"] in NOT_YET else [])
        yield pytest.param(entry, id=entry["file"], marks=marks)


@pytest.mark.parametrize("entry", _cases())
def test_known_points_of_real_curves(entry):
    result = analyse_rows(read_csv(os.path.join(CURVES, entry["file"])), _settings(entry))
    found = [p.volume for p in result.points]
    free = list(range(len(found)))
    verdicts = []
    # The sharpest known point first takes the nearest found point.
    for known in sorted(entry["points"], key=lambda k: k["uncertainty_ml"]):
        near = [i for i in free if abs(found[i] - known["volume_ml"]) <= _window(known)]
        if not near:
            verdicts.append("%g missed" % known["volume_ml"])
            continue
        i = min(near, key=lambda j: abs(found[j] - known["volume_ml"]))
        free.remove(i)
        if not _within(found[i], known):
            verdicts.append("%g off: %.4g +- %.2g" % (known["volume_ml"], found[i],
                                                      result.points[i].uncertainty))
    ranges = [(r["from_ml"], r["to_ml"]) for r in entry.get("other_points", [])]
    verdicts += ["false point %.4g" % found[i] for i in free
                 if not any(low <= found[i] <= high for low, high in ranges)]
    assert not verdicts, (verdicts, result.notes)
    # The Gran volume where the source gives one.
    if entry.get("gran_volume_ml") is not None:
        grans = [p.gran_volume for p in result.points if p.gran_volume is not None]
        assert grans, result.notes
        nearest = min(grans, key=lambda g: abs(g - entry["gran_volume_ml"]))
        assert _within(nearest, dict(volume_ml=entry["gran_volume_ml"],
                                     uncertainty_ml=max(k["uncertainty_ml"]
                                                        for k in entry["points"])))
