# SPDX-License-Identifier: MIT
"""Shared pieces of the installation tests: the command line that CTest passes,
the files an installation must hold, the installed simulator on a
pseudo-terminal, and readers for the examples that the documentation's
chapters (doc/*.md) and the manual page show, so that the tests can run them.

Every module takes:
  --build-dir DIR    the configured and built Linux build tree
  --source-dir DIR   the source tree
  --version X.Y.Z    the project's version
  --cmake PATH       cmake
  --cpack PATH       cpack
"""

import argparse
import os
import re
import subprocess
import sys
import unittest

# The simulator fixture and the driver's environment are the end-to-end tests'.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

PORT_DIGITS = (1, 3, 4, 5)
PROGRAMS = ["kestrova_lph330t_%d" % d for d in PORT_DIGITS]
SIMULATOR = "kestrova-meter-simulator"
LOGGER = "kestrova-meter-log"
PROBE = "kestrova-meter-probe"
MAN_DIR = "share/man/man1"
DOC_DIR = "share/doc/kestrova-lph330t"
# The drivers' shared page; each driver reaches it by its own name, a link.
MANUAL = "kestrova_lph330t.1.gz"
MANUAL_LINKS = {p + ".1.gz": MANUAL for p in PROGRAMS}
# The pages of their own, each installed from doc/ without the .gz.
MANUAL_PAGES = [MANUAL, SIMULATOR + ".1.gz", LOGGER + ".1.gz", PROBE + ".1.gz"]
# The Python package, where Debian's Python 3 finds it, and its sources.
PYTHON_DIR = "lib/python3/dist-packages"
PYTHON_MODULES = ["__init__.py", "_numbers.py", "log.py", "meter.py", "records.py", "py.typed",
                  "analysis/__init__.py", "analysis/analysis.py", "analysis/models.py",
                  "analysis/plot.py", "analysis/titration.py",
                  "web/__init__.py", "web/httpserve.py", "web/livestate.py", "web/page.py",
                  "web/runview.py",
                  "web/serve.py", "web/static/common.js", "web/static/curve.js",
                  "web/static/live.html", "web/static/live.js",
                  "classroom/__init__.py", "classroom/classroom.py", "classroom/classserve.py",
                  "classroom/static/class.html", "classroom/static/class.js",
                  "cli/__init__.py", "cli/__main__.py", "cli/_command.py", "cli/_messages.py",
                  "cli/analyze.py", "cli/classsetup.py", "cli/classview.py", "cli/log.py"]

# The README's chapters, installed beside it in doc/ so that its links hold.
DOC_CHAPTERS = ["architecture.md", "classroom.md", "commands.md", "installing.md",
                "performance.md", "python.md", "serial-ports.md", "testing.md", "troubleshooting.md",
                "windows-and-wine.md"]
# Where the examples that the tests run stand.
COMMANDS_CHAPTER = "doc/commands.md"
PYTHON_CHAPTER = "doc/python.md"

# Every file (and link) of an installation, relative to its prefix.
INSTALLED_FILES = sorted(
    ["bin/" + p for p in PROGRAMS]
    + ["bin/" + SIMULATOR, "bin/" + LOGGER, "bin/" + PROBE]
    + [PYTHON_DIR + "/kestrova/" + name for name in PYTHON_MODULES]
    + [MAN_DIR + "/" + page for page in MANUAL_PAGES + list(MANUAL_LINKS)]
    + [DOC_DIR + "/README.md"]
    + [DOC_DIR + "/doc/" + chapter for chapter in DOC_CHAPTERS]
    + [DOC_DIR + "/changelog.gz",
       DOC_DIR + "/copyright"])
# What the Debian package holds besides: Debian's own records of it.
PACKAGE_ONLY_FILES = sorted(
    [DOC_DIR + "/changelog.Debian.gz",
     "share/lintian/overrides/kestrova-lph330t"])
# The package's configuration files, which dpkg keeps as the administrator
# changed them (absolute paths), and the source file of each.
CONFFILES = {"/etc/kestrova-lph330t.conf": "doc/kestrova-lph330t.conf"}
EXECUTABLES = ["bin/" + p for p in PROGRAMS] + ["bin/" + SIMULATOR, "bin/" + LOGGER, "bin/" + PROBE]

