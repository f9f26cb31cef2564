# SPDX-License-Identifier: MIT
"""The live page (kestrova-meter-log --serve) in a real browser: headless
Chromium driven by Selenium, against the simulator playing a titration.

Without Chromium and its driver the whole module is skipped, with the exit
code that CTest counts as a skip (77). A screenshot of the page during the
run is kept in KESTROVA_ARTIFACT_DIR (CTest: the build's tests directory)."""

import os
import shutil
import time

import pytest

from live import LiveLogger, titration_steps, write_script

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.access("/usr/bin/chromedriver", os.X_OK) else None)

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def chromium_installed():
    if not (CHROMIUM and CHROMEDRIVER):
        pytest.exit("Chromium or its driver is not installed (Debian: chromium "
                    "chromium-driver)", returncode=77)


@pytest.fixture
def browser(tmp_path):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,1000",
                     "--user-data-dir=%s" % (tmp_path / "profile")):
        options.add_argument(argument)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.downloads = downloads
    yield driver
    driver.quit()


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def until(driver, condition, what, seconds=30):
    WebDriverWait(driver, seconds, poll_frequency=0.02).until(
        lambda d: condition(), message="waited %g s for %s" % (seconds, what))


def artifact_path(tmp_path, name):
    directory = os.environ.get("KESTROVA_ARTIFACT_DIR") or str(tmp_path)
    os.makedirs(directory, exist_ok=True)
    return os.path.join(directory, name)


def test_a_titration_followed_live(bin_dir, tmp_path, browser):
    steps = titration_steps()
    # The first line is what the logger's first status reading shows; then
    # one line for each row (pH then mV: two replies each).
    script = write_script(tmp_path / "titration",
                          [(7.77, -46)] + [(ph, mv) for _, ph, mv in steps])
    run = LiveLogger(bin_dir, tmp_path, "--volume", "--every", "3600",
                     simulator_options=("--script", script, "--step-replies", "2"))
    try:
        browser.get(run.url)
        # The simulator's value before any row: its first status reading.
        until(browser, lambda: text(browser, "ph") == "7.77" and text(browser, "mv") == "-46",
              "the first reading on the page")
        assert text(browser, "status") == "\u25cf running"
        assert browser.find_element(By.ID, "volume-form").is_displayed()
        browser.execute_script("window.notReloaded = true;")

        field = browser.find_element(By.ID, "volume")
        for k, (volume, ph, mv) in enumerate(steps):
            if k == 5:
                run.type("%g" % volume)  # at the terminal: the page follows it too
            else:
                field.send_keys("%g" % volume, Keys.ENTER)
            until(browser, lambda: text(browser, "count") == "%d rows" % (k + 1)
                  or text(browser, "count") == "1 row" and k == 0, "row %d" % (k + 1))
            assert (text(browser, "ph"), text(browser, "mv")) == ("%.2f" % ph, "%d" % mv)
            last = browser.find_element(By.CSS_SELECTOR, "#rows tr").text.split()
            assert last == [str(k + 1), last[1], "%g" % volume, "%.2f" % ph, "%d" % mv]
        assert browser.execute_script("return window.notReloaded === true"
                                      " && window.kestrovaPage.loads === 1")

        # The curve: pH against the volume, each step a point, and the
        # equivalence point of the analysis marked on it, near 25.
        curve = browser.execute_script(
            "return window.kestrovaPage.chart.data.datasets[0].data")
        assert [(p["x"], p["y"]) for p in curve] == [(v, ph) for v, ph, _ in steps]
        until(browser, lambda: browser.find_elements(By.CSS_SELECTOR, "#points li.point"),
              "an equivalence point", seconds=30)
        marked = browser.execute_script(
            "return window.kestrovaPage.chart.data.datasets[2].data")
        assert len(marked) == 1 and 24.0 <= marked[0]["x"] <= 26.0, marked
        assert "V = 2" in browser.find_element(By.CSS_SELECTOR, "#points li.point").text
        derivative = browser.execute_script(
            "return window.kestrovaPage.chart.data.datasets[1].data")
        steepest = max(derivative, key=lambda p: p["y"])
        assert 24.0 <= steepest["x"] <= 26.0
        # Drawn: the canvas holds the red of the marker and the blue of the curve.
        colours = browser.execute_script("""
            const c = document.getElementById('curve'), g = c.getContext('2d');
            const d = g.getImageData(0, 0, c.width, c.height).data;
            let red = 0, blue = 0;
            for (let k = 0; k < d.length; k += 4) {
              if (d[k] > 200 && d[k + 1] < 40 && d[k + 2] < 40) red++;
              if (d[k] < 60 && d[k + 1] > 70 && d[k + 1] < 120 && d[k + 2] > 160) blue++;
            }
            return [red, blue];""")
        assert colours[0] > 50 and colours[1] > 200, colours
        browser.save_screenshot(artifact_path(tmp_path, "live-page.png"))

        # The potential, on demand.
        potential = "return window.kestrovaPage.chart.data.datasets[3]"
        assert browser.execute_script(potential + ".hidden")
        browser.find_element(By.ID, "show-mv").click()
        assert not browser.execute_script(potential + ".hidden")
        assert [(p["x"], p["y"]) for p in browser.execute_script(potential + ".data")] == [
            (v, mv) for v, _, mv in steps]

        # The download link gives the file's bytes.
        browser.find_element(By.ID, "download").click()
        saved = browser.downloads / "log.csv"
        until(browser, lambda: saved.exists() and saved.stat().st_size > 0, "the download")
        time.sleep(0.2)
        with open(run.csv, "rb") as f:
            assert saved.read_bytes() == f.read()

        # The CSV: one row a step, typed on the page or at the terminal.
        rows = run.rows()
        assert [(float(r[4]), float(r[2]), float(r[3])) for r in rows] == [
            (float(v), ph, float(mv)) for v, ph, mv in steps]
    finally:
        code = run.stop()
    assert code == 0, "".join(run.messages)
    until(browser, lambda: "stopped" in text(browser, "status"), "the mark of the stop")
    assert browser.find_element(By.ID, "status").get_attribute("class") == "stopped"


