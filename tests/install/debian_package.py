# SPDX-License-Identifier: MIT
"""The Debian package that cpack makes of the build: its control fields, its
files, its changelogs, lintian's verdict on it, and, as root, its installation
into a scratch root with dpkg, where the installed programs run."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import installtest as it

PACKAGE = "kestrova-lph330t"

work = None
deb = None


def setUpModule():
    global work, deb
    work = tempfile.mkdtemp(prefix="kestrova-deb-")
    done = subprocess.run(
        [it.args.cpack, "-G", "DEB", "-B", work,
         "--config", os.path.join(it.args.build_dir, "CPackConfig.cmake")],
        cwd=it.args.build_dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, timeout=240)
    found = glob.glob(os.path.join(work, "*.deb"))
    if done.returncode != 0 or len(found) != 1:
        output = done.stdout.decode(errors="replace")
        shutil.rmtree(work, ignore_errors=True)
        raise RuntimeError("cpack -G DEB made %r (exit code %d):\n%s"
                           % ([os.path.basename(p) for p in found], done.returncode, output))
    deb = found[0]


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def dpkg(*arguments):
    out, rc, err = it.run(list(arguments), dict(os.environ, LC_ALL="C"), timeout=120)
    if rc != 0:
        raise AssertionError("%s exits with %d: %s" % (" ".join(arguments), rc,
                                                       err.decode(errors="replace")))
    return out.decode()


class DebianPackage(unittest.TestCase):
    maxDiff = None

    def test_control_fields(self):
        fields = dpkg("dpkg-deb", "-f", deb, "Package", "Version", "Section", "Maintainer",
                      "Description", "Recommends")
        self.assertIn("Package: %s\n" % PACKAGE, fields)
        self.assertIn("Version: %s-1\n" % it.args.version, fields)
        self.assertIn("Section: science\n", fields)
        self.assertIn("Maintainer: ", fields)
        self.assertIn("Description: command-line driver for the LPH330T pH/mV meter", fields)
        # The live page's chart is Debian's copy, which the logger serves.
        self.assertIn("Recommends: libjs-chart.js\n", fields)
        arch = dpkg("dpkg", "--print-architecture").strip()
        self.assertEqual(os.path.basename(deb),
                         "%s_%s-1_%s.deb" % (PACKAGE, it.args.version, arch))

    def test_contents(self):
        files, links = {}, {}
        for line in dpkg("dpkg-deb", "-c", deb).splitlines():
            mode, rest = line.split()[0], line.split(None, 5)[5]
            path, _, target = rest.partition(" -> ")
            path = path[len("./usr/"):] if path.startswith("./usr/") else path[len("."):]
            if mode.startswith("l"):
                links[path] = target
            elif not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(sorted(list(files) + list(links)),
                         sorted(it.INSTALLED_FILES + it.PACKAGE_ONLY_FILES + list(it.CONFFILES)))
        for path in it.CONFFILES:
            self.assertEqual(files[path], "-rw-r--r--", path)
        for path in it.EXECUTABLES:
            self.assertEqual(files[path], "-rwxr-xr-x", path)
        self.assertEqual(links, {it.MAN_DIR + "/" + name: target
                                 for name, target in it.MANUAL_LINKS.items()})

    def test_conffiles(self):
        # dpkg keeps the administrator's changes to the files it lists as
        # conffiles; each is the commented example of the source.
        with tempfile.TemporaryDirectory() as control:
            dpkg("dpkg-deb", "-e", deb, control)
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(f.read().split("\n"), list(it.CONFFILES) + [""])
        unpacked = os.path.join(work, "unpacked")
        if not os.path.isdir(unpacked):
            dpkg("dpkg-deb", "-x", deb, unpacked)
        for path, source in it.CONFFILES.items():
            with open(os.path.join(unpacked, path.lstrip("/")), "rb") as f:
                packed = f.read()
            with open(os.path.join(it.args.source_dir, source), "rb") as f:
                self.assertEqual(packed, f.read(), path)
            # An example: every line is a comment or empty, so that it maps no port.
            self.assertEqual([line for line in packed.decode().split("\n")
                              if line and not line.startswith("#")], [], path)

    def test_changelogs(self):
        unpacked = os.path.join(work, "unpacked")
        if not os.path.isdir(unpacked):
            dpkg("dpkg-deb", "-x", deb, unpacked)
        doc = os.path.join(unpacked, "usr", it.DOC_DIR)
        # The upstream changelog, under the name Debian gives it.
        with gzip.open(os.path.join(doc, "changelog.gz")) as f:
            upstream = f.read()
        with open(os.path.join(it.args.source_dir, "CHANGELOG.md"), "rb") as f:
            self.assertEqual(upstream, f.read())
        # The Debian changelog opens with this package's version, by its maintainer.
        debian = os.path.join(doc, "changelog.Debian.gz")
        for path in (debian, os.path.join(doc, "changelog.gz")):
            self.assertEqual(it.gzip_header_faults(path), [], os.path.basename(path))
        plain = os.path.join(work, "changelog.Debian")
        with gzip.open(debian) as f, open(plain, "wb") as out:
            out.write(f.read())
        entry = dpkg("dpkg-parsechangelog", "-l", plain)
        control = dpkg("dpkg-deb", "-f", deb, "Package", "Version", "Maintainer")
        for field in ("Version", "Maintainer"):
            m = re.search(r"^%s: (.*)$" % field, control, re.M)
            self.assertIn("%s: %s\n" % (field, m.group(1)), entry, field)
        self.assertIn("Source: %s\n" % PACKAGE, entry)

    def test_lintian_reports_nothing_without_a_reason(self):
        if shutil.which("lintian") is None:
            self.fail("lintian is not installed (scripts/install-deps.sh installs it)")
        # Every tag down to the informational ones, and the overridden ones with
        # the comments that justify them. lintian's own verdict would count the
        # overridden errors that it shows, so the verdict is ours: exit code 0
        # only says that lintian ran.
        out, rc, err = it.run(["lintian", "--display-info", "--show-overrides",
                               "--tag-display-limit", "0", "--fail-on", "none", deb],
                              dict(os.environ, LC_ALL="C.UTF-8"), timeout=240)
        report = out.decode(errors="replace")
        listing = "lintian says:\n%s%s" % (report, err.decode(errors="replace"))
        self.assertEqual(rc, 0, listing)
        lines = report.splitlines()
        tags = [re.match(r"^([A-Z]): \S+(?: \S+)?: (\S+)", line) for line in lines]
        self.assertEqual([line for line, tag in zip(lines, tags)
                          if not tag and not line.startswith("N: ") and line != "N:"], [],
                         "lines of no known form\n" + listing)
        self.assertEqual([line for line, tag in zip(lines, tags)
                          if tag and tag.group(1) in "EW"], [], listing)
        # An override that matches nothing any more has lost its reason.
        self.assertEqual([line for line, tag in zip(lines, tags)
                          if tag and tag.group(2) in ("unused-override", "mismatched-override")],
                         [], listing)
        # Each override says why: lintian shows the comment above it as N: lines.
        overridden = [i for i, tag in enumerate(tags) if tag and tag.group(1) == "O"]
        self.assertTrue(overridden, listing)
        for i in overridden:
            self.assertTrue(i > 0 and lines[i - 1].startswith("N: "),
                            "no reason for %s\n%s" % (lines[i], listing))

    def test_installs_with_dpkg(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg --root needs root")
        root = os.path.join(work, "root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        # The scratch root has none of the packages that the simulator depends on.
        dpkg("dpkg", "--root=" + root, "--force-depends", "--force-script-chrootless",
             "--log=" + os.path.join(work, "dpkg.log"), "-i", deb)
        listed = dpkg("dpkg", "--root=" + root, "-L", PACKAGE).split()
        for path in it.INSTALLED_FILES:
            self.assertIn("/usr/" + path, listed)
        status = dpkg("dpkg-query", "--root=" + root, "--showformat=${Conffiles}\n", "--show",
                      PACKAGE)
        self.assertEqual(sorted(line.split()[0] for line in status.strip().split("\n")),
                         sorted(it.CONFFILES))
        for path in it.CONFFILES:
            self.assertTrue(os.path.isfile(os.path.join(root, path.lstrip("/"))), path)
        out = it.run([os.path.join(root, "usr/bin/kestrova_lph330t_3"), "titre"],
                     it.driver_env({}))
        self.assertEqual(out, (b"LPH330T en Com3:\r\n", 0, b""))
        # The logger runs the installed package, which postinst has compiled.
        out, rc, err = it.run([os.path.join(root, "usr/bin", it.LOGGER), "--help"],
                              it.driver_env({}))
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.startswith(b"usage: " + it.LOGGER.encode()), out)
        package = os.path.join(root, "usr", it.PYTHON_DIR, "kestrova")
        for module in it.PYTHON_MODULES:
            if module.endswith(".py"):
                folder, name = os.path.split(module)
                compiled = os.listdir(os.path.join(package, folder, "__pycache__"))
                self.assertTrue(any(entry.startswith(name[:-3] + ".") for entry in compiled),
                                module)
        # Removed, the package leaves nothing behind, compiled files included.
        dpkg("dpkg", "--root=" + root, "--force-script-chrootless",
             "--log=" + os.path.join(work, "dpkg.log"), "-r", PACKAGE)
        self.assertFalse(os.path.lexists(package))
        self.assertFalse(os.path.lexists(os.path.join(root, "usr/bin", it.LOGGER)))


if __name__ == "__main__":
    it.main()
