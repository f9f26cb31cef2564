"""`cmake --install` into a scratch prefix: the files it puts there, and the
installed programs reading the installed simulator, through every example
that the installed README and manual page show."""

import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

import installtest as it

prefix = None
meter = None


def setUpModule():
    global prefix, meter
    prefix = tempfile.mkdtemp(prefix="kestrova-install-")
    done = subprocess.run([it.args.cmake, "--install", it.args.build_dir, "--prefix", prefix],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=120)
    if done.returncode != 0:
        shutil.rmtree(prefix, ignore_errors=True)
        raise RuntimeError("cmake --install failed:\n" + done.stdout.decode(errors="replace"))
    meter = it.Meter(os.path.join(prefix, "bin", it.SIMULATOR))


def tearDownModule():
    rc = meter.stop() if meter is not None else None
    shutil.rmtree(prefix, ignore_errors=True)
    if rc != 0:
        raise RuntimeError("the installed simulator ended with exit code %r" % rc)


def installed(path):
    return os.path.join(prefix, path)


def run_installed(digit, request):
    env = it.driver_env({digit: meter.device})
    return it.run([installed("bin/kestrova_lph330t_%d" % digit)] + list(request), env)


class InstalledFiles(unittest.TestCase):
    def test_exactly_the_expected_files(self):
        self.assertEqual(it.files_under(prefix), it.INSTALLED_FILES)

    def test_programs_are_executable(self):
        for path in it.EXECUTABLES:
            mode = os.stat(installed(path)).st_mode & 0o777
            self.assertEqual(mode, 0o755, path)

    def test_texts_are_those_of_the_source(self):
        for name in ("README.md", "CHANGELOG.md"):
            with open(installed(it.DOC_DIR + "/" + name), "rb") as f:
                copy = f.read()
            with open(os.path.join(it.args.source_dir, name), "rb") as f:
                self.assertEqual(copy, f.read(), name)
        with gzip.open(installed("share/man/man1/" + it.MANUAL)) as f:
            copy = f.read()
        with open(os.path.join(it.args.source_dir, "doc", "kestrova_lph330t.1"), "rb") as f:
            self.assertEqual(copy, f.read(), "manual page")


class InstalledPrograms(unittest.TestCase):
    maxDiff = None

    def test_every_program_reads_the_meter_on_its_port(self):
        for digit in it.PORT_DIGITS:
            self.assertEqual(run_installed(digit, ["ea", "0"]), (b"701\r\n", 0, b""), digit)
            self.assertEqual(run_installed(digit, ["ea", "1"]), (b"-123\r\n", 0, b""), digit)
            self.assertEqual(run_installed(digit, ["titre"]),
                             (b"LPH330T en Com%d:\r\n" % digit, 0, b""), digit)

    def test_readme_command_table(self):
        with open(installed(it.DOC_DIR + "/README.md"), encoding="utf-8") as f:
            rows = it.readme_command_rows(f.read())
        self.assertEqual(len(rows), 37, "rows of the README's command table")
        self.assertEqual(len({word for word, _, _ in rows}), 37, "distinct words")
        for word, request, expected in rows:
            self.assertEqual(request[0], word, "the example of %s uses another word" % word)
            self.assertEqual(run_installed(1, request), (expected, 0, b""), " ".join(request))

    def test_manual_command_table(self):
        with gzip.open(installed("share/man/man1/" + it.MANUAL), "rt", encoding="ascii") as f:
            page = f.read()
        rows = it.manual_command_rows(page)
        self.assertEqual(len(rows), 37, "rows of the manual's command table")
        self.assertEqual(len({word for word, _ in rows}), 37, "distinct words")
        description = it.manual_description(page)
        for word, example in rows:
            if example == "(see below)":
                example = description
            elif example == "(empty line)":
                example = ""
            expected = example.encode("cp1252") + b"\r\n"
            self.assertEqual(run_installed(1, [word, "0", "5"]), (expected, 0, b""), word)

    def test_readme_python_example(self):
        with open(installed(it.DOC_DIR + "/README.md"), encoding="utf-8") as f:
            program, output = it.readme_python_example(f.read())
        env = it.driver_env({1: meter.device}, path_prefix=installed("bin"))
        with tempfile.NamedTemporaryFile("w", suffix=".py") as script:
            script.write(program)
            script.flush()
            out, rc, err = it.run(["python3", script.name], env)
        self.assertEqual((out.decode(), rc, err), (output, 0, b""))

    def test_installed_manual_page_renders(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        out, rc, err = it.run(["man", "--warnings=w", "-l", installed("share/man/man1/" + it.MANUAL)],
                              env)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b"KESTROVA_COM1=/dev/ttyUSB0 kestrova_lph330t_1 ea 0", out)


if __name__ == "__main__":
    it.main()
