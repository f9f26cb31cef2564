"""The Debian package that cpack makes of the build: its control fields and
its files, and, as root, its installation into a scratch root with dpkg, where
the installed programs run."""

import glob
import os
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
                      "Description")
        self.assertIn("Package: %s\n" % PACKAGE, fields)
        self.assertIn("Version: %s-1\n" % it.args.version, fields)
        self.assertIn("Section: science\n", fields)
        self.assertIn("Maintainer: ", fields)
        self.assertIn("Description: command-line driver for the LPH330T pH/mV meter", fields)
        arch = dpkg("dpkg", "--print-architecture").strip()
        self.assertEqual(os.path.basename(deb),
                         "%s_%s-1_%s.deb" % (PACKAGE, it.args.version, arch))

    def test_contents(self):
        files, links = {}, {}
        for line in dpkg("dpkg-deb", "-c", deb).splitlines():
            mode, rest = line.split()[0], line.split(None, 5)[5]
            path, _, target = rest.partition(" -> ")
            path = path[len("./usr/"):] if path.startswith("./usr/") else path
            if mode.startswith("l"):
                links[path] = target
            elif not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(sorted(list(files) + list(links)),
                         it.INSTALLED_FILES)
        for path in it.EXECUTABLES:
            self.assertEqual(files[path], "-rwxr-xr-x", path)
        self.assertEqual(links, {it.MAN_DIR + "/" + name: target
                                 for name, target in it.MANUAL_LINKS.items()})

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
        out = it.run([os.path.join(root, "usr/bin/kestrova_lph330t_3"), "titre"],
                     it.driver_env({}))
        self.assertEqual(out, (b"LPH330T en Com3:\r\n", 0, b""))


if __name__ == "__main__":
    it.main()
