# SPDX-License-Identifier: MIT
"""kestrova-meter-log analyze, the live announcement of the equivalence
points and the marks of the plot command, as processes: a titration by hand
against the simulated meter, logs of every kind of trouble, and a Python
without numpy."""

import datetime
import json
import os
import re

import numpy as np
import pytest

from curves import SYSTEMS, System, as_meter_gives
from helpers import millivolts, run_logger
from kestrova.records import Row, header_line, row_line

ACETIC = SYSTEMS[1]
TRUE_VOLUME = ACETIC.equivalence[0]


def write_log(path, rows, restart=None):
    """A log as the logger writes it: rows of (seconds, pH, mV, volume); a
    second run from the row `restart` on, its elapsed seconds counting from
    0 again."""
    start = datetime.datetime(2026, 12, 15, 10, 0, 0, tzinfo=datetime.timezone.utc)
    with open(path, "wb") as f:
        f.write(header_line())
        for i, (seconds, ph, mv, volume) in enumerate(rows):
            time = (start + datetime.timedelta(seconds=seconds)).isoformat(
                timespec="milliseconds")
            elapsed = seconds
            if restart is not None and i >= restart:
                elapsed -= rows[restart][0]
            f.write(row_line(Row(time, elapsed, ph, mv, volume)))
    return str(path)


def acetic_log(path, noisy=True, offset=0.0):
    volumes = ACETIC.volumes()
    ph = ACETIC.ph(volumes) + offset
    if noisy:
        ph = as_meter_gives(ph, 0.01)
    return write_log(path, [(2.0 * i, round(float(p), 2), round(millivolts(p)), float(v))
                            for i, (v, p) in enumerate(zip(volumes, ph))])


@pytest.fixture(scope="module")
def titration_by_hand(bin_dir, tmp_path_factory):
    """The acetic acid curve played by the simulator while the logger records
    it in volume mode, a volume typed for each reading: (the logger's
    CompletedProcess, the log's path, the volumes typed)."""
    import simulated_meter
    directory = tmp_path_factory.mktemp("by_hand")
    volumes = ACETIC.volumes()
    ph = ACETIC.ph(volumes)
    script = directory / "steps"
    script.write_text("".join("%.2f %d\n" % (p, round(millivolts(p))) for p in ph))
    meter = simulated_meter.Meter("--script", str(script), "--step-replies", "2",
                          program=os.path.join(bin_dir, "kestrova_meter_sim")).start()
    try:
        log = directory / "log.csv"
        typed = "".join("%g\n" % v for v in volumes).encode()
        done = run_logger("--program", os.path.join(bin_dir, "kestrova_lph330t_1"),
                          "--device", meter.device,
                          "--volume", "--csv", log, input=typed, timeout=300)
    finally:
        assert meter.stop() == 0
    return done, str(log), volumes


def test_titration_by_hand_is_announced_live(titration_by_hand):
    done, log, volumes = titration_by_hand
    assert done.returncode == 0, done.stderr
    said = done.stderr.decode()
    announced = re.findall(r"equivalence point (\d): ([\d.]+) \+- ([\d.e-]+) mL, pH ([\d.]+) "
                           r"\(3 readings past the jump\)", said)
    assert len(announced) == 1, said
    number, volume, _, ph = announced[0]
    assert number == "1" and abs(float(volume) - TRUE_VOLUME) < 0.05
    assert 7.5 < float(ph) < 10
    # Announced as the third reading past the jump comes in, not before.
    before = said[:said.index("equivalence point 1")]
    recorded = [float(v) for v in re.findall(r"recorded at volume ([\d.]+):", before)]
    past = [v for v in recorded if v > TRUE_VOLUME]
    assert 3 <= len(past) <= 5, past


