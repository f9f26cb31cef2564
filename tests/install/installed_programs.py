# SPDX-License-Identifier: MIT
"""`cmake --install` into a scratch prefix: the files it puts there, and the
installed programs reading the installed simulator, through every example
that the installed documentation and manual page show."""

import gzip
import os
import re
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
        # The README and its chapters, as they are.
        for source in ["README.md"] + ["doc/" + chapter for chapter in it.DOC_CHAPTERS]:
            with self.subTest(path=source):
                with open(installed(it.DOC_DIR + "/" + source), "rb") as f:
                    copy = f.read()
                with open(os.path.join(it.args.source_dir, source), "rb") as f:
                    self.assertEqual(copy, f.read(), source)
        # Compressed, under the names Debian gives them.
        compressed = {it.DOC_DIR + "/changelog.gz": "CHANGELOG.md"}
        for page in it.MANUAL_PAGES:
            compressed[it.MAN_DIR + "/" + page] = os.path.join("doc", page[:-len(".gz")])
        for path, source in compressed.items():
            with self.subTest(path=path):
                with gzip.open(installed(path)) as f:
                    copy = f.read()
                with open(os.path.join(it.args.source_dir, source), "rb") as f:
                    self.assertEqual(copy, f.read(), source)
                self.assertEqual(it.gzip_header_faults(installed(path)), [])

    def test_every_chapter_of_the_source_is_installed(self):
        chapters = sorted(name for name in os.listdir(os.path.join(it.args.source_dir, "doc"))
                          if name.endswith(".md"))
        self.assertEqual(chapters, sorted(it.DOC_CHAPTERS))

    def test_links_between_the_installed_texts_hold(self):
        # The README and its chapters link to each other by relative paths;
        # installed, each such link still names a file of the installation.
        texts = ["README.md"] + ["doc/" + chapter for chapter in it.DOC_CHAPTERS]
        for text in texts:
            path = installed(it.DOC_DIR + "/" + text)
            with open(path, encoding="utf-8") as f:
                targets = it.markdown_link_targets(f.read())
            for target in targets:
                if not target.endswith(".md"):
                    continue
                with self.subTest(text=text, link=target):
                    self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(path), target)))

    def test_every_program_has_a_manual_page(self):
        for program in os.listdir(installed("bin")):
            with self.subTest(program=program):
                page = installed("%s/%s.1.gz" % (it.MAN_DIR, program))
                self.assertTrue(os.path.isfile(page), "no manual page %s(1)" % program)

    def test_the_drivers_pages_are_links_to_the_shared_page(self):
        for name, target in it.MANUAL_LINKS.items():
            path = installed(it.MAN_DIR + "/" + name)
            # Relative, so that the link holds wherever the prefix is.
            self.assertEqual(os.readlink(path), target, name)

    def test_copyright_file(self):
        with open(installed(it.DOC_DIR + "/copyright"), encoding="utf-8") as f:
            paragraphs = it.deb822_paragraphs(f.read())
        header, files, licenses = paragraphs[0], paragraphs[1:2], paragraphs[2:]
        self.assertEqual(
            header.get("Format"),
            "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header.get("Upstream-Name"), "kestrova_lph330t")
        holders, notice = it.license_notice()
        self.assertEqual([(f.get("Files"), f.get("Copyright"), f.get("License")) for f in files],
                         [("*", holders, "Expat")])
        # The license's own paragraph: its name, then the text of LICENSE,
        # with "." for the empty lines.
        texts = {p["License"].split("\n")[0]: p["License"].split("\n")[1:]
                 for p in licenses if "License" in p}
        self.assertEqual(list(texts), ["Expat"])
        self.assertEqual(texts["Expat"], [line or "." for line in notice])


class InstalledPrograms(unittest.TestCase):
    maxDiff = None

    def test_every_program_reads_the_meter_on_its_port(self):
        for digit in it.PORT_DIGITS:
            self.assertEqual(run_installed(digit, ["ea", "0"]), (b"701\r\n", 0, b""), digit)
            self.assertEqual(run_installed(digit, ["ea", "1"]), (b"-123\r\n", 0, b""), digit)
            self.assertEqual(run_installed(digit, ["titre"]),
                             (b"LPH330T en Com%d:\r\n" % digit, 0, b""), digit)

    def test_probe_finds_the_meter(self):
        env = it.driver_env({})
        out, rc, err = it.run([installed("bin/" + it.PROBE), "--json", meter.device], env)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(b'"status": "meter", "reason": null, "ph": %s, "mv": %s'
                      % (it.METER_PH.encode(), it.METER_MV.encode()), out)

    def test_command_table(self):
        with open(installed(it.DOC_DIR + "/" + it.COMMANDS_CHAPTER), encoding="utf-8") as f:
            rows = it.command_table_rows(f.read())
        self.assertEqual(len(rows), 37, "rows of the command table of " + it.COMMANDS_CHAPTER)
        self.assertEqual(len({word for word, _, _ in rows}), 37, "distinct words")
        for word, request, expected in rows:
            self.assertEqual(request[0], word, "the example of %s uses another word" % word)
            self.assertEqual(run_installed(1, request), (expected, 0, b""), " ".join(request))

    def test_manual_command_table(self):
        with gzip.open(installed(it.MAN_DIR + "/" + it.MANUAL), "rt", encoding="ascii") as f:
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

    def test_python_examples(self):
        with open(installed(it.DOC_DIR + "/" + it.PYTHON_CHAPTER), encoding="utf-8") as f:
            examples = it.python_examples(f.read())
        # The package's and the bare subprocess one.
        self.assertEqual(len(examples), 2)
        env = it.driver_env({1: meter.device}, path_prefix=installed("bin"))
        # The installed package, which Python finds by itself under /usr only.
        env["PYTHONPATH"] = installed(it.PYTHON_DIR)
        for program, output in examples:
            with self.subTest(example=program.split("\n")[0]):
                with tempfile.NamedTemporaryFile("w", suffix=".py") as script:
                    script.write(program)
                    script.flush()
                    out, rc, err = it.run(["python3", script.name], env)
                self.assertEqual((out.decode(), rc, err), (output, 0, b""))

    def test_installed_logger(self):
        # Run from its prefix, the logger finds the package of that prefix.
        env = it.driver_env({1: meter.device}, path_prefix=installed("bin"))
        out, rc, err = it.run([installed("bin/" + it.LOGGER), "--duration", "0.3"], env)
        self.assertEqual((rc, err.split(b": ")[0]), (0, it.LOGGER.encode()))
        lines = out.decode().split("\n")
        self.assertEqual(lines[0], "time,elapsed_s,pH,mV,volume,struck")
        self.assertTrue(lines[1].endswith(",7.01,-123.0,,"), lines)

    def test_installed_manual_pages_render(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        expected = {it.MANUAL: b"KESTROVA_COM1=/dev/ttyUSB0 kestrova_lph330t_1 ea 0",
                    it.SIMULATOR + ".1.gz": b"kestrova-meter-simulator --link /tmp/meter",
                    it.PROBE + ".1.gz": b"$ kestrova-meter-probe --json /dev/ttyUSB0"}
        for link, target in it.MANUAL_LINKS.items():
            expected[link] = expected[target]
        # Through every name, links included, as `man NAME` would find it.
        for name, text in expected.items():
            with self.subTest(page=name):
                page = installed(it.MAN_DIR + "/" + name)
                out, rc, err = it.run(["man", "--warnings=w", "-l", page], env)
                self.assertEqual((rc, err), (0, b""))
                self.assertIn(text, out)

    def test_pages_document_every_option(self):
        # The options that --help lists, one of them named here, and the page
        # of the program.
        for program, one in [(it.SIMULATOR, "--ph"), (it.PROBE, "--json")]:
            with self.subTest(program=program):
                out, rc, err = it.run([installed("bin/" + program), "--help"], os.environ)
                self.assertEqual((rc, err), (0, b""))
                offered = set(re.findall(r"^  (--[a-z-]+)", out.decode(), re.M))
                self.assertIn(one, offered)
                with gzip.open(installed(it.MAN_DIR + "/" + program + ".1.gz"), "rt",
                               encoding="ascii") as f:
                    page = f.read()
                # The OPTIONS section: one tagged paragraph per option.
                options = page.split("\n.SH OPTIONS\n")[1].split("\n.SH ")[0]
                documented = re.findall(r"^\.TP\n\.BI? (\\-\\-[a-z\\-]+)", options, re.M)
                documented = [it.roff_text(option) for option in documented]
                self.assertEqual(len(documented), len(set(documented)), "an option twice")
                self.assertEqual(set(documented), offered)


if __name__ == "__main__":
    it.main()
