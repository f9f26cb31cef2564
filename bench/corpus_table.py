# SPDX-License-Identifier: MIT
"""Runs the titration analysis on every curve of the corpus of real public
curves (python/tests/data/curves/truth.json) and prints, per kind of curve,
how many of the known points it finds right, finds off, misses, and how
many points it finds that match no known point.

    python3 bench/corpus_table.py [-v] [TRUTH.json]

A known point is matched to the nearest found point not matched yet; a
found point farther than the match window (ten times the known point's
uncertainty, or 10 % of its volume, whichever is larger) matches nothing.

- right: the matched point lies within twice the known point's stated
  uncertainty and within 2 % of the known volume;
- off: matched, but not right;
- missed: a known point that no found point matches;
- false: a found point that matches no known point;
- other: a found point, matching no known point, inside a range that
  truth.json lists under "other_points" (a real feature of the curve whose
  volume the source does not give, such as a carbonate's first end point):
  neither right nor false.

"covered" counts the right points whose own reported uncertainty, doubled,
reaches the known volume (an honest +-). The Gran table compares the Gran
volume reported with the nearest found point against the known Gran volume
of the curves that have one, by the same rule. A curve the analysis refuses
(no curve, a fit that does not converge) counts all its points missed.

The analysis is called with the channel, the sample volume and the titrant
concentration that truth.json gives; settings that the analysis does not
know (yet) are left out.
"""

import dataclasses
import json
import os
import sys
from collections import OrderedDict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from kestrova.analysis.analysis import AnalysisSettings, CannotAnalyse, FitError, analyse_rows  # noqa: E402
from kestrova.records import CsvError, read_csv  # noqa: E402

DEFAULT_TRUTH = os.path.join(HERE, "..", "python", "tests", "data", "curves", "truth.json")


def is_right(found, known, u):
    d = abs(found - known)
    return d <= 2.0 * u and d <= 0.02 * abs(known)


def window(known, u):
    return max(10.0 * u, 0.1 * abs(known))


def match(known_points, found):
    """Pairs (known index, found index or None); found indices left over."""
    free = list(range(len(found)))
    pairs = []
    # The known points in order of their uncertainty: the sharpest first.
    for k in sorted(range(len(known_points)), key=lambda i: known_points[i]["uncertainty_ml"]):
        kp = known_points[k]
        best = None
        for f in free:
            d = abs(found[f] - kp["volume_ml"])
            if d <= window(kp["volume_ml"], kp["uncertainty_ml"]) and (
                    best is None or d < abs(found[best] - kp["volume_ml"])):
                best = f
        if best is not None:
            free.remove(best)
        pairs.append((k, best))
    return sorted(pairs), free


def settings_for(entry):
    names = {f.name for f in dataclasses.fields(AnalysisSettings)}
    wanted = {"channel": entry["channel"],
              "sample_volume": entry.get("sample_volume_ml"),
              "titrant_concentration": entry.get("titrant_concentration"),
              "electrode_slope": entry.get("electrode_slope_mv"),
              "weak_titrant": entry.get("strong_titrant") is False}
    # Settings that a later analysis may take; passed only where it has them.
    optional = {"titrant": entry.get("titrant"),
                "strong_titrant": entry.get("strong_titrant")}
    wanted.update({k: v for k, v in optional.items() if k in names})
    return AnalysisSettings(**{k: v for k, v in wanted.items() if k in names and v is not None})


def run(entry, base):
    """(found volumes, their uncertainties, their Gran volumes, note)."""
    path = os.path.join(base, entry["file"])
    try:
        result = analyse_rows(read_csv(path), settings_for(entry))
    except (CannotAnalyse, FitError, CsvError) as error:
        return [], [], [], "refused: %s" % error
    points = list(result.points)
    return ([p.volume for p in points], [p.uncertainty for p in points],
            [p.gran_volume for p in points], "; ".join(result.notes))


def main(argv):
    verbose = "-v" in argv
    args = [a for a in argv if a != "-v"]
    truth_path = args[0] if args else DEFAULT_TRUTH
    base = os.path.dirname(os.path.abspath(truth_path))
    with open(truth_path, encoding="utf-8") as f:
        truth = json.load(f)
    kinds = OrderedDict()
    gran = OrderedDict()
    for entry in truth:
        row = kinds.setdefault(entry["kind"], dict(curves=0, known=0, right=0, covered=0,
                                                   off=0, missed=0, false=0, other=0))
        found, spread, grans, note = run(entry, base)
        pairs, extra = match(entry["points"], found)
        row["curves"] += 1
        row["known"] += len(entry["points"])
        ranges = [(r["from_ml"], r["to_ml"]) for r in entry.get("other_points", [])]
        others = [f for f in extra if any(lo <= found[f] <= hi for lo, hi in ranges)]
        row["other"] += len(others)
        row["false"] += len(extra) - len(others)
        verdicts = []
        for k, f in pairs:
            kp = entry["points"][k]
            if f is None:
                row["missed"] += 1
                verdicts.append("%.4g missed" % kp["volume_ml"])
            elif is_right(found[f], kp["volume_ml"], kp["uncertainty_ml"]):
                row["right"] += 1
                covered = abs(found[f] - kp["volume_ml"]) <= 2.0 * spread[f]
                row["covered"] += covered
                verdicts.append("%.4g right (%.4g +- %.2g%s)" % (
                    kp["volume_ml"], found[f], spread[f], "" if covered else ", +- too small"))
            else:
                row["off"] += 1
                verdicts.append("%.4g off (%.4g +- %.2g)" % (kp["volume_ml"], found[f], spread[f]))
        for f in extra:
            verdicts.append("%s %.4g" % ("other" if f in others else "false", found[f]))
        known_gran = entry.get("gran_volume_ml")
        if known_gran is not None:
            g = gran.setdefault(entry["kind"], dict(curves=0, right=0, off=0, missed=0))
            g["curves"] += 1
            values = [v for v in grans if v is not None]
            if not values:
                g["missed"] += 1
                verdicts.append("Gran %.4g missed" % known_gran)
            else:
                nearest = min(values, key=lambda v: abs(v - known_gran))
                u = max(p["uncertainty_ml"] for p in entry["points"])
                ok = is_right(nearest, known_gran, u)
                g["right" if ok else "off"] += 1
                verdicts.append("Gran %.4g %s (%.4g)" % (known_gran, "right" if ok else "off", nearest))
        if verbose:
            print("%-44s %s" % (entry["file"], "; ".join(verdicts)))
            if note:
                print("%-44s   notes: %s" % ("", note[:300]))
    if verbose:
        print()
    columns = ("curves", "known", "right", "covered", "off", "missed", "false", "other")
    print("%-18s" % "kind" + "".join(" %7s" % c for c in columns))
    total = dict.fromkeys(columns, 0)
    for kind, row in list(kinds.items()) + [("all", total)]:
        if kind != "all":
            for k in columns:
                total[k] += row[k]
        print("%-18s" % kind + "".join(" %7d" % row[c] for c in columns))
    if gran:
        print()
        print("%-18s %6s %6s %6s %7s" % ("Gran volume", "curves", "right", "off", "missed"))
        for kind, g in gran.items():
            print("%-18s %6d %6d %6d %7d" % (kind, g["curves"], g["right"], g["off"], g["missed"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