def test_analysis_of_the_logged_titration(titration_by_hand):
    _, log, _ = titration_by_hand
    done = run_logger("analyze", log, "--titrant-concentration", "0.1", "--sample-volume", "25")
    assert (done.returncode, done.stderr) == (0, b""), done.stderr
    text = done.stdout.decode()
    point = re.search(r"^equivalence point 1: ([\d.]+) \+- ([\d.e-]+) mL, pH ([\d.]+)$", text, re.M)
    assert point and abs(float(point.group(1)) - TRUE_VOLUME) < 0.05, text
    half = re.search(r"^half-equivalence point 1: ([\d.]+) mL, pH ([\d.]+) ", text, re.M)
    assert half and abs(float(half.group(2)) - 4.76) < 0.03, text
    c = re.search(r"^concentration: ([\d.]+) \+- ([\d.e-]+) mol/L \(from the largest jump "
                  r"\(equivalence point 1\), 1:1\)$", text, re.M)
    assert c and float(c.group(1)) == pytest.approx(ACETIC.analyte, rel=0.002), text

    done = run_logger("analyze", log, "--titrant-concentration", "0.1", "--sample-volume", "25",
                      "--model", "acid:1", "--json")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    # The keys the manual documents stay; new ones come beside them.
    assert {"concentration", "equivalence_points", "fit",
            "half_equivalence_points"} <= set(result)
    assert [{"uncertainty", "value", "volume"} <= set(p)
            for p in result["equivalence_points"]] == [True]
    assert [{"value", "volume"} <= set(p) for p in result["half_equivalence_points"]] == [True]
    fit = result["fit"]
    assert {"concentration", "concentration_error", "pka", "pka_error", "rms",
            "residual_ph", "offset", "offset_error"} <= set(fit)
    assert fit["pka"][0] == pytest.approx(4.76, abs=0.02) and 0 < fit["pka_error"][0] < 0.1
    assert fit["concentration"] == pytest.approx(ACETIC.analyte, rel=0.005)
    # With a model, the concentration is still the equivalence point's; the
    # fit's is beside it, each with its basis.
    assert result["concentration"] == pytest.approx(ACETIC.analyte, rel=0.005)
    assert result["concentration_basis"].startswith("the largest jump")
    assert fit["concentration_basis"] == "the fit of acid:1"
    done = run_logger("analyze", log, "--titrant-concentration", "0.1", "--sample-volume", "25",
                      "--model", "acid:1")
    assert b"(from the largest jump" in done.stdout


def test_json_without_concentration_or_model(tmp_path):
    log = acetic_log(tmp_path / "log.csv")
    done = run_logger("analyze", log, "--json")
    # Every null that the options leave has its note: the Gran volume's.
    assert (done.returncode, done.stderr) == (0, b"kestrova-meter-log: no Gran volume: it needs "
                                                 b"the sample's volume (--sample-volume)\n")
    result = json.loads(done.stdout)
    assert result["concentration"] is None and result["fit"] is None
    assert abs(result["equivalence_points"][0]["volume"] - TRUE_VOLUME) < 0.05
    # Half of what a concentration needs: none, and a note that says why.
    done = run_logger("analyze", log, "--json", "--sample-volume", "25")
    assert json.loads(done.stdout)["concentration"] is None
    assert done.stderr == (b"kestrova-meter-log: no concentration: it needs both the titrant's "
                           b"concentration and the sample's volume\n")


