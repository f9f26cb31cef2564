# SPDX-License-Identifier: MIT
"""Plots of the logger: PNG and SVG files that open, of the expected size,
during a run and afterwards; and logging without matplotlib."""

import struct
import xml.etree.ElementTree as ElementTree
import zlib

import pytest

from helpers import millivolts, read_log, run_logger, seconds_for_rows

# 10 x 6 inches at 100 dots per inch; in points for SVG.
PNG_SIZE = (1000, 600)
SVG_SIZE = ("720pt", "432pt")


def open_png(path):
    """(width, height, pixels) of a PNG, decoded as a viewer decodes it:
    its chunks checked, its image data inflated and unfiltered."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    chunks, offset = [], 8
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        (crc,) = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        assert zlib.crc32(kind + body) == crc, "chunk %r damaged" % kind
        chunks.append((kind, body))
        offset += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    channels = {2: 3, 6: 4}[colour]
    assert (depth, interlace) == (8, 0)
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * channels
    assert len(raw) == height * (1 + stride)
    pixels, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (1 + stride)], bytearray(raw[y * (1 + stride) + 1:(y + 1) * (1 + stride)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up, corner = previous[x], previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 0xFF
            else:
                assert kind == 0, "unknown filter %d" % kind
        pixels.append(bytes(line))
        previous = line
    return width, height, channels, pixels


def colours(image):
    width, height, channels, pixels = image
    return {line[x:x + 3] for line in pixels for x in range(0, len(line), channels)}


@pytest.fixture
def titration_log(driver, simulator, tmp_path):
    """A log of a short titration: pH from 3 to 11 by volume."""
    steps = [(3 + 8 * i / 9, round(millivolts(3 + 8 * i / 9))) for i in range(10)]
    script = tmp_path / "steps"
    script.write_text("".join("%.2f %d\n" % s for s in steps))
    m = simulator("--script", script, "--step-replies", "2")
    log = tmp_path / "titration.csv"
    volumes = "".join("%g\n" % (0.5 * i) for i in range(10)).encode()
    done = run_logger("--program", driver, "--device", m.device, "--volume", "--csv", log,
                      input=volumes)
    assert done.returncode == 0, done.stderr
    return log


def test_plot_during_a_run_is_a_png_of_the_expected_size(driver, meter_device, tmp_path):
    out = tmp_path / "run.png"
    done = run_logger("--program", driver, "--device", meter_device, "--every", "0.1",
                      "--duration", "0.5", "--csv", tmp_path / "log.csv", "--plot", out)
    assert done.returncode == 0, done.stderr
    image = open_png(out)
    assert image[:2] == PNG_SIZE
    # Drawn on: the white background, the blue of the pH, the orange of the mV.
    seen = colours(image)
    assert {b"\xff\xff\xff", b"\x1f\x77\xb4", b"\xff\x7f\x0e"} <= seen
    # Nothing left behind but the log and the plot.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log.csv", "run.png"]


@pytest.mark.parametrize("name", ["titration.png", "titration.svg"])
def test_plot_afterwards(titration_log, tmp_path, name):
    out = tmp_path / name
    done = run_logger("plot", titration_log, out)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b"kestrova-meter-log: 10 rows plotted to %s\n" % str(out).encode()
    if name.endswith(".png"):
        assert open_png(out)[:2] == PNG_SIZE
    else:
        root = ElementTree.parse(out).getroot()
        assert root.tag == "{http://www.w3.org/2000/svg}svg"
        assert (root.get("width"), root.get("height")) == SVG_SIZE


def test_plot_axes(titration_log, tmp_path):
    """By volume when the rows have one, by time on request: two different
    pictures of the same rows."""
    pictures = {}
    for axis in ([], ["--volume"], ["--time"]):
        out = tmp_path / ("plot%s.png" % "".join(axis))
        assert run_logger("plot", titration_log, out, *axis).returncode == 0
        pictures[tuple(axis)] = out.read_bytes()
    assert pictures[()] == pictures[("--volume",)] != pictures[("--time",)]


def test_plot_of_a_file_that_is_not_a_log(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("a,b\n1,2\n")
    for source in (bad, tmp_path / "missing.csv"):
        done = run_logger("plot", source, tmp_path / "out.png")
        assert done.returncode == 1 and done.stderr.startswith(b"kestrova-meter-log: ")
    assert not (tmp_path / "out.png").exists()


@pytest.fixture
def without_matplotlib(tmp_path):
    """A directory that, first on the path, makes matplotlib unimportable."""
    shadow = tmp_path / "shadow" / "matplotlib"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('no matplotlib in this test')\n")
    return str(shadow.parent)


def test_without_matplotlib_logging_goes_on(driver, meter_device, tmp_path, without_matplotlib):
    log, out = tmp_path / "log.csv", tmp_path / "run.png"
    done = run_logger("--program", driver, "--device", meter_device, "--every", "0.1",
                      "--duration", seconds_for_rows(driver, meter_device, 2), "--csv", log,
                      "--plot", out, extra_path=without_matplotlib)
    assert done.returncode == 1
    assert b"--plot: plots need matplotlib" in done.stderr
    assert b"apt install python3-matplotlib" in done.stderr
    assert len(read_log(log)[1]) >= 2 and not out.exists()
    done = run_logger("plot", log, out, extra_path=without_matplotlib)
    assert done.returncode == 1 and b"plots need matplotlib" in done.stderr
    assert not out.exists()


# The figures themselves, read through matplotlib's objects: their axes'
# ranges, their lines, where the legend and the title are.

def _rows(volumes, struck=()):
    """Readings of a titration by volume (pH 3 to 11), then a strike row for
    each index in `struck`."""
    from kestrova.records import Row
    rows = []
    for i, v in enumerate(volumes):
        ph = 3.0 + 8.0 / (1.0 + 10 ** (-(v - 5.0))) if v < 100 else 11.0
        rows.append(Row("2026-12-15T10:00:%02d.000+00:00" % i, float(i), round(ph, 2),
                        round(millivolts(ph), 1), float(v)))
    for k, i in enumerate(struck):
        rows.append(Row("2026-12-15T10:01:%02d.000+00:00" % k, 60.0 + k, None, None,
                        rows[i].volume, rows[i].time))
    return rows


@pytest.fixture
def captured(monkeypatch):
    """The figures that plot.save would write, kept instead."""
    from kestrova.analysis import plot
    figures = []
    monkeypatch.setattr(plot, "save", lambda figure, path: figures.append(figure))
    return figures


def _extents(figure):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    renderer = canvas.get_renderer()
    legend = figure.legends[0].get_window_extent(renderer)
    for axis in figure.axes:
        # The title is whole on the picture, on as many lines as it takes.
        box = axis.title.get_window_extent(renderer)  # its text on the left
        if axis.get_title(loc="left"):
            box = axis._left_title.get_window_extent(renderer)
        assert figure.bbox.x0 <= box.x0 and box.x1 <= figure.bbox.x1, box
    return legend, [axis.get_tightbbox(renderer) for axis in figure.axes], figure.bbox


def _assert_legend_apart(figure):
    legend, axes, whole = _extents(figure)
    # Each axes' box holds its curves, tick labels, axis labels and title.
    for box in axes:
        assert not legend.overlaps(box), (legend, box)
    assert whole.x0 <= legend.x0 and legend.x1 <= whole.x1 and whole.y0 <= legend.y0


def test_legend_covers_neither_title_nor_curve(captured):
    from kestrova.analysis import plot
    rows = _rows([0.5 * i for i in range(21)])
    plot.plot(rows, "out.png", title="a long title " * 9, marks=[(5.0, 7.0, "EP1 5.00 mL")])
    plot.plot(rows, "out.png", by_volume=False)
    for figure in captured:
        _assert_legend_apart(figure)


# the volumes typed, the reading struck out (its index), the x range the
# readings alone give
STRUCK = [
    ("200 typed for 2", [0, 1, 200, 2, 3, 4, 5, 6, 7, 8, 9, 10], 2),
    ("a struck reading inside the range", [0, 1, 2, 3, 3.5, 4, 5, 6, 7, 8, 9, 10], 4),
    ("the first reading struck", [90, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 0),
]


@pytest.mark.parametrize("volumes, wrong", [s[1:] for s in STRUCK], ids=[s[0] for s in STRUCK])
@pytest.mark.parametrize("by_volume", [True, False])
def test_struck_reading_is_no_part_of_the_curve(captured, volumes, wrong, by_volume):
    """The struck reading neither stretches the axes nor joins the lines:
    a grey cross, where it falls within the readings' range."""
    from kestrova.analysis import plot
    rows = _rows(volumes, struck=[wrong])
    plot.plot(rows, "out.png", by_volume=by_volume)
    clean = [r for i, r in enumerate(rows[:-1]) if i != wrong]
    plot.plot(clean, "clean.png", by_volume=by_volume)
    figure, expected = captured
    ph_axis, mv_axis = figure.axes
    assert ph_axis.get_xlim() == expected.axes[0].get_xlim()
    assert ph_axis.get_ylim() == expected.axes[0].get_ylim()
    assert mv_axis.get_ylim() == expected.axes[1].get_ylim()
    lines = {line.get_label(): line for axis in figure.axes for line in axis.get_lines()}
    x = [r.volume for r in clean] if by_volume else [r.elapsed for r in clean]
    assert list(lines["pH"].get_xdata()) == list(lines["potential (mV)"].get_xdata())
    assert len(lines["pH"].get_xdata()) == len(x)
    cross = lines["struck out"]
    assert (cross.get_marker(), cross.get_linestyle(), cross.get_color()) == ("x", "None",
                                                                             "tab:gray")
    if by_volume:
        assert list(lines["pH"].get_xdata()) == x
        assert list(cross.get_xdata()) == [volumes[wrong]]
    _assert_legend_apart(figure)


