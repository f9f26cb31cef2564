# SPDX-License-Identifier: MIT
"""The pages' files, read once, when the servers' modules are loaded, into
the bytes that their routes serve: the live page's HTML and script from
static/ here, and the class view's from the classroom's static/. A route
names one of these bytes, never a file: no URL reaches the file system. The
one other file served, the chart library, is Debian's own (libjs-chart.js).
Without it the page draws the curve itself, as a plain SVG picture, and says
how to get the chart.

Each page has one script, made of the files it needs: common.js, which both
pages share (the token, the element by id, a JSON request, the chart
library), then the live page's curve.js (its pure functions, tested under
node) and live.js, or the class page's class.js.

The page is read from the back of a classroom on a projector, and on a
phone: large figures, axis text of 18 px, units on every axis and value, the
equivalence points labelled on the curve and summed up beside the values.
"""

import os

#: The folder of the live page's files.
STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")


def read(folder: str, *names: str) -> bytes:
    """The files `names` of `folder`, one after the other."""
    parts = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            parts.append(f.read())
    return b"".join(parts)


#: The helpers that both pages' scripts begin with.
COMMON_JS = read(STATIC, "common.js")
#: The live page, and its script.
INDEX_HTML = read(STATIC, "live.html")
APP_JS = COMMON_JS + read(STATIC, "curve.js", "live.js")
