# SPDX-License-Identifier: MIT
"""The live page (kestrova-meter-log --serve) in a real browser: headless
Chromium driven by Selenium, against the simulator playing a titration.

Without Chromium and its driver the whole module is skipped, with the exit
code that CTest counts as a skip (77). A screenshot of the page during the
run is kept in KESTROVA_ARTIFACT_DIR (CTest: the build's tests directory)."""

import os
import signal
import time

import pytest

import chromium
from live import LiveLogger, titration_steps, write_script

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def chromium_installed():
    if not chromium.INSTALLED:
        pytest.exit(chromium.MISSING, returncode=77)


@pytest.fixture(scope="module")
def module_browser(chromium_installed, tmp_path_factory):
    """One Chromium for the module's cases: its start-up is most of what a
    case would spend in the browser. Each case's page has an origin of its
    own (its server's port), and the page keeps nothing in the browser."""
    folder = tmp_path_factory.mktemp("chromium")
    downloads = folder / "downloads"
    downloads.mkdir()
    driver = chromium.start(folder / "profile", 1280, 1000, downloads=downloads)
    driver.downloads = downloads
    yield driver
    driver.quit()


@pytest.fixture
def browser(module_browser):
    """The module's Chromium at its first size, on a blank page once the case
    is over (no stream left open on the case's server)."""
    module_browser.set_window_size(1280, 1000)
    yield module_browser
    module_browser.get("about:blank")
    for name in os.listdir(module_browser.downloads):
        os.remove(os.path.join(module_browser.downloads, name))


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def until(driver, condition, what, seconds=30):
    WebDriverWait(driver, seconds, poll_frequency=0.02).until(
        lambda d: condition(), message="waited %g s for %s" % (seconds, what))


def volume_field(browser):
    """The volume field, once the page shows it: the first reading may come
    on the event stream before the page has loaded the run's state, which
    shows the field in volume mode."""
    until(browser, lambda: browser.find_element(By.ID, "volume-form").is_displayed(),
          "the volume field")
    return browser.find_element(By.ID, "volume")


def artifact_path(tmp_path, name):
    directory = os.environ.get("KESTROVA_ARTIFACT_DIR") or str(tmp_path)
    os.makedirs(directory, exist_ok=True)
    return os.path.join(directory, name)


def test_a_titration_followed_live(bin_dir, tmp_path, browser):
    steps = titration_steps()
    # One line for each row: the simulator goes to the next once a volume is
    # recorded (--step-file), however many replies the readings take.
    script = write_script(tmp_path / "titration", [(ph, mv) for _, ph, mv in steps])
    volumes = str(tmp_path / "volumes")
    run = LiveLogger(bin_dir, tmp_path, "--volume", "--every", "3600", "--step-file", volumes,
                     simulator_options=("--script", script, "--step-file", volumes))
    try:
        browser.get(run.url)
        # The simulator's value before any row: its first status reading.
        until(browser, lambda: (text(browser, "ph"), text(browser, "mv")) == (
            "%.2f" % steps[0][1], "%d" % steps[0][2]), "the first reading on the page")
        assert text(browser, "status") == "\u25cf running"
        browser.execute_script("window.notReloaded = true;")

        field = volume_field(browser)
        for k, (volume, ph, mv) in enumerate(steps):
            if k == 5:
                run.type("%g" % volume)  # at the terminal: the page follows it too
            else:
                field.send_keys("%g" % volume, Keys.ENTER)
            until(browser, lambda: text(browser, "count") == "%d rows" % (k + 1)
                  or text(browser, "count") == "1 row" and k == 0, "row %d" % (k + 1))
            assert (text(browser, "ph"), text(browser, "mv")) == ("%.2f" % ph, "%d" % mv)
            last = browser.find_element(By.CSS_SELECTOR, "#rows tr").text.split()
            # The last cell is the row's strike button.
            assert last == [str(k + 1), last[1], "%g" % volume, "%.2f" % ph, "%d" % mv,
                            "\u2717"]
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
        until(browser, lambda: text(browser, "status").startswith("\u2716 no reading: "),
              "the mark of a failed reading, with the driver's reason")
        assert browser.find_element(By.ID, "status").get_attribute("class") == "noreading"
        assert (text(browser, "ph"), text(browser, "mv")) == ("--", "--")
        assert run.rows()[0][2:4] == ["", ""]
    finally:
        # A run in which every reading failed ends with status 3.
        assert run.stop() == 3


