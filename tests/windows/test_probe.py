# SPDX-License-Identifier: MIT
"""The port finder kestrova_meter_probe.exe under wine, started through the
tests' launcher: a meter, a silent meter and a missing device on three COM
ports of the prefix, as a table and as JSON with the keys of the Linux
finder; a meter on a port that no program reads, COM10 and up opened as
\\\\.\\COMn, and the exit codes. Ports are always named: with no names the
finder would try the machine's own serial ports, which wine maps to COM
ports.

A port held by another program has no test here, for the reasons given in
test_hostile_meter.py: wine lets a second program open it. Nor has a try that
outlasts its time (ended by TerminateProcess): no port under wine holds a try
longer than its reply time-out."""

import json

import winetest

QUERY = b"?RD\r"
# The keys of each object of --json, as the Linux finder writes them.
JSON_KEYS = ["device", "status", "reason", "ph", "mv", "reply"]
# How wine answers the opening of a COM port whose device does not exist.
MISSING = "File not found. (error 2)"


def setUpModule():
    winetest.require_runtime()


def run_probe(*args):
    command_line = " ".join([winetest.PROBE_NAME] + list(args)).encode()
    return winetest.launch_program(winetest.probe_program(), command_line)


def table(rows, advice):
    """The table the finder prints, with CR LF: rows of (port, status, ph, mv),
    a blank line and the advice lines."""
    cells = [("DEVICE", "STATUS", "PH", "MV")] + rows
    widths = [max(len(line[c]) for line in cells) for c in range(3)]
    lines = ["  ".join(line[c].ljust(widths[c]) for c in range(3)) + "  " + line[3]
             for line in cells]
    return "".join(line + "\r\n" for line in lines + [""] + advice).encode()


def entry(device, status, reason=None, ph=None, mv=None, reply=None):
    return {"device": device, "status": status, "reason": reason, "ph": ph, "mv": mv,
            "reply": reply}


class ThreePortsTest(winetest.WineTestCase):

    def test_meter_silent_and_missing(self):
        meter = self.meter(3, "--ph", "7.01", "--mv", "-123")
        silent = self.meter(4, "--silent")
        self.no_device(5)
        r = run_probe("--timeout", "500", "COM3", "com4", "COM5:")
        self.assertResult(r, table([
            ("COM3", "meter", "7.01", "-123"),
            ("COM4", "silent", "-", "-"),
            ("COM5", "unopenable: " + MISSING, "-", "-"),
        ], ["# the program for COM3:", "kestrova_lph330t_3.exe"]), 0, "the table")
        r = run_probe("--json", "--timeout", "500", "COM3", "COM4", "COM5")
        self.assertEqual((r.rc, r.err), (0, b""), r.out)
        found = json.loads(r.out)
        self.assertEqual([list(e) for e in found], [JSON_KEYS] * 3)
        self.assertEqual(found, [
            entry("COM3", "meter", ph=7.01, mv=-123, reply="MES -123 07.01\r"),
            entry("COM4", "silent"),
            entry("COM5", "unopenable", reason=MISSING),
        ])
        # Each port was asked once per run, as the programs ask it.
        meter.check_link()
        self.assertEqual((meter.sent(), silent.sent()), (QUERY * 2, QUERY * 2))

    def test_no_meter(self):
        self.meter(4, "--silent")
        r = run_probe("--timeout", "300", "COM4")
        self.assertResult(r, table([("COM4", "silent", "-", "-")], ["# no meter answered"]), 1,
                          "no meter")


class PortsNoProgramReadsTest(winetest.WineTestCase):

    def test_a_meter_where_no_program_reads(self):
        # COM2 and COM12 (opened as \\.\COM12): the meter answers, but the
        # advice names no program.
        for digit in (2, 12):
            with self.subTest(port=digit):
                meter = self.meter(digit, "--ph", "4.5", "--mv", "88")
                r = run_probe("--timeout", "500", "COM%d" % digit)
                self.assertResult(r, table([("COM%d" % digit, "meter", "4.5", "88")], [
                    "# the meter answers on COM%d, which none of the programs reads:" % digit,
                    "# they read COM1, COM3, COM4 and COM5. Give the port one of those numbers "
                    "(Device Manager,",
                    "# the port's Properties, Port Settings, Advanced), or plug the meter into "
                    "one.",
                ]), 0, "COM%d" % digit)
                self.assertEqual(meter.sent(), QUERY)
                meter.stop()


class CommandLineTest(winetest.WineTestCase):

    def test_usage_error(self):
        r = run_probe("--bogus", "COM4")
        self.assertEqual((r.out, r.rc), (b"", 2))
        self.assertTrue(r.err.startswith(b"kestrova_meter_probe: unknown option --bogus\r\n"
                                         b"usage: kestrova_meter_probe [--json] [--timeout MS] "
                                         b"[PORT...]\r\n"), r.err)


if __name__ == "__main__":
    winetest.main()
