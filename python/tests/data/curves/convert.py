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


# The rows with a typed volume of a pH log taken every second, as
# "run,time_min,pH,volume" (lines starting with # are comments).
def typed_volumes(src, run, out):
    vol, ph, sec = [], [], []
    for line in open(os.path.join(HERE, src), encoding="utf-8"):
        if line.startswith("#") or not line.strip():
            continue
        cells = line.strip().split(",")
        if cells[0] == run:
            sec.append(round(float(cells[1]) * 60.0, 3))
            ph.append(cells[2])
            vol.append(cells[3])
    write_log(out, vol, ph, "ph", sec)


# The ETH lab's files: ";" separated, a header line (after blank lines).
def semicolon(src, out, channel="ph", vcol=0, ycol=1, v0=None):
    lines = [l for l in open(os.path.join(HERE, src), encoding="utf-8").read().splitlines() if l.strip()]
    vol, val = [], []
    for line in lines[1:]:
        cells = line.split(";")
        if len(cells) > max(vcol, ycol) and cells[vcol].strip() and cells[ycol].strip():
            v = cells[vcol].strip()
            if v0 is not None:
                v = "%.10g" % (float(v) - v0)
            vol.append(v)
            val.append(cells[ycol].strip())
    write_log(out, vol, val, channel)


# A ";" file stored transposed: a line of indices, a line of volumes, a line of pH.
def semicolon_rows(src, out):
    lines = open(os.path.join(HERE, src), encoding="utf-8").read().splitlines()
    write_log(out, lines[1].split(";"), lines[2].split(";"), "ph")


# A Mettler Toledo LabX export "Table of Measured Values": blocks headed
# "Scope 1/1, Sample N/M (NAME)", then "Result,...", then the columns
# "V,t,E,T,dV/dt,..." (mL, s, mV, degC).
def labx(src, sample, out):
    lines = open(os.path.join(HERE, src), encoding="utf-8").read().splitlines()
    vol, mv, sec = [], [], []
    inside = False
    for line in lines:
        if line.startswith("Scope "):
            inside = (", Sample %d/" % sample) in line
            continue
        cells = line.split(",")
        if inside and len(cells) >= 4 and re.fullmatch(r"[0-9.]+", cells[0]):
            vol.append(cells[0])
            sec.append(float(cells[1]))
            mv.append(cells[2])
    write_log(out, vol, mv, "mv", sec)


# Dickson's SOP 3b example as calkulate keeps it: two header lines, then
# "volume,E,T" (mL of acid, mV, degC).
def sop3b(src, out):
    lines = open(os.path.join(HERE, src), encoding="utf-8").read().splitlines()[2:]
    rows = [line.split(",") for line in lines if line.strip()]
    write_log(out, [r[0] for r in rows], [r[1] for r in rows], "mv")


# A titrator's printed table of measured values, as kept in a ".tsv": lines
# "label<TAB>volume<TAB>mV<TAB>dE/dV<TAB>min:s", "gap" where the print leaves
# readings out, "#" comments. The time is the print's own clock.
def printed_table(src, out):
    vol, mv, sec = [], [], []
    for line in open(os.path.join(HERE, src), encoding="utf-8"):
        if line.startswith("#") or line.strip() in ("", "gap"):
            continue
        cells = line.rstrip("\n").split("\t")
        minutes, seconds = cells[4].split(":")
        vol.append(cells[1])
        mv.append(cells[2])
        sec.append(60.0 * int(minutes) + int(seconds))
    write_log(out, vol, mv, "mv", [s - sec[0] for s in sec])


# Tables copied from a report: "#" comments ("# NAME" starts the section
# NAME), cells separated by tabs; the volume and the reading in the columns
# given, the reading multiplied by `scale` (1000: volts to mV). "O,36" (a
# letter O for a zero, a comma for the point, as one page prints it) is read
# as 0.36; a row without a reading is left out.
def report_table(src, out, vcol, ycol, scale=1.0, section=None):
    vol, val = [], []
    inside = section is None
    for line in open(os.path.join(HERE, src), encoding="utf-8"):
        if line.startswith("#"):
            if section is not None:
                name = line[1:].strip()
                if name in ("Rough titration", "Fair titration"):
                    inside = name == section
            continue
        cells = line.strip().split("\t")
        if not inside or len(cells) <= max(vcol, ycol) or not cells[ycol].strip():
            continue
        y = cells[ycol].strip()
        if re.fullmatch(r"O,[0-9]+", y):
            y = "0." + y[2:]
        vol.append(cells[vcol].strip())
        val.append("%.1f" % (float(y) * scale) if scale != 1.0 else y)
    write_log(out, vol, val, "mv")


# Replicate titrations side by side, three columns each ("V,E,x": mL, mV,
# and in the first row only a third cell, the replicate's end point); a
# replicate's column ends at its first empty volume.
def replicate_columns(src, replicate, out):
    vol, mv = [], []
    for line in open(os.path.join(HERE, src), encoding="utf-8").read().splitlines():
        cells = line.split(",")
        v, e = cells[3 * (replicate - 1)], cells[3 * (replicate - 1) + 1]
        if v.strip() and e.strip():
            vol.append(v)
            mv.append(e)
    write_log(out, vol, mv, "mv")


def main():
    for job in JOBS:
        job[0](*job[1:])
        print(next(a for a in job[2:] if isinstance(a, str) and a.endswith(".csv")))


