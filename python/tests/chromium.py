# SPDX-License-Identifier: MIT
"""Headless Chromium through Selenium, for the browser suites and the page
benchmarks of bench/: the one place that knows how it is started.

Selenium is imported on the first start, so that a module can ask whether
Chromium is there (INSTALLED) and skip itself before it needs Selenium."""

import os
import shutil

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.access("/usr/bin/chromedriver", os.X_OK) else None)
INSTALLED = bool(CHROMIUM and CHROMEDRIVER)
MISSING = "Chromium or its driver is not installed (Debian: chromium chromium-driver)"


def start(profile, width, height, downloads=None, exact_viewport=False):
    """A headless Chromium with its profile in the folder `profile`, a window
    of width x height, its downloads saved without a question into
    `downloads` (if given); with `exact_viewport` the page itself is width x
    height (a projector's screen), whatever the window's frame takes."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=%d,%d" % (width, height),
                     "--user-data-dir=%s" % profile):
        options.add_argument(argument)
    if downloads is not None:
        options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                                  "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    if exact_viewport:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    return driver