SCREENS = os.environ.get("KESTROVA_SCREENS_DIR")


def _earlier_log(path, count):
    """A log that an earlier run left: count rows of a slow rise, five cells
    as the logs before the struck column have them."""
    with open(path, "w") as f:
        f.write("time,elapsed_s,pH,mV,volume\n")
        for i in range(count):
            f.write("2026-12-15T09:%02d:%02d.000+00:00,%d.000,%.2f,%.1f,\n"
                    % (i // 60 % 60, i % 60, i, 4 + 3 * i / count, 177.0 - i % 50))


def _limit_file_size():
    import resource
    # Room for the header and a few rows: then a row cannot be written.
    resource.setrlimit(resource.RLIMIT_FSIZE, (4000, 4000))


# (case, the logger's options, the simulator's, what is done to the run,
#  the status class, the start of the status text, the values greyed)
PAGE_STATES = [
    ("normal end", ("--every", "0.2"), (), "stop", "stopped",
     "\u25a0 stopped: stopped by SIGTERM", False),
    ("failed write", ("--every", "0.1", "--linger", "3"), (), "wait", "failed",
     "\u2716 failed: ", False),
    ("killed logger", ("--every", "0.2"), (), "kill", "lost",
     "\u25a0 no connection to the logger", True),
    ("silent meter", ("--every", "0.2"), ("--silent",), "none", "noreading",
     "\u2716 no reading: ", False),
    ("reload after the end", ("--every", "0.2", "--linger", "8"), (), "stop-reload",
     "stopped", "\u25a0 stopped", False),
    ("appended CSV", ("--every", "0.2"), (), "none", "running", "\u25cf running", False),
]


@pytest.mark.parametrize("case, options, meter, action, kind, status, greyed", PAGE_STATES,
                         ids=[c[0] for c in PAGE_STATES])
def test_the_page_tells_the_state_of_the_run(bin_dir, tmp_path, browser, case, options, meter,
                                             action, kind, status, greyed):
    if case == "appended CSV":
        _earlier_log(tmp_path / "log.csv", 500)
    run = LiveLogger(bin_dir, tmp_path, *options, simulator_options=meter,
                     preexec_fn=_limit_file_size if case == "failed write" else None)
    try:
        browser.get(run.url)
        until(browser, lambda: browser.execute_script(
            "return window.kestrovaPage.loads") >= 1, "the page loaded")
        if case != "silent meter" and case != "failed write":
            until(browser, lambda: text(browser, "ph") not in ("--", ""), "a reading")
        if action == "stop":
            assert run.stop() == 0
        elif action == "wait":
            run.process.wait(60)
        elif action == "kill":
            run.process.kill()
        elif action == "stop-reload":
            run.process.send_signal(signal.SIGTERM)  # the run ends; the page lingers
            until(browser, lambda: "stopped" in text(browser, "status"), "the end")
            shown = text(browser, "count")
            browser.refresh()  # the page lingers: the reload shows the whole run, ended
            until(browser, lambda: text(browser, "count") == shown, "the run after a reload")
            assert browser.execute_script("return window.kestrovaPage.chart.data.datasets[0]"
                                          ".data.length") > 0
        until(browser, lambda: text(browser, "status").startswith(status)
              and browser.find_element(By.ID, "status").get_attribute("class") == kind,
              "%s: %r" % (case, status))
        values = browser.find_element(By.ID, "values").get_attribute("class") or ""
        assert ("stale" in values) == greyed, values
        if action == "stop-reload":
            assert run.stop() == 0  # after the linger
        if case == "failed write":
            assert "cannot write a row" in text(browser, "status")
            assert run.process.returncode == 1
        if case == "silent meter":
            # The meter's silence (the driver's -777), in words for a class.
            assert text(browser, "status") == ("\u2716 no reading: check that the meter is on "
                                               "and its cable is in"), text(browser, "status")
        if case == "appended CSV":
            until(browser, lambda: "(500 of earlier runs)" in text(browser, "count"),
                  "the earlier run counted")
            earlier = browser.execute_script(
                "return window.kestrovaPage.chart.data.datasets[5].data.length")
            assert earlier > 100
    finally:
        run.stop()


def test_volumes_out_of_order_and_one_struck_out(bin_dir, tmp_path, browser):
    run = LiveLogger(bin_dir, tmp_path, "--volume", "--every", "0.5")
    try:
        browser.get(run.url)
        until(browser, lambda: text(browser, "ph") == "7.01", "the first reading")
        field = volume_field(browser)
        typed = [0, 1, 2, 3, 40, 4, 5]
        for k, volume in enumerate(typed):
            field.send_keys(str(volume), Keys.ENTER)
            until(browser, lambda: text(browser, "count").startswith("%d row" % (k + 1)),
                  "row %d" % (k + 1))
        until(browser, lambda: text(browser, "volume-note").startswith("recorded at 5 mL"),
              "the note of the last volume, once its row is there")
        curve = "return window.kestrovaPage.chart.data.datasets[0].data.map(p => p.x)"
        # By volume, as the analysis takes them; the table keeps the typed order.
        assert browser.execute_script(curve) == [0, 1, 2, 3, 4, 5, 40]
        assert browser.execute_script(
            "return window.kestrovaPage.chart.scales.x.max") >= 40
        table = [r.text.split()[2] for r in browser.find_elements(By.CSS_SELECTOR, "#rows tr")]
        assert table == ["5", "4", "40", "3", "2", "1", "0"]
        # The 40 was a typo: struck out from its row's button.
        row40 = browser.find_elements(By.CSS_SELECTOR, "#rows tr")[2]
        row40.find_element(By.TAG_NAME, "button").click()
        until(browser, lambda: browser.execute_script(curve) == [0, 1, 2, 3, 4, 5],
              "the curve without the struck reading")
        marked = browser.execute_script(
            "return window.kestrovaPage.chart.data.datasets[4].data.map(p => p.x)")
        assert marked == [40]
        assert "struck" in browser.find_elements(By.CSS_SELECTOR, "#rows tr")[3].get_attribute(
            "class")
        # At the terminal: "x 4" strikes the reading at 4.
        run.type("x 4")
        until(browser, lambda: browser.execute_script(curve) == [0, 1, 2, 3, 5],
              "the strike typed at the terminal")
    finally:
        assert run.stop() == 0, "".join(run.messages)
    rows = run.rows()
    # Every reading stays in the CSV, and each strike is a row of its own.
    assert [r[4] for r in rows] == ["0.0", "1.0", "2.0", "3.0", "40.0", "4.0", "5.0", "40.0",
                                    "4.0"]
    assert rows[7][2:4] == ["", ""] and rows[7][5] == rows[4][0]
    assert rows[8][5] == rows[5][0]


def test_the_note_of_a_volume_whose_row_comes_before_the_answer(bin_dir, tmp_path, browser):
    # On a busy machine the row of a volume can reach the page on the event
    # stream before the answer to the request that sent it. Here the answer
    # is held back until a row has come: the note must still say "recorded".
    run = LiveLogger(bin_dir, tmp_path, "--volume", "--every", "0.5")
    try:
        browser.get(run.url)
        until(browser, lambda: text(browser, "ph") == "7.01", "the first reading")
        field = volume_field(browser)
        browser.execute_script("""
            const real = window.fetch;
            window.fetch = async (url, options) => {
              // Listened for before the request goes: the row may come first.
              const row = String(url).startsWith("api/volume") ?
                new Promise((came) =>
                  document.addEventListener("kestrova-row", came, { once: true })) : null;
              const answer = await real(url, options);
              if (row) await row;
              return answer;
            };""")
        field.send_keys("2.5", Keys.ENTER)
        until(browser, lambda: text(browser, "count").startswith("1 row"), "the row")
        until(browser, lambda: text(browser, "volume-note").startswith("recorded at 2.5 mL: row 1"),
              "the note, after the held answer")
    finally:
        assert run.stop() == 0, "".join(run.messages)


@pytest.mark.parametrize("width, height", [(1366, 768), (1920, 1080), (390, 844)])
def test_the_page_reads_from_the_back_of_the_room(bin_dir, tmp_path, browser, width, height):
    steps = titration_steps()
    script = write_script(tmp_path / "titration",
                          [(7.77, -46)] + [(ph, mv) for _, ph, mv in steps])
    run = LiveLogger(bin_dir, tmp_path, "--volume", "--every", "3600",
                     simulator_options=("--script", script, "--step-replies", "2"))
    try:
        browser.set_window_size(width, height)
        browser.get(run.url)
        until(browser, lambda: text(browser, "ph") == "7.77", "the first reading")
        for volume, _, _ in steps:
            run.type("%g" % volume)
        until(browser, lambda: text(browser, "count") == "%d rows" % len(steps), "every row")
        until(browser, lambda: "mL" in text(browser, "summary"), "the points summed up")
        inner = browser.execute_script(
            "return [window.innerWidth, window.innerHeight]")
        page = browser.execute_script("""
            const c = window.kestrovaPage.chart;
            // The font that the chart draws each axis's ticks with.
            return {tick: c.scales.x._resolveTickFontOptions(0).size,
                    ytick: c.scales.y._resolveTickFontOptions(0).size,
                    xTitle: c.options.scales.x.title.text, yTitle: c.options.scales.y.title.text,
                    dTitle: c.options.scales.d.title.text};""")
        if width >= 1366:
            assert page["tick"] >= 16 and page["ytick"] >= 16, page
        assert page["xTitle"] == "volume added (mL)" and "per mL" in page["dTitle"]
        summary = text(browser, "summary")
        assert summary.startswith("Equivalence point: V = 2") and "mL, pH " in summary
        # Above the fold: the values, the volume field and the points.
        for element in ("ph", "mv", "volume", "summary"):
            bottom = browser.execute_script(
                "return document.getElementById(arguments[0]).getBoundingClientRect().bottom",
                element)
            assert bottom <= inner[1], (element, bottom, inner)
        if SCREENS:
            os.makedirs(SCREENS, exist_ok=True)
            browser.save_screenshot(os.path.join(SCREENS, "live-page-%dx%d.png"
                                                 % (width, height)))
    finally:
        assert run.stop() == 0, "".join(run.messages)


def test_without_the_chart_library_the_page_draws_the_curve_itself(bin_dir, tmp_path, browser):
    steps = titration_steps()
    script = write_script(tmp_path / "titration",
                          [(7.77, -46)] + [(ph, mv) for _, ph, mv in steps])
    run = LiveLogger(bin_dir, tmp_path, "--volume", "--every", "3600",
                     simulator_options=("--script", script, "--step-replies", "2"),
                     env={"KESTROVA_CHART_JS": ""})
    try:
        browser.get(run.url)
        until(browser, lambda: text(browser, "ph") == "7.77", "the first reading")
        for volume, _, _ in steps:
            run.type("%g" % volume)
        until(browser, lambda: text(browser, "count") == "%d rows" % len(steps), "every row")
        until(browser, lambda: browser.find_elements(By.CSS_SELECTOR, "#svg-box polyline"),
              "the SVG curve")
        points = browser.find_element(By.CSS_SELECTOR, "#svg-box polyline.ph-curve")
        assert len(points.get_attribute("points").split()) == len(steps)
        # The picture is drawn anew with each change: its texts read at once.
        texts = ("return [...document.querySelectorAll('#svg-box text')]"
                 ".map(t => t.textContent)")
        labels = browser.execute_script(texts)
        assert "volume added (mL)" in labels and "pH" in labels
        until(browser, lambda: any(t.startswith("V = 2") for t in browser.execute_script(texts)),
              "the equivalence point labelled on the curve")
        assert not browser.find_elements(By.CSS_SELECTOR, "#svg-box polyline.mv-curve")
        browser.find_element(By.ID, "show-mv").click()
        assert browser.find_elements(By.CSS_SELECTOR, "#svg-box polyline.mv-curve")
        if SCREENS:
            browser.save_screenshot(os.path.join(SCREENS, "live-page-svg-1366x768.png"))
    finally:
        assert run.stop() == 0, "".join(run.messages)