# What the simulator shows in every test; the documented examples assume it.
METER_PH = "7.01"
METER_MV = "-123"

args = None


def parse_arguments():
    global args
    parser = argparse.ArgumentParser()
    for name in ("build-dir", "source-dir", "version", "cmake", "cpack"):
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    return [sys.argv[0]] + rest


def main():
    """unittest.main() for one module, exiting as the e2e modules do: skipped
    (after saying why) when every test that ran was skipped."""
    argv = parse_arguments()
    harness.exit_as(unittest.main(argv=argv, verbosity=2, exit=False).result)


def files_under(root):
    """The files (and symbolic links) below root, as sorted relative paths."""
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def driver_env(device_by_digit, path_prefix=None):
    """The caller's environment without port mappings or locale settings, in
    the C locale, with each program's port mapped to the device given."""
    extra = None
    if path_prefix:
        extra = {"PATH": path_prefix + os.pathsep + os.environ.get("PATH", "")}
    return harness.driver_env(device_by_digit, extra)


def Meter(simulator):
    """The simulator program given, started with a link to its pseudo-terminal
    in a private temporary directory, showing the documented reading."""
    return harness.Meter("--ph", METER_PH, "--mv", METER_MV, program=simulator).start()


def run(command, env, timeout=20):
    """Runs a program; returns (stdout bytes, exit code, stderr bytes)."""
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=timeout)
    return done.stdout, done.returncode, done.stderr


# --- Compressed files, the copyright file -------------------------------------

def gzip_header_faults(path):
    """What the gzip header of a file shows that `gzip -9n` would not have
    written: a stored file name or time stamp (which make two builds differ), or
    a compression level below the best."""
    with open(path, "rb") as f:
        header = f.read(10)
    if header[:3] != b"\x1f\x8b\x08":
        return ["not a gzip file"]
    faults = []
    flags, mtime, extra = header[3], int.from_bytes(header[4:8], "little"), header[8]
    if flags & 0x08:
        faults.append("a file name is stored")
    if mtime != 0:
        faults.append("a time stamp is stored")
    if extra != 2:
        faults.append("not compressed at the best level")
    return faults


def deb822_paragraphs(text):
    """The paragraphs of a Debian control-style file: a list of {field: value},
    a value's continuation lines joined to it with newlines (each without its
    leading space)."""
    paragraphs = []
    fields = {}
    name = None
    for number, line in enumerate(text.split("\n"), 1):
        if not line.strip():
            if fields:
                paragraphs.append(fields)
            fields, name = {}, None
        elif line[0] in " \t":
            if name is None:
                raise AssertionError("line %d continues no field: %r" % (number, line))
            fields[name] += "\n" + line[1:]
        else:
            name, colon, value = line.partition(":")
            if not colon or not name or " " in name:
                raise AssertionError("line %d is not a field: %r" % (number, line))
            if name in fields:
                raise AssertionError("line %d repeats the field %s" % (number, name))
            fields[name] = value.strip()
    if fields:
        paragraphs.append(fields)
    return paragraphs


