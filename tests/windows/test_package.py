# SPDX-License-Identifier: MIT
"""The release archive of this Windows build, made with cpack as a user of the
build would make it: one zip holding the four programs of this architecture,
the port finder, the Windows guide README-Windows.txt (CR LF line ends, short
enough to read in one go), the README and the LICENSE, nothing else."""

import glob
import os
import subprocess
import tempfile
import unittest
import zipfile

import winetest

from test_binaries import MACHINE, pe_machine

EXPECTED_FILES = (["LICENSE", "README.md", "README-Windows.txt", winetest.PROBE_NAME]
                  + ["kestrova_lph330t_%d.exe" % d for d in winetest.PORT_DIGITS])
# The Windows guide is read in one go: about a screenful or two.
GUIDE_MAX_LINES = 80


class PackageTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        build = winetest.setting("KESTROVA_BUILD_DIR")
        config = os.path.join(build, "CPackConfig.cmake")
        if not os.path.isfile(config):
            raise AssertionError("%s is missing: the top-level CMakeLists.txt must include "
                                 "cmake/packaging.cmake" % config)
        package_dir = os.path.join(build, "package")
        for old in glob.glob(os.path.join(package_dir, "*.zip")):
            os.unlink(old)
        done = subprocess.run([winetest.setting("KESTROVA_CPACK"), "--config", config, "-G", "ZIP"],
                              cwd=build, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=300)
        cls.cpack_output = done.stdout.decode(errors="replace")
        cls.cpack_rc = done.returncode
        cls.zips = sorted(glob.glob(os.path.join(package_dir, "*.zip")))

    def archive(self):
        self.assertEqual(self.cpack_rc, 0, self.cpack_output)
        self.assertEqual(len(self.zips), 1, "zip files made: %s\n%s" % (self.zips, self.cpack_output))
        return self.zips[0]

    def test_one_zip_named_for_the_architecture(self):
        name = os.path.basename(self.archive())
        self.assertRegex(name, r"^kestrova_lph330t-\d+\.\d+\.\d+-%s\.zip$" % winetest.arch())

    def test_the_programs_the_guides_and_the_license_in_one_folder(self):
        path = self.archive()
        top = os.path.basename(path)[:-len(".zip")]
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            files = sorted(n for n in z.namelist() if not n.endswith("/"))
        self.assertEqual(files, sorted("%s/%s" % (top, f) for f in EXPECTED_FILES))

    def test_content_is_what_the_build_made(self):
        path = self.archive()
        top = os.path.basename(path)[:-len(".zip")]
        source_dir = winetest.setting("KESTROVA_SOURCE_DIR")
        sources = {name: os.path.join(source_dir, name) for name in ("README.md", "LICENSE")}
        for digit in winetest.PORT_DIGITS:
            sources[winetest.program_name(digit)] = winetest.program(digit)
        sources[winetest.PROBE_NAME] = winetest.probe_program()
        _, machine = MACHINE[winetest.arch()]
        with zipfile.ZipFile(path) as z, tempfile.TemporaryDirectory() as extract_dir:
            for name, source in sources.items():
                with self.subTest(file=name):
                    with open(source, "rb") as f:
                        self.assertEqual(z.read("%s/%s" % (top, name)), f.read())
            z.extractall(extract_dir)
            for name in [winetest.program_name(d) for d in winetest.PORT_DIGITS] + [
                    winetest.PROBE_NAME]:
                program = os.path.join(extract_dir, top, name)
                self.assertEqual(pe_machine(program), machine, program)

    def test_windows_guide(self):
        path = self.archive()
        top = os.path.basename(path)[:-len(".zip")]
        source_dir = winetest.setting("KESTROVA_SOURCE_DIR")
        with zipfile.ZipFile(path) as z:
            guide = z.read("%s/README-Windows.txt" % top)
        with open(os.path.join(source_dir, "doc", "README-Windows.txt"), "rb") as f:
            source = f.read()
        # The source's lines, every one ended by CR LF and nothing else.
        self.assertEqual(guide, source.replace(b"\n", b"\r\n"))
        self.assertNotIn(b"\r\r", guide)
        self.assertTrue(guide.endswith(b"\r\n"))
        lines = guide.split(b"\r\n")[:-1]
        self.assertLessEqual(len(lines), GUIDE_MAX_LINES)
        # Plain ASCII, which every code page of Windows shows alike.
        self.assertTrue(guide.isascii())
        # It names every program of the zip, the tools it tells of, and the
        # full documentation beside it.
        text = guide.decode("ascii")
        for word in EXPECTED_FILES[:2] + [winetest.PROBE_NAME, "KESTROVA_TRACE"] + [
                winetest.program_name(d) for d in winetest.PORT_DIGITS]:
            self.assertIn(word, text)


if __name__ == "__main__":
    winetest.main()
