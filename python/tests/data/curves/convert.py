# SPDX-License-Identifier: MIT
"""Writes the curves of this corpus in the logger's CSV format, from the
readings parsed out of each source's own file (see SOURCE.md in each
folder). Run from this folder: python3 convert.py. The original files are
kept beside the converted ones; nothing here changes a reading, it only
reorders the cells: volume in mL, pH or mV as the source gives it."""

import datetime
import os
import re
import sys

HEADER = "time,elapsed_s,pH,mV,volume,struck\n"
HERE = os.path.dirname(os.path.abspath(__file__))


def write_log(path, volumes, values, channel, seconds=None, start="2026-01-05T09:00:00"):
    """One log: the readings `values` (pH or mV as `channel` says) at the
    `volumes` (mL); `seconds` since the first reading where the source gives
    them, else one reading a minute (the sources without a clock)."""
    if seconds is None:
        seconds = [60.0 * i for i in range(len(volumes))]
    t0 = datetime.datetime.fromisoformat(start)
    lines = [HEADER]
    for v, y, s in zip(volumes, values, seconds):
        stamp = (t0 + datetime.timedelta(seconds=s)).isoformat(timespec="milliseconds") + "+00:00"
        ph, mv = ("%s" % y, "") if channel == "ph" else ("", "%s" % y)
        lines.append("%s,%.3f,%s,%s,%s,\n" % (stamp, s, ph, mv, v))
    with open(os.path.join(HERE, path), "w", newline="") as f:
        f.writelines(lines)


def numbers(line, sep=None):
    return [float(x) for x in line.split(sep) if x.strip() != ""]


# ProCoDA's Gran files: a header of five "name<TAB>value" lines, a blank
# line, then "Titrant Volume (ml)<TAB>pH<TAB>F1" and the readings.
def procoda(src, out):
    text = open(os.path.join(HERE, src), encoding="utf-8").read()
    rows = []
    started = False
    for line in text.splitlines():
        if line.startswith("Titrant Volume"):
            started = True
            continue
        if started and line.strip():
            cells = line.split("\t")
            rows.append((cells[0].strip(), cells[1].strip()))
    write_log(out, [r[0] for r in rows], [r[1] for r in rows], "ph")


# ProCoDA's columns saved as TSV, with the results in the first row.
def procoda_tsv(src, out):
    lines = open(os.path.join(HERE, src), encoding="utf-8").read().splitlines()[1:]
    rows = [line.split("\t")[:2] for line in lines if line.strip()]
    write_log(out, [r[0] for r in rows], [r[1] for r in rows], "ph")


# A ProCoDA Gran file whose lines end in CR alone, with a second file's
# columns pasted to the right of the first (a spreadsheet's copy): the
# first two columns are this sample's readings.
def procoda_cr(src, out):
    text = open(os.path.join(HERE, src), encoding="utf-8", newline="").read()
    rows = []
    started = False
    for line in text.split("\r"):
        if line.startswith("Titrant Volume"):
            started = True
            continue
        cells = line.split("\t")
        if started and len(cells) >= 2 and cells[0].strip():
            rows.append((cells[0].strip(), cells[1].strip()))
    write_log(out, [r[0] for r in rows], [r[1] for r in rows], "ph")


# Metrohm PC/LIMS reports: the block "$S MPL V2 / $S Mode 1 ..." holds
# lines "n<TAB>volume mL<TAB>E mV<TAB>dE/dV<TAB>time s<TAB>T degC".
def pclims(src, out):
    text = open(os.path.join(HERE, src), encoding="utf-8").read()
    block = text.split("$S MPL V2")[1].split("$E")[0]
    vol, mv, sec = [], [], []
    for line in block.splitlines()[2:]:
        cells = line.split("\t")
        if len(cells) >= 6:
            vol.append(cells[1])
            mv.append(cells[2])
            sec.append(float(cells[4]))
    write_log(out, vol, mv, "mv", sec)


# A CSV of two columns, "volume,pH", after a header line.
def two_columns(src, out, sep=","):
    lines = open(os.path.join(HERE, src), encoding="utf-8").read().splitlines()[1:]
    rows = [line.split(sep)[:2] for line in lines if line.strip()]
    write_log(out, [r[0].strip() for r in rows], [r[1].strip() for r in rows], "ph")


# A Markdown table "| burette reading | pH | volume |".
def markdown_table(src, out):
    rows = []
    for line in open(os.path.join(HERE, src), encoding="utf-8"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 3 and re.fullmatch(r"[0-9.]+", cells[1]):
            rows.append((cells[2], cells[1]))
    write_log(out, [r[0] for r in rows], [r[1] for r in rows], "ph")


def main():
    for job in JOBS:
        job[0](*job[1:])
        print(job[-1])


JOBS = [
    (procoda, "cee4530_monroews/Gran.xls", "cee4530_monroews/gran_example.csv"),
    (procoda_tsv, "cee4530_klr227/lab3_0minsample.tsv", "cee4530_klr227/lake_0min.csv"),
    (procoda_cr, "cee4530_jwong/0_minute_sample.xls", "cee4530_jwong/lake_0min.csv"),
    (procoda, "cee4530_jwong/5_minute_sample.xls", "cee4530_jwong/lake_5min.csv"),
    (procoda, "cee4530_jwong/10_minute_sample.xls", "cee4530_jwong/lake_10min.csv"),
    (procoda, "cee4530_jwong/Water_Sample.xls", "cee4530_jwong/lake_water.csv"),
    (pclims, "calkulate_titouch/PC_LIMS_Report-BATCH138-20200317-135120.txt",
     "calkulate_titouch/batch138.csv"),
    (pclims, "calkulate_titouch/PC_LIMS_Report-SEA2-20200317-130328.txt",
     "calkulate_titouch/sea2.csv"),
    (two_columns, "martin_phosphoric/titrPho.csv", "martin_phosphoric/phosphoric.csv"),
    (markdown_table, "bob16795_vinegar/science_lab_report6_data.txt", "bob16795_vinegar/vinegar.csv"),
]

if __name__ == "__main__":
    main()
