# SPDX-License-Identifier: MIT
"""Twelve benches, half of them over TLS, feed one class view through a real
mosquitto; the class page in headless Chromium at 1920x1080.

Every archived run must be, byte for byte, its bench's CSV file; the page
must show twelve tiles, each with its bench's latest pH, and a tile must open
the bench's full view. Without Chromium and its driver the module is skipped
(77). A screenshot of the page is kept in KESTROVA_ARTIFACT_DIR."""

import io
import json
import os
import shutil
import signal
import urllib.request
import zipfile

import pytest

import broker as lab_broker
from helpers import run_logger
from lab import Bench, ClassView, titration, wait_for

import chromium

from selenium.webdriver.common.by import By  # noqa: E402

BENCHES = ["b%02d" % i for i in range(1, 13)]


@pytest.fixture(scope="module", autouse=True)
def chromium_installed():
    if not chromium.INSTALLED:
        pytest.exit(chromium.MISSING, returncode=77)


@pytest.fixture
def browser(tmp_path):
    # The page itself at 1920x1080, a projector's screen.
    driver = chromium.start(tmp_path / "profile", 1920, 1080, exact_viewport=True)
    yield driver
    driver.quit()


@pytest.fixture
def classroom(tmp_path, bin_dir):
    """A broker, a class view, and twelve benches (not started)."""
    broker = lab_broker.Broker(tmp_path / "broker", benches=BENCHES).start()
    view = benches = None
    try:
        view = ClassView(broker.url("lab1"), broker.credentials("teacher"), tmp_path / "archive")
        benches = []
        for i, name in enumerate(BENCHES):
            # A titration by hand on each bench, its equivalence point at
            # 10 to 21 mL.
            volumes, script = titration(10 + i)
            (tmp_path / (name + ".script")).write_text("".join(script))
            benches.append(Bench(
                bin_dir, tmp_path, name, broker.url("lab1", tls=i % 2 == 1),
                broker.credentials(name), volumes=volumes,
                simulator_options=("--script", tmp_path / (name + ".script"),
                                   "--step-replies", "2"),
                cafile=broker.cafile if i % 2 == 1 else None))
        yield broker, view, benches
    finally:
        codes = []
        for b in benches or []:
            if b.process is not None:
                b.stop()
            codes.append(b.close())
        if view is not None:
            view.stop()
        broker.stop()
    assert codes == [0] * len(BENCHES), "simulator exit codes"


def tile_texts(driver):
    return {t.get_attribute("data-bench"): (t.find_element(By.CLASS_NAME, "ph").text,
                                            t.find_element(By.CLASS_NAME, "state").text)
            for t in driver.find_elements(By.CLASS_NAME, "tile")}


def last_ph(bench):
    """The pH cell of the bench's last CSV row, as the page shows it."""
    return "%.2f pH" % float(bench.rows()[-1].split(b",")[2])


def test_twelve_benches_archive_byte_for_byte_and_show_twelve_tiles(classroom, browser):
    broker, view, benches = classroom
    browser.get(view.url)
    for b in benches:
        b.start()
    # While they run: a tile per bench appears as it publishes.
    wait_for(lambda: len(tile_texts(browser)) == 12, "twelve tiles", 60)
    for b in benches:
        assert b.stop(None, timeout=90) == 0, b.messages.text()
    for b in benches:
        whole = b"".join(b.rows())
        wait_for(lambda: list(view.archived(b.name).values()) == [whole],
                 "bench %s's run archived byte for byte" % b.name, 30)
    expected = {b.name: (last_ph(b), "stopped") for b in benches}
    wait_for(lambda: tile_texts(browser) == expected, "the latest values on the tiles", 30)
    # Each tile's curve holds each of its rows once, and its equivalence
    # points are those that `analyze` finds in the bench's CSV. The view
    # analyses a bench's rows once a second at most, after they came: the
    # last rows' analysis may still be on its way when the tiles show them.
    for b in benches:
        curve = view.api("/api/curve?bench=%s&max=100000" % b.name)
        assert curve["total"] == len(b.rows()) - 1
        done = run_logger("analyze", b.csv, "--json")
        assert done.returncode == 0, done.stderr
        found = [p["volume"] for p in json.loads(done.stdout)["equivalence_points"]]
        assert found, b.name
        wait_for(lambda: [p["volume"] for p in view.benches()[b.name]["points"]] == found,
                 "bench %s's points those of analyze (%s)" % (b.name, found), 30)
    tile_points = browser.execute_script(
        "return [...document.querySelectorAll('.tile .points')].map((e) => e.textContent);")
    assert all(text.startswith("EP1 ") for text in tile_points), tile_points
    # The latest pH is at least 40 px high on a 1920x1080 screen.
    heights = browser.execute_script(
        "return [...document.querySelectorAll('.tile .ph .v')]"
        ".map((e) => e.getBoundingClientRect().height);")
    assert len(heights) == 12 and min(heights) >= 40, heights
    artifacts = os.environ.get("KESTROVA_ARTIFACT_DIR")
    if artifacts:
        browser.save_screenshot(os.path.join(artifacts, "class-page-12-benches.png"))
    # The zip: every archived run, as archived.
    with urllib.request.urlopen(view.url.replace("/?", "/download.zip?"), timeout=20) as answer:
        archive = zipfile.ZipFile(io.BytesIO(answer.read()))
    for b in benches:
        (run,) = view.archived(b.name)
        assert archive.read("%s/%s.csv" % (b.name, run)) == b"".join(b.rows())
    # A tile opens the bench's full view: its own live page, on the same rows.
    browser.find_element(By.CSS_SELECTOR, '.tile[data-bench="b03"]').click()
    wait_for(lambda: browser.find_element(By.ID, "count").text
             == "%d rows" % (len(benches[2].rows()) - 1), "the bench's full view", 30)
    assert browser.find_element(By.ID, "ph").text == last_ph(benches[2]).split()[0]
    # It is a view: the volume field and the strikes belong to the bench's own page.
    assert not browser.find_element(By.ID, "volume-form").is_displayed()
    assert browser.find_elements(By.CSS_SELECTOR, "#rows button") == []
    # The bench has stopped, and so has its full view, as its tile says.
    assert browser.find_element(By.ID, "status").text == "\u25a0 stopped: the run has ended"
    # A logger started again on the bench's file takes the run up again;
    # killed, it leaves the bench lost, which the open full view says.
    benches[2].start()
    wait_for(lambda: view.benches()["b03"]["state"] == "running", "the bench running again", 30)
    browser.refresh()
    wait_for(lambda: browser.find_element(By.ID, "status").text == "\u25cf running",
             "the full view running again", 30)
    benches[2].stop(signal.SIGKILL)
    wait_for(lambda: browser.find_element(By.ID, "status").text
             == "\u25a0 lost: no word from the bench's logger", "the full view lost", 30)