def test_potential_and_time_logs(tmp_path):
    # The potential of the same log: the jump goes down.
    done = run_logger("analyze", acetic_log(tmp_path / "log.csv"), "--channel", "mv", "--json")
    assert done.returncode == 0, done.stderr
    point, = json.loads(done.stdout)["equivalence_points"]
    assert abs(point["volume"] - TRUE_VOLUME) < 0.05 and -150 < point["value"] < -20
    # A log without volumes, the titrant flowing at 0.5 mL/min: one reading
    # every 3 s, from 100 s on.
    seconds = 100.0 + 3.0 * np.arange(1000)
    volumes = 0.5 * (seconds - seconds[0]) / 60.0
    ph = as_meter_gives(ACETIC.ph(volumes), 0.01)
    log = write_log(tmp_path / "time.csv", [(s, float(p), None, None)
                                            for s, p in zip(seconds, ph)])
    done = run_logger("analyze", log, "--rate", "0.5", "--json")
    assert done.returncode == 0, done.stderr
    point, = json.loads(done.stdout)["equivalence_points"]
    assert abs(point["volume"] - TRUE_VOLUME) < 0.005 * TRUE_VOLUME
    # The same in two runs, the logger started again after 300 rows: the
    # time of day goes on where the elapsed seconds start again.
    log = write_log(tmp_path / "two_runs.csv", [(s, float(p), None, None)
                                                for s, p in zip(seconds, ph)], restart=300)
    done = run_logger("analyze", log, "--rate", "0.5", "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["equivalence_points"] == [point]


def test_no_point_says_why(tmp_path):
    volumes = ACETIC.volumes()
    volumes = volumes[volumes < TRUE_VOLUME - 1.5]
    ph = as_meter_gives(ACETIC.ph(volumes), 0.01)
    log = write_log(tmp_path / "log.csv", [(i, float(p), None, float(v))
                                           for i, (v, p) in enumerate(zip(volumes, ph))])
    done = run_logger("analyze", log, "--titrant-concentration", "0.1", "--sample-volume", "25")
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode()
    assert "equivalence point 1" not in text
    assert "add titrant past it" in text and "no equivalence point" in text
    assert "no concentration: no equivalence point" in text
    done = run_logger("analyze", log, "--json")
    assert json.loads(done.stdout)["equivalence_points"] == []
    assert b"add titrant past it" in done.stderr


BAD_INPUT = {
    "fewer than 5 readings": (
        lambda p: write_log(p, [(i, 4.0 + i, 0.0, float(i)) for i in range(4)]), [], 3,
        "4 readings of distinct volumes: at least 5 are needed"),
    "five readings of four volumes": (
        lambda p: write_log(p, [(i, 4.0 + i, 0.0, float(min(i, 3))) for i in range(5)]), [], 3,
        "4 readings of distinct volumes"),
    "every reading failed": (
        lambda p: write_log(p, [(i, None, 10.0, float(i)) for i in range(10)]), [], 3,
        "every reading failed"),
    "every potential failed": (
        lambda p: write_log(p, [(i, 7.0, None, float(i)) for i in range(10)]),
        ["--channel", "mv"], 3, "no mV value to analyse"),
    "a model that does not converge": (
        lambda p: write_log(p, [(i, 7.0, 0.0, 0.5 * i) for i in range(20)]),
        ["--model", "acid:1", "--titrant-concentration", "0.1", "--sample-volume", "25"], 4,
        "the model acid:1 does not converge on this curve"),
    "an offset beyond its bound": (
        lambda p: acetic_log(p, offset=3.0),
        ["--model", "acid:1", "--titrant-concentration", "0.1", "--sample-volume", "25"], 4,
        "the model acid:1 does not converge on this curve: "),
    "not a log": (lambda p: (p.write_text("a,b\n1,2\n"), str(p))[1], [], 1, "not a log of"),
    "no file": (lambda p: str(p) + ".none", [], 1, "No such file or directory"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input(case, tmp_path):
    make, options, code, complaint = BAD_INPUT[case]
    done = run_logger("analyze", make(tmp_path / "log.csv"), *options)
    said = done.stderr.decode()
    assert done.returncode == code, said
    assert said.startswith("kestrova-meter-log: ") and said.count("\n") == 1, said
    assert complaint in said and done.stdout == b""


@pytest.mark.parametrize("options, complaint", [
    (["--model", "acid:1"], "--model needs --titrant-concentration and --sample-volume"),
    (["--model", "acid:1", "--titrant-concentration", "0.1"], "--model needs"),
    (["--model", "acid:1", "--channel", "mv", "--titrant-concentration", "0.1",
      "--sample-volume", "25"], "cannot go with --channel mv"),
    (["--model", "acid:7"], "not a model"),
    (["--rate", "0"], "--rate must be a number greater than 0"),
    (["--sample-volume", "x"], "--sample-volume must be"),
    (["--plot", "out.jpg"], "a .png or an .svg"),
    (["--channel", "ph2"], "invalid choice"),
    (["--alkalinity", "--sample-volume", "25"],
     "--alkalinity needs --titrant-concentration and --sample-volume"),
    (["--electrode-slope", "59.16"], "--electrode-slope is for the potential"),
    (["--electrode-slope", "-1", "--channel", "mv"], "--electrode-slope must be a number"),
])
def test_usage_errors(options, complaint, tmp_path):
    done = run_logger("analyze", acetic_log(tmp_path / "log.csv"), *options)
    assert done.returncode == 2
    assert b"usage: kestrova-meter-log analyze" in done.stderr
    assert complaint.encode() in done.stderr and done.stdout == b""


@pytest.fixture
def without_numpy(tmp_path):
    """A directory that, first on the path, makes numpy impossible to import."""
    directory = tmp_path / "blocked"
    (directory / "numpy").mkdir(parents=True)
    (directory / "numpy" / "__init__.py").write_text(
        "raise ImportError('No module named numpy')\n")
    return str(directory)


def test_without_numpy(tmp_path, without_numpy, driver, meter_device):
    done = run_logger("analyze", acetic_log(tmp_path / "log.csv"), extra_path=without_numpy)
    said = done.stderr.decode()
    assert done.returncode == 1 and said.count("\n") == 1, said
    assert "apt install python3-numpy python3-scipy" in said
    # The package and the logger need no numpy: they read the meter as ever.
    done = run_logger("--program", driver, "--device", meter_device, "--duration", "0.2",
                      extra_path=without_numpy)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(b"\n")[1].endswith(b",7.01,-123.0,,")
    # A titration by hand goes on, saying once why no point is announced.
    done = run_logger("--program", driver, "--device", meter_device, "--volume",
                      input=b"".join(b"%d\n" % i for i in range(8)), extra_path=without_numpy)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count(b"equivalence points are not announced") == 1
    assert done.stdout.count(b"\n") == 9


@pytest.fixture
def svg_text(tmp_path, monkeypatch):
    """matplotlib writes the text of an SVG as text, to be read back."""
    config = tmp_path / "mpl"
    config.mkdir()
    (config / "matplotlibrc").write_text("svg.fonttype: none\n")
    monkeypatch.setenv("MPLCONFIGDIR", str(config))


def test_plots_mark_the_points(tmp_path, svg_text):
    log = acetic_log(tmp_path / "log.csv")
    out = tmp_path / "analysis.svg"
    done = run_logger("analyze", log, "--plot", out)
    assert done.returncode == 0, done.stderr
    svg = out.read_text()
    found = re.search(r"EP1 ([\d.]+) mL", svg)
    assert found and abs(float(found.group(1)) - TRUE_VOLUME) < 0.05
    assert "first derivative" in svg and "half EP1" in svg
    png = tmp_path / "analysis.png"
    done = run_logger("analyze", log, "--plot", png, "--json")
    assert done.returncode == 0 and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    out = tmp_path / "plot.svg"
    done = run_logger("plot", log, out)
    assert done.returncode == 0, done.stderr
    found = re.search(r"EP1 ([\d.]+) mL", out.read_text())
    assert found and abs(float(found.group(1)) - TRUE_VOLUME) < 0.05
    # Against the time, the same analysis of the time: the point in seconds
    # since the first reading (one reading every 2 s), between the readings
    # around the volume.
    done = run_logger("plot", log, out, "--time")
    assert done.returncode == 0, done.stderr
    found = re.search(r"EP1 ([\d.]+) s", out.read_text())
    at = 2.0 * np.searchsorted(ACETIC.volumes(), TRUE_VOLUME)
    assert found and at - 2.0 <= float(found.group(1)) <= at, found


def test_water_by_hand_to_its_alkalinity(tmp_path):
    # A lake water, 50 mL, by 0.05 mol/L HCl in 0.25 mL steps, the pH to
    # two decimals: the point with its Gran line, and the alkalinity.
    water = System("lake water", "acid", titrant_concentration=0.05, sample_volume=50.0,
                   bases=[(0.0015, [6.35])], equivalence=[1.5])
    volumes = np.arange(0.0, 3.01, 0.25)
    log = write_log(tmp_path / "water.csv", [(60.0 * i, round(float(p), 2), None, float(v))
                                             for i, (v, p) in enumerate(zip(volumes,
                                                                            water.ph(volumes)))])
    done = run_logger("analyze", log, "--titrant-concentration", "0.05", "--sample-volume",
                      "50", "--alkalinity")
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode()
    point = re.search(r"^equivalence point 1: (\S+) \+- (\S+) mL, pH", text, re.M)
    assert point and abs(float(point.group(1)) - 1.5) <= 0.03, text
    assert re.search(r"^  Gran plot: 1\.\d+ \+- \S+ mL, line through [12]\.\d+ to 3 mL; "
                     r"combined with the derivative's$", text, re.M), text
    assert re.search(r"^alkalinity: 1\.(4[89]|5[01])\d* \+- \S+ mmol/L \(from equivalence point 1, "
                     r"which the Gran line confirms\)$", text, re.M), text
    data = json.loads(run_logger("analyze", log, "--titrant-concentration", "0.05",
                                 "--sample-volume", "50", "--alkalinity", "--json").stdout)
    assert data["alkalinity"] == pytest.approx(1.5, rel=0.02)
    assert data["equivalence_points"][0]["method"] == "derivative and Gran"
