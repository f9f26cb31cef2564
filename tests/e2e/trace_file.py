# SPDX-License-Identifier: MIT
"""Reading the trace file that KESTROVA_TRACE asks the programs for: one line
per step, "<program>[<pid>] <ms since the start> <step>: <details>"."""

import collections
import re

Line = collections.namedtuple("Line", "program pid ms step details")

_LINE = re.compile(r"^(?P<program>[^\[\] ]+)\[(?P<pid>\d+)\] (?P<ms>\d+\.\d{3}) "
                   r"(?P<step>[a-z][a-z -]*?)(?:: (?P<details>.*))?$")

_ESCAPES = {"\\": b"\\", '"': b'"', "r": b"\r", "n": b"\n", "t": b"\t"}


def read(path):
    """The lines of a trace file; fails on a line of any other form."""
    with open(path, "rb") as f:
        text = f.read().decode("ascii")
    if text and not text.endswith("\n"):
        raise AssertionError("the trace does not end with a whole line: %r" % text[-80:])
    return [parse(line) for line in text.split("\n")[:-1]]


def parse(line):
    m = _LINE.match(line)
    if not m:
        raise AssertionError("not a trace line: %r" % line)
    return Line(m.group("program"), int(m.group("pid")), float(m.group("ms")), m.group("step"),
                m.group("details"))


def unquote(quoted):
    """The bytes of a text that the trace shows between double quotes, C-style."""
    if len(quoted) < 2 or quoted[0] != '"' or quoted[-1] != '"':
        raise AssertionError("not quoted: %r" % quoted)
    out = bytearray()
    i, body = 0, quoted[1:-1]
    while i < len(body):
        c = body[i]
        if c == '"':
            raise AssertionError("a bare quote inside %r" % quoted)
        if c != "\\":
            out += c.encode("ascii")
            i += 1
        elif body[i + 1] == "x":
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        else:
            out += _ESCAPES[body[i + 1]]
            i += 2
    return bytes(out)


def steps(lines):
    """(step, details) of each line."""
    return [(line.step, line.details) for line in lines]
