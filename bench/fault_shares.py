# SPDX-License-Identifier: MIT
"""How often the analysis finds the right equivalence points on logs with
the faults of real laboratory titrations (python/tests/faults.py).

    /usr/bin/python3 bench/fault_shares.py [--curves N] [--noise PH]

For each fault, N seeded curves (default 100), each with uniform noise of
+-PH (default 0.02) rounded to 0.01 pH, as an ordinary meter gives them.
Prints, per fault, the share of true points found (right: within 0.25 mL),
the false points per curve, the share of true points missed, and the
share of true points with a point within twice its stated uncertainty
(about 95 % where the uncertainty is honest). Figures only: nothing is
asserted.

Where the package has no kestrova.analysis.analysis (an older tree, put first
on PYTHONPATH), the curve goes to kestrova.analysis.titration.detect as that tree's
`analyze` gave it.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")
sys.path.append(PYTHON_DIR)
sys.path.append(os.path.join(PYTHON_DIR, "tests"))

import numpy as np  # noqa: E402

from faults import FAULTS, as_rows, noisy, score  # noqa: E402

try:
    from kestrova.analysis import analysis
except ImportError:
    analysis = None
from kestrova.analysis import titration  # noqa: E402


def points_of(volumes, ph):
    """[(volume, uncertainty)] of the points found."""
    if analysis is None:
        return [(p.volume, p.uncertainty) for p in titration.detect(volumes, ph).points]
    try:
        result = analysis.analyse_rows(as_rows(volumes, ph), analysis.AnalysisSettings())
    except analysis.CannotAnalyse:
        return []
    return [(p.volume, p.uncertainty) for p in result.points]


def covered(points, true):
    """How many true points have a point within twice its uncertainty."""
    return sum(any(abs(v - t) <= 2.0 * u for v, u in points) for t in true)


def pka_of(volumes, ph, offset=True):
    """(pKa, its error) of the fit of acid:1."""
    if analysis is None:
        model = titration.parse_model("acid:1")
        order = np.argsort(volumes, kind="stable")
        v, y = np.asarray(volumes)[order], np.asarray(ph)[order]
        fit = titration.fit_curve(v, y, model, 0.1, 25.0, titration.detect(v, y).points)
        return fit.pka[0], fit.pka_error[0]
    fit = analysis.analyse_rows(as_rows(volumes, ph), analysis.AnalysisSettings(
        model="acid:1", titrant_concentration=0.1, sample_volume=25.0, offset=offset)).fit
    return fit.pka[0], fit.pka_error[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--curves", type=int, default=100)
    parser.add_argument("--noise", type=float, default=0.02)
    options = parser.parse_args()
    print("package: %s (%s)" % (os.path.dirname(titration.__file__),
                                "analyse_rows" if analysis else "titration.detect"))
    print("%d curves per fault, noise +-%g pH, rounded to 0.01" % (options.curves,
                                                                   options.noise))
    print("%-32s %7s %9s %8s %9s" % ("fault", "right", "false/crv", "missed", "within 2u"))
    started = time.perf_counter()
    for name, make in FAULTS.items():
        right = false = missed = total = inside = 0
        for seed in range(options.curves):
            rng = np.random.default_rng(seed)
            volumes, ph, true = make(rng)
            points = points_of(volumes, noisy(ph, rng, options.noise))
            r, f, m = score([v for v, _ in points], true)
            inside += covered(points, true)
            right, false, missed, total = right + r, false + f, missed + m, total + len(true)
        print("%-32s %6.0f%% %9.2f %7.0f%% %8.0f%%" % (
            name, 100.0 * right / total, false / options.curves, 100.0 * missed / total,
            100.0 * inside / total))
    # The fit of the offset fault: how often the pKa (4.76) lies within
    # twice its stated error.
    for offset in ([True, False] if analysis else [None]):
        inside, errors, deviations = 0, [], []
        for seed in range(options.curves):
            rng = np.random.default_rng(seed)
            volumes, ph, _ = FAULTS["offset +0.4 pH"](rng)
            pka, error = pka_of(volumes, noisy(ph, rng, options.noise), offset)
            inside += abs(pka - 4.76) <= 2.0 * error
            errors.append(error)
            deviations.append(pka - 4.76)
        print("fit acid:1 of the offset fault%s: pKa within 2u %.0f%%, median error %.3f, "
              "rms deviation %.3f" % ({True: " (offset fitted)", False: " (--no-offset)",
                                       None: ""}[offset], 100.0 * inside / options.curves,
                                      np.median(errors), np.sqrt(np.mean(np.square(deviations)))))
    print("%.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
