# SPDX-License-Identifier: MIT
"""The charge-balance models that a titration curve is fitted with, by their
names: acid:N, an N-protic acid titrated by a strong base, and base:N, a base
taking up N protons titrated by a strong acid (N from 1 to 4).

Standard library only, unlike kestrova.analysis.titration, which fits them: the
command line checks a model's name before numpy and scipy are loaded.
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Model", "parse_model"]


@dataclass(frozen=True)
class Model:
    """An n-protic acid titrated by a strong base ("acid"), or a base taking
    up n protons titrated by a strong acid ("base"; its pKa values are those
    of its conjugate acids)."""

    kind: str
    protons: int

    def __str__(self) -> str:
        return "%s:%d" % (self.kind, self.protons)


def parse_model(text: str) -> Model:
    """acid:1 .. acid:4, base:1 .. base:4; ValueError otherwise."""
    kind, _, count = text.partition(":")
    if kind not in ("acid", "base") or count not in ("1", "2", "3", "4"):
        raise ValueError("not a model: %r (acid:N or base:N, N from 1 to 4)" % text)
    return Model(kind, int(count))
