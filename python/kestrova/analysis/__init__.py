# SPDX-License-Identifier: MIT
"""The analysis of a log: the curve's arithmetic (titration, numpy and scipy),
the models by name (models), the one analysis of a log and its results
(analysis), and the pictures (plot, matplotlib). Nothing is loaded with the
package itself: each module brings what it needs when imported."""
