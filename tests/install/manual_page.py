"""The manual page renders without a single warning, as groff formats it for
print and for a terminal, and it and the CHANGELOG name the project's version."""

import os
import re
import shutil
import unittest

import installtest as it


def page_path():
    return os.path.join(it.args.source_dir, "doc", "kestrova_lph330t.1")


class ManualPage(unittest.TestCase):
    def render(self, *options):
        if shutil.which("groff") is None:
            self.fail("groff is not installed (Debian package groff-base)")
        env = dict(os.environ, LC_ALL="C.UTF-8")
        out, rc, err = it.run(["groff"] + list(options) + [page_path()], env)
        self.assertEqual((rc, err.decode(errors="replace")), (0, ""), " ".join(options))

    def test_renders_without_warnings(self):
        # -t: the page asks for tbl on its first line, as man runs it.
        self.render("-t", "-ww", "-z", "-man")
        # A terminal of 80 columns: the tables must fit.
        self.render("-t", "-ww", "-z", "-man", "-Tutf8")
        # Without tbl, too.
        self.render("-ww", "-z", "-man")

    def test_asks_for_tbl(self):
        with open(page_path(), encoding="ascii") as f:
            self.assertEqual(f.readline(), "'\\\" t\n")

    def test_names_the_version(self):
        with open(page_path(), encoding="ascii") as f:
            th = [line for line in f if line.startswith(".TH ")]
        self.assertEqual(len(th), 1)
        self.assertIn('"kestrova_lph330t %s"' % it.args.version, th[0])

    def test_changelog_opens_with_this_version(self):
        with open(os.path.join(it.args.source_dir, "CHANGELOG.md"), encoding="utf-8") as f:
            releases = re.findall(r"^## \[?(\d+\.\d+\.\d+)\]?", f.read(), re.M)
        self.assertTrue(releases, "no release in CHANGELOG.md")
        self.assertEqual(releases[0], it.args.version)


if __name__ == "__main__":
    it.main()