def test_plot_during_a_run_leaves_the_struck_reading_out(captured, tmp_path):
    """The --plot picture that the logger draws during a run gets every row
    so far, strike rows among them."""
    from kestrova.cli.log import Plotter
    rows = _rows([0, 1, 200, 2, 3, 4, 5, 6, 7, 8, 9, 10], struck=[2])
    Plotter(str(tmp_path / "run.png"), True).update(rows, final=True)
    figure, = captured
    low, high = figure.axes[0].get_xlim()
    assert high < 20
    pH = [line for line in figure.axes[0].get_lines() if line.get_label() == "pH"][0]
    assert 200 not in list(pH.get_xdata())


def _autotitrator_rows():
    """An mV curve dosed as an autotitrator doses, whose first reading is
    the electrode settling: 35,000 mV/mL on its first step, the real jump's
    slope near 600 mV/mL at 5 mL."""
    import math
    from kestrova.records import Row
    volumes = [0.0] + [0.01 + 0.1 * i for i in range(100)]
    mv = [-60.0 - 150.0 * math.tanh((v - 5.0) / 0.25) for v in volumes[1:]]
    mv.insert(0, mv[0] + 35000.0 * 0.01)
    return [Row("2026-12-15T10:%02d:%02d.000+00:00" % divmod(i, 60), float(i), None,
                round(m, 1), round(v, 4)) for i, (v, m) in enumerate(zip(volumes, mv))]


