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