def license_notice():
    """(copyright holders, permission notice as lines) of the source's LICENSE."""
    with open(os.path.join(args.source_dir, "LICENSE"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^Copyright \(c\) (.+)\n\n(Permission .*)", text, re.M | re.S)
    if not m:
        raise AssertionError("LICENSE has no copyright line followed by the permission notice")
    return m.group(1), m.group(2).rstrip("\n").split("\n")


# --- The examples of the documentation's chapters ------------------------------

# A row of the command table: | `word` | arguments | result | `request` -> `line` |
_COMMAND_ROW = re.compile(
    r"^\| `(?P<word>[a-z]+)` \|[^|]*\|[^|]*\| `(?P<request>[^`]+)` \u2192 "
    r"(?:`(?P<line>[^`]*)`|\*\(empty line\)\*) \|$")


def command_table_rows(text):
    """[(word, request words, expected output bytes)] of the command table of
    doc/commands.md."""
    rows = []
    for line in text.splitlines():
        m = _COMMAND_ROW.match(line)
        if m:
            printed = m.group("line") if m.group("line") is not None else ""
            rows.append((m.group("word"), m.group("request").split(),
                         printed.encode("cp1252") + b"\r\n"))
    return rows


def python_examples(text):
    """[(program, expected output)] of the Python examples of doc/python.md:
    each ```python block whose next fenced block is its output, as the text
    between them says ("it prints:"). A ```python block without one is a
    sketch on files of the reader's own, and is not run."""
    blocks = list(re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S))
    examples = [(block.group(2), after.group(2)) for block, after in zip(blocks, blocks[1:])
                if block.group(1) == "python"
                and text[block.end():after.start()].rstrip().endswith("prints:")]
    if not examples:
        raise AssertionError("no Python example followed by its output")
    return examples


# --- Links between the Markdown texts -------------------------------------------

_FENCE = re.compile(r"^```.*?^```$", re.M | re.S)
_INLINE_CODE = re.compile(r"`[^`]*`")
_LINK = re.compile(r"\[[^\]]*\]\(([^()\s]+)\)")


def markdown_prose(text):
    """The text outside code: fenced blocks and inline code taken out."""
    return _INLINE_CODE.sub("", _FENCE.sub("", text))


def markdown_links(text):
    """[(path, anchor)] of the relative links of a Markdown text, in order:
    path "" for a link within the text, anchor "" for none. Links with a
    scheme (https:, mailto:) are left out."""
    links = []
    for target in _LINK.findall(markdown_prose(text)):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue
        path, _, anchor = target.partition("#")
        links.append((path, anchor))
    return links


def markdown_link_targets(text):
    """The files that the relative links of a Markdown text name."""
    return [path for path, _ in markdown_links(text) if path]


def markdown_anchors(text):
    """The anchors of a Markdown text's headings, as the usual renderers make
    them: lower case, punctuation but hyphens dropped, blanks made hyphens."""
    anchors = set()
    for heading in re.findall(r"^#{1,6} +(.+?) *$", _FENCE.sub("", text), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower().replace("`", ""))
        anchors.add(slug.replace(" ", "-"))
    return anchors


# --- The examples of the manual page ------------------------------------------

_ROFF_ESCAPES = {
    r"\-": "-", r"\%": "", r"\&": "", r"\fB": "", r"\fI": "", r"\fR": "", r"\fP": "",
    r"\(aq": "'", r"\('e": "\u00e9", r"\(`e": "\u00e8", r"\(`a": "\u00e0",
    r"\(lq": "\u201c", r"\(rq": "\u201d", r"\e": "\\",
}


def roff_text(source):
    """The text that a piece of roff source prints; fails on escapes it does not know."""
    out = source
    for escape in sorted(_ROFF_ESCAPES, key=len, reverse=True):
        out = out.replace(escape, _ROFF_ESCAPES[escape])
    if "\\" in out.replace(_ROFF_ESCAPES[r"\e"], ""):
        raise AssertionError("unexpected roff escape in %r" % source)
    return out


def manual_command_rows(page):
    """[(word, example line)] of the manual page's command table (the table
    whose heading row begins with "Word")."""
    tables = re.findall(r"^\.TS\n[^\n]*\n(.*?)^\.TE$", page, re.M | re.S)
    for table in tables:
        lines = table.splitlines()
        if lines and lines[0].startswith("Word\t"):
            rows = []
            for line in lines[1:]:
                if line == "_":
                    continue
                cells = line.split("\t")
                if len(cells) != 4:
                    raise AssertionError("command table row without 4 cells: %r" % line)
                rows.append((roff_text(cells[0]), roff_text(cells[3])))
            return rows
    raise AssertionError("the manual page has no command table")


def manual_description(page):
    """The description text that the manual page quotes for kestrova_lph330t_1."""
    m = re.search(r"^The description of\n\.B \\%kestrova_lph330t_1\nis\n\\\(lq(.*?)\\\(rq",
                  page, re.M | re.S)
    if not m:
        raise AssertionError("the manual page does not quote the description")
    return roff_text(m.group(1).replace("\n", " "))