def test_derivative_is_scaled_to_the_real_peak(captured, tmp_path):
    import numpy as np
    from kestrova.analysis import analysis
    from kestrova.cli import analyze
    result = analysis.analyse_rows(_autotitrator_rows(), analysis.AnalysisSettings(channel="mv"))
    assert [round(p.volume, 1) for p in result.points] == [5.0]
    analyze.draw(str(tmp_path / "out.png"), result, "autotitrator")
    figure, = captured
    curve_axis, slope_axis = figure.axes
    slope, = slope_axis.get_lines()
    values = np.asarray(slope.get_ydata(), dtype=float)
    peak = float(np.nanmax(np.abs(values)))
    assert 550 < peak < 650 and np.isnan(values[0])
    low, high = slope_axis.get_ylim()
    # The real peak fills the scale; the settling is not on it.
    assert max(abs(low), abs(high)) < 1.3 * peak
    title = curve_axis.get_title(loc="left").split("\n", 1)
    assert title[0] == "autotitrator" and " ".join(title[1].split()) == (
        "first derivative: the first step (0 to 0.01 mL, as steep as -3.5e+04 mV/mL) left out "
        "of its scale: the electrode settling")
    _assert_legend_apart(figure)


# the slopes of a derivative's steps (x 0, 1, 2, ...), the equivalence points'
# x, the steps taken as the electrode settling
SETTLING = [
    ([-35000, 50, 60, 600, 40], [3.5], 1),
    ([-35000, 4000, 50, 60, 600, 40], [4.5], 2),
    ([-35000, 2000, 50, 60, 600, 40], [4.5], 1),  # the second within five times the rest
    ([9000, 9000, 9000, 9000, 50, 60, 600, 40], [6.5], 0),  # more than three steps
    ([600, 500, 60, 50, 40], [], 0),  # a curve starting on its jump, no point after
    ([3000, 50, 60, 600, 40], [0.5, 3.5], 0),  # a point among them
    ([2500, 50, 60, 600, 40], [3.5], 0),  # under five times the rest
    ([-35000, 50, 60], [2.5], 0),  # too few steps after it
]


@pytest.mark.parametrize("slope, points, steps", SETTLING)
def test_settling_steps(slope, points, steps):
    from kestrova.analysis import plot
    x = [float(i) for i in range(len(slope) + 1)]
    assert plot.settling_steps(x, slope, points) == steps
