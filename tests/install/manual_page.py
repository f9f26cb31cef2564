# SPDX-License-Identifier: MIT
"""The manual pages render without a single warning, as groff formats them for
print and for a terminal, and they and the CHANGELOG name the project's
version."""

import glob
import os
import re
import shutil
import unittest

import installtest as it


def pages():
    """The manual pages of the source tree, doc/*.1 (and other sections)."""
    found = sorted(glob.glob(os.path.join(it.args.source_dir, "doc", "*.[1-9]")))
    if not found:
        raise AssertionError("no manual page in doc/")
    return found


def read(page):
    with open(page, encoding="ascii") as f:
        return f.read()


def uses_tables(page):
    return re.search(r"^\.TS$", read(page), re.M) is not None


class ManualPage(unittest.TestCase):
    def render(self, page, *options):
        if shutil.which("groff") is None:
            self.fail("groff is not installed (Debian package groff-base)")
        env = dict(os.environ, LC_ALL="C.UTF-8")
        out, rc, err = it.run(["groff"] + list(options) + [page], env)
        self.assertEqual((rc, err.decode(errors="replace")), (0, ""), " ".join(options))

    def test_renders_without_warnings(self):
        for page in pages():
            with self.subTest(page=os.path.basename(page)):
                tbl = ["-t"] if uses_tables(page) else []
                self.render(page, *tbl, "-ww", "-z", "-man")
                # A terminal of 80 columns: the tables must fit.
                self.render(page, *tbl, "-ww", "-z", "-man", "-Tutf8")
                # Without tbl, too.
                self.render(page, "-ww", "-z", "-man")

    def test_pages_with_tables_ask_for_tbl(self):
        # man runs tbl only for a page whose first line asks for it.
        self.assertTrue(any(uses_tables(page) for page in pages()))
        for page in filter(uses_tables, pages()):
            with self.subTest(page=os.path.basename(page)):
                self.assertEqual(read(page).split("\n")[0], "'\\\" t")

    def test_names_the_version(self):
        for page in pages():
            with self.subTest(page=os.path.basename(page)):
                th = [line for line in read(page).split("\n") if line.startswith(".TH ")]
                self.assertEqual(len(th), 1)
                self.assertIn('"kestrova_lph330t %s"' % it.args.version, th[0])

    def test_changelog_opens_with_this_version(self):
        with open(os.path.join(it.args.source_dir, "CHANGELOG.md"), encoding="utf-8") as f:
            releases = re.findall(r"^## \[?(\d+\.\d+\.\d+)\]?", f.read(), re.M)
        self.assertTrue(releases, "no release in CHANGELOG.md")
        self.assertEqual(releases[0], it.args.version)


if __name__ == "__main__":
    it.main()