JOBS = [
    (procoda, "cee4530_monroews/Gran.xls", "cee4530_monroews/gran_example.csv"),
    (procoda_tsv, "cee4530_klr227/lab3_0minsample.tsv", "cee4530_klr227/lake_0min.csv"),
    (procoda_cr, "cee4530_jwong/0_minute_sample.xls", "cee4530_jwong/lake_0min.csv"),
    (procoda, "cee4530_jwong/5_minute_sample.xls", "cee4530_jwong/lake_5min.csv"),
    (procoda, "cee4530_jwong/10_minute_sample.xls", "cee4530_jwong/lake_10min.csv"),
    (procoda, "cee4530_jwong/Water_Sample.xls", "cee4530_jwong/lake_water.csv"),
    (procoda, "cee4530_krasnoff/lab 3 ANC, t=0.xls", "cee4530_krasnoff/lake_0min.csv"),
    (procoda, "cee4530_krasnoff/lab 3 ANC, t=5m.xls", "cee4530_krasnoff/lake_5min.csv"),
    (pclims, "calkulate_titouch/PC_LIMS_Report-BATCH138-20200317-135120.txt",
     "calkulate_titouch/batch138.csv"),
    (pclims, "calkulate_titouch/PC_LIMS_Report-SEA2-20200317-130328.txt",
     "calkulate_titouch/sea2.csv"),
    (two_columns, "martin_phosphoric/titrPho.csv", "martin_phosphoric/phosphoric.csv"),
    (markdown_table, "bob16795_vinegar/science_lab_report6_data.txt", "bob16795_vinegar/vinegar.csv"),
    (typed_volumes, "cytronicoder_ethanoic/volume_rows_0.0m.csv", "1", "cytronicoder_ethanoic/run1.csv"),
    (typed_volumes, "cytronicoder_ethanoic/volume_rows_0.0m.csv", "2", "cytronicoder_ethanoic/run2.csv"),
    (semicolon, "ethz_acpraktikum/PotentiometricTitration.csv", "ethz_acpraktikum/silver_by_chloride.csv", "mv"),
    (semicolon, "ethz_acpraktikum/2.4.2.csv", "ethz_acpraktikum/koh_by_hcl.csv"),
    (semicolon, "ethz_acpraktikum/2.4.3.csv", "ethz_acpraktikum/acetic_by_koh.csv"),
    (semicolon_rows, "ethz_acpraktikum/2.4.2.2.csv", "ethz_acpraktikum/hcl_by_koh.csv"),
    (semicolon, "ethz_acpraktikum/2.4.4.csv", "ethz_acpraktikum/organic_acid_1.csv", "ph", 0, 1, 1.0),
    (semicolon, "ethz_acpraktikum/2.4.4.csv", "ethz_acpraktikum/organic_acid_2.csv", "ph", 4, 5, 7.0),
    (labx, "silbiger_t5/titrations_3_29_2018_samples_1-5.csv", 1, "silbiger_t5/junk.csv"),
    (labx, "silbiger_t5/titrations_3_29_2018_samples_1-5.csv", 2, "silbiger_t5/crm.csv"),
    (labx, "silbiger_t5/titrations_3_29_2018_samples_1-5.csv", 3, "silbiger_t5/of1_7_dark.csv"),
    (labx, "silbiger_t5/titrations_3_29_2018_samples_1-5.csv", 4, "silbiger_t5/of2_7_dark.csv"),
    (labx, "silbiger_t5/titrations_3_29_2018_samples_1-5.csv", 5, "silbiger_t5/of3_7_dark.csv"),
    (typed_volumes, "cytronicoder_ethanoic/volume_rows_v2_0.2m.csv", "1", "cytronicoder_ethanoic/nacl02_run1.csv"),
    (typed_volumes, "cytronicoder_ethanoic/volume_rows_v2_0.2m.csv", "2", "cytronicoder_ethanoic/nacl02_run2.csv"),
    (typed_volumes, "cytronicoder_ethanoic/volume_rows_v2_0.2m.csv", "3", "cytronicoder_ethanoic/nacl02_run3.csv"),
    (sop3b, "dickson_sop3b/DicksonSOP3b.csv", "dickson_sop3b/sop3b.csv"),
    (printed_table, "granted_mettler/M146_excerpt.tsv", "granted_mettler/m146.csv"),
    (report_table, "chem2673_redox/lab7c_tables.txt", "chem2673_redox/kmno4_fas.csv", 1, 0),
    (report_table, "vit_fe_dichromate/exp1_tables.txt", "vit_fe_dichromate/rough.csv", 1, 2, 1000.0,
     "Rough titration"),
    (report_table, "vit_fe_dichromate/exp1_tables.txt", "vit_fe_dichromate/fair.csv", 1, 2, 1000.0,
     "Fair titration"),
    (report_table, "fas_dichromate_handout/observation_table.txt", "fas_dichromate_handout/fas.csv", 0, 1,
     1000.0),
    (replicate_columns, "granted_replicates/rawdata.csv", 1, "granted_replicates/replicate01.csv"),
    (replicate_columns, "granted_replicates/rawdata.csv", 5, "granted_replicates/replicate05.csv"),
    (replicate_columns, "granted_replicates/rawdata.csv", 9, "granted_replicates/replicate09.csv"),
    (replicate_columns, "granted_replicates/rawdata.csv", 12, "granted_replicates/replicate12.csv"),
]

if __name__ == "__main__":
    main()
