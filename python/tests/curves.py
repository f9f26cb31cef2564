# SPDX-License-Identifier: MIT
"""Exact theoretical titration curves for the tests of the analysis: the pH
(or the potential) at each added volume, from solving the charge balance
(or, for a redox titration, the electron balance) by root finding at each
volume, independently of the closed form that the fit inverts.

The volumes are those a student adds: large steps far from a jump, small
ones near it.
"""

import math

import numpy as np
from scipy import optimize

from helpers import MV_PER_PH

KW = 1e-14
LN10 = math.log(10.0)


def _dissociated(ph, pka):
    """The mean number of protons given off by the acid with these pKa."""
    logs = [0.0]
    for j in range(1, len(pka) + 1):
        logs.append(LN10 * (j * ph - sum(pka[:j])))
    top = max(logs)
    terms = [math.exp(x - top) for x in logs]
    return sum(j * t for j, t in enumerate(terms)) / sum(terms)


class System:
    """A sample of `sample_volume` mL titrated by a strong `titrant`
    ("base" or "acid") of `titrant_concentration` mol/L. The sample holds a
    strong acid (`strong_acid` mol/L), weak acids [(concentration, pKa
    list)], and weak bases [(concentration, pKa list of the conjugate
    acid)]."""

    def __init__(self, name, titrant, titrant_concentration=0.1, sample_volume=25.0,
                 strong_acid=0.0, acids=(), bases=(), equivalence=(), pka=(), model=None,
                 analyte=None, end=None):
        self.name = name
        self.titrant = titrant
        self.ct = titrant_concentration
        self.v0 = sample_volume
        self.strong_acid = strong_acid
        self.acids = list(acids)
        self.bases = list(bases)
        #: The true equivalence volumes (mL), which a curve shows as jumps.
        self.equivalence = list(equivalence)
        #: The true pKa values and the model that fits them, when there is one.
        self.pka = list(pka)
        self.model = model
        self.analyte = analyte
        self.end = end if end is not None else 1.6 * max(self.equivalence or [20.0])

    def balance(self, ph, v):
        h = 10.0 ** -ph
        total = self.v0 + v
        dilution = self.v0 / total
        added = self.ct * v / total
        positive = h + (added if self.titrant == "base" else 0.0)
        negative = KW / h + (added if self.titrant == "acid" else 0.0)
        negative += self.strong_acid * dilution
        for c, pka in self.acids:
            negative += c * dilution * _dissociated(ph, pka)
        for c, pka in self.bases:
            positive += c * dilution * (len(pka) - _dissociated(ph, pka))
        return positive - negative

    def ph(self, volumes):
        return np.array([optimize.brentq(lambda p: -self.balance(p, v), -3.0, 17.0, xtol=1e-13)
                         for v in volumes])

    def volumes(self, coarse=1.0, middle=0.25, fine=0.1, near=1.0, far=3.0, offset=0.0):
        """Readings as a student takes them: `coarse` steps, `middle` ones
        within `far` mL of a jump, `fine` ones within `near` mL."""
        out, v = [], 0.0
        while v <= self.end + 1e-9:
            out.append(round(v, 6))
            distance = min([abs(v - e) for e in self.equivalence] or [math.inf])
            step = fine if distance < near else middle if distance < far else coarse
            # The next step is the small one as soon as it would land near.
            upcoming = min([abs(v + step - e) for e in self.equivalence] or [math.inf])
            if upcoming < near:
                step = min(step, fine)
            elif upcoming < far:
                step = min(step, middle)
            v += step
        return np.array(out) + offset * (np.arange(len(out)) > 0)


def redox(volumes, iron=0.1, cerium=0.1, sample_volume=25.0, e_iron=771.0, e_cerium=1440.0):
    """The potential (mV) of iron(II) titrated by cerium(IV), from the
    electron balance: each cerium reduced oxidizes one iron."""
    out = []
    for v in volumes:
        fe, ce = iron * sample_volume, cerium * v

        def balance(e):
            r_fe = 10.0 ** ((e - e_iron) / MV_PER_PH)
            r_ce = 10.0 ** ((e - e_cerium) / MV_PER_PH)
            return fe * r_fe / (1.0 + r_fe) - ce / (1.0 + r_ce)
        out.append(optimize.brentq(balance, 0.0, 2500.0, xtol=1e-9) if v > 0 else 300.0)
    return np.array(out)


def as_meter_gives(values, step, seed=23, noise=0.01, scale=1.0):
    """The values as the meter gives them: plus uniform noise of +-noise (in
    pH, times `scale` for a potential), rounded to `step`."""
    rng = np.random.default_rng(seed)
    noisy = np.asarray(values) + scale * rng.uniform(-noise, noise, size=len(values))
    return np.round(noisy / step) * step


SYSTEMS = [
    System("strong acid by strong base", "base", strong_acid=0.0873,
           equivalence=[0.0873 * 25.0 / 0.1]),
    System("acetic-like acid, pKa 4.76", "base", acids=[(0.0931, [4.76])],
           equivalence=[0.0931 * 25.0 / 0.1], pka=[4.76], model="acid:1", analyte=0.0931),
    System("weak acid, pKa 3.5", "base", acids=[(0.1042, [3.5])],
           equivalence=[0.1042 * 25.0 / 0.1], pka=[3.5], model="acid:1", analyte=0.1042),
    System("weak acid, pKa 6.0", "base", acids=[(0.0868, [6.0])],
           equivalence=[0.0868 * 25.0 / 0.1], pka=[6.0], model="acid:1", analyte=0.0868),
    System("weak base (pKa 9.25) by strong acid", "acid", bases=[(0.0957, [9.25])],
           equivalence=[0.0957 * 25.0 / 0.1], pka=[9.25], model="base:1", analyte=0.0957),
    System("diprotic acid, pKa 3.5 and 7.8", "base", acids=[(0.0462, [3.5, 7.8])],
           equivalence=[0.0462 * 25.0 / 0.1, 2 * 0.0462 * 25.0 / 0.1], pka=[3.5, 7.8],
           model="acid:2", analyte=0.0462),
    System("phosphoric acid", "base", acids=[(0.0519, [2.15, 7.20, 12.35])],
           equivalence=[0.0519 * 25.0 / 0.1, 2 * 0.0519 * 25.0 / 0.1], pka=[2.15, 7.20, 12.35],
           model="acid:3", analyte=0.0519, end=3.3 * 0.0519 * 25.0 / 0.1),
]