def test_without_the_chart_library_the_page_still_shows_the_run(bin_dir, tmp_path, browser):
    # Long enough that the page is there well before the meter settles.
    values = [(4.00 + 0.1 * k, 177 - 6 * k) for k in range(40)]
    script = write_script(tmp_path / "steps", values)
    run = LiveLogger(bin_dir, tmp_path, "--every", "0.3",
                     simulator_options=("--script", script, "--step-replies", "2"),
                     env={"KESTROVA_CHART_JS": ""})
    try:
        browser.get(run.url)
        until(browser, lambda: browser.find_element(By.ID, "no-chart").is_displayed(),
              "the note on the chart")
        assert "apt install libjs-chart.js" in text(browser, "no-chart")
        browser.execute_script("window.notReloaded = true;")
        seen = set()
        # The page follows every step of the meter as it comes.
        both = ("return [document.getElementById('ph').textContent,"
                " document.getElementById('mv').textContent]")
        until(browser, lambda: seen.add(tuple(browser.execute_script(both)))
              or ("%.2f" % values[-1][0], "%d" % values[-1][1]) in seen,
              "the last step of the meter")
        played = {("%.2f" % ph, "%d" % mv) for ph, mv in values}
        assert seen - {("--", "--")} <= played and len(seen & played) >= 4, seen
        rows = run.rows()
        shown = browser.find_elements(By.CSS_SELECTOR, "#rows tr")
        assert len(shown) >= min(len(rows), 8)
        assert browser.execute_script("return window.notReloaded === true")
        assert not browser.find_element(By.ID, "chart-box").is_displayed()
        assert browser.find_element(By.ID, "volume-form").is_displayed() is False
    finally:
        assert run.stop() == 0


def test_a_failed_reading_is_marked(bin_dir, tmp_path, browser):
    # A meter that never answers: each reading is the driver's time-out.
    run = LiveLogger(bin_dir, tmp_path, "--every", "0.2", simulator_options=("--silent",))
    try:
        browser.get(run.url)
        until(browser, lambda: text(browser, "status") == "\u2716 no reading",
              "the mark of a failed reading")
        assert browser.find_element(By.ID, "status").get_attribute("class") == "failed"
        assert (text(browser, "ph"), text(browser, "mv")) == ("--", "--")
        assert run.rows()[0][2:4] == ["", ""]
    finally:
        # A run in which every reading failed ends with status 3.
        assert run.stop() == 3
