# SPDX-License-Identifier: MIT
"""Logs with the faults of real laboratory titrations, made on exact
charge-balance curves (curves.py): a reading far off just past the jump, an
unsettled reading before a gap, a volume typed wrong, two entries swapped,
a noisy buffer, phosphoric acid read with mixed steps, fine steps at the
jump, an electrode reading 0.4 pH high. Each is a list of (volume, pH) in
the order typed, with the true equivalence volumes.

Shared by the tests (exact, or with a fixed seed) and the benchmark
bench/fault_shares.py (100 seeds each).
"""

import datetime

import numpy as np

from curves import SYSTEMS, System
from helpers import millivolts
from kestrova.records import Row

ACETIC = SYSTEMS[1]
PHOSPHORIC = SYSTEMS[6]
TRUE = ACETIC.equivalence[0]


def _past(volumes, beyond):
    """The index of the first volume `beyond` mL past the point."""
    return int(np.searchsorted(volumes, TRUE + beyond))


def spike(direction):
    """A reading 1.5 pH off (a bubble on the electrode, a reading taken while
    stirring) 0.3 mL past the jump."""
    def make(rng):
        v = ACETIC.volumes()
        ph = ACETIC.ph(v)
        ph[_past(v, 0.3)] += 1.5 * direction
        return list(v), ph, [TRUE]
    return make


def gap(rng):
    """No entry from 15 to 18 mL, the reading at 15 mL taken while the pH
    was still rising (0.6 pH under what it settles at)."""
    v = ACETIC.volumes()
    v = v[(v <= 15.0) | (v >= 18.0)]
    ph = ACETIC.ph(v)
    ph[np.searchsorted(v, 15.0)] -= 0.6
    return list(v), ph, [TRUE]


def mistyped(rng):
    """A reading past the jump, at 24.x mL, typed without its "2" (4.x mL):
    sorted in, it is a rise of 8 pH in the buffer."""
    v = ACETIC.volumes()
    ph = ACETIC.ph(v)
    typed = list(v)
    i = int(np.searchsorted(v, 24.0))
    typed[i] = round(float(v[i]) - 20.0, 6)
    return typed, ph, [TRUE]


def swapped(rng):
    """Two entries at the jump typed in the other order, each with its own
    reading: a real swap, to be sorted in."""
    v = ACETIC.volumes()
    ph = ACETIC.ph(v)
    i = _past(v, 0.0)
    order = list(range(v.size))
    order[i - 1], order[i] = order[i], order[i - 1]
    return [float(v[k]) for k in order], ph[order], [TRUE]


def noisy_buffer(rng):
    """1 mL steps with an electrode that wanders by +-0.05 pH: a long
    buffer whose noise reaches the slope of a small jump."""
    v = ACETIC.volumes(middle=0.5, fine=0.2)
    ph = ACETIC.ph(v) + rng.uniform(-0.05, 0.05, v.size)
    return list(v), ph, [TRUE]


def phosphoric(rng):
    """Phosphoric acid read with steps of 0.2, 0.5 and 1 mL mixed at
    random: two points (the third proton gives no jump)."""
    v, x = [], 0.0
    while x <= PHOSPHORIC.end:
        v.append(round(x, 6))
        x += float(rng.choice([0.2, 0.5, 1.0]))
    v = np.array(v)
    return list(v), PHOSPHORIC.ph(v), list(PHOSPHORIC.equivalence)


def fine_steps(rng):
    """0.1 mL steps within 2 mL of the point."""
    v = ACETIC.volumes(fine=0.1, near=2.0)
    return list(v), ACETIC.ph(v), [TRUE]


OFFSET = 0.4


def offset(rng):
    """An electrode calibrated 0.4 pH low: every reading 0.4 pH high."""
    v = ACETIC.volumes()
    return list(v), ACETIC.ph(v) + OFFSET, [TRUE]


#: name: (maker of (volumes typed, pH, true points) from a numpy Generator)
FAULTS = {
    "spike up past the jump": spike(1.0),
    "spike down past the jump": spike(-1.0),
    "unsettled reading before a gap": gap,
    "mistyped volume": mistyped,
    "real swap": swapped,
    "noisy buffer": noisy_buffer,
    "phosphoric, mixed steps": phosphoric,
    "0.1 mL steps at the jump": fine_steps,
    "offset +0.4 pH": offset,
}


def as_rows(volumes, ph):
    """The rows of a log by volume, a reading every 10 s."""
    start = datetime.datetime(2026, 12, 15, 10, 0, 0, tzinfo=datetime.timezone.utc)
    return [Row((start + datetime.timedelta(seconds=10 * i)).isoformat(timespec="milliseconds"),
                10.0 * i, float(p), round(millivolts(float(p)), 1), float(v))
            for i, (v, p) in enumerate(zip(volumes, ph))]


def noisy(ph, rng, noise=0.02):
    """As an ordinary meter gives it: uniform noise of +-noise pH, rounded
    to 0.01."""
    return np.round((np.asarray(ph) + rng.uniform(-noise, noise, len(ph))) / 0.01) * 0.01


def score(found, true, tolerance=0.25):
    """(right, false, missed): found points within `tolerance` mL of a true
    point, one each; the others found; the true points not found."""
    right, left = 0, list(true)
    for f in found:
        near = [t for t in left if abs(f - t) <= tolerance]
        if near:
            left.remove(near[0])
            right += 1
    return right, len(found) - right, len(left)
