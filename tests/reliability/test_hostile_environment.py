# SPDX-License-Identifier: MIT
"""A hostile host: standard output closed, a pipe whose reader has gone, a
full device. The result line is lost, but the run neither crashes nor hangs:
exit code 0 for a run that ends normally and 1 after a failure report, and the
line never goes anywhere else (into the serial port, for instance, which may
take the place of a closed standard output).
"""

import os
import subprocess

import faults
import harness


def closed(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


class Output:
    """One way of handing the driver a standard output that cannot be written."""

    def __init__(self, name):
        self.name = name
        self.stdout = None
        self.preexec = None
        self.keep = []

    def __enter__(self):
        if self.name == "closed":
            self.preexec = closed(1)
        elif self.name == "all standard descriptors closed":
            self.preexec = closed(0, 1, 2)
        elif self.name == "pipe without reader":
            read_end, write_end = os.pipe()
            os.close(read_end)
            self.stdout = write_end
            self.keep.append(write_end)
        elif self.name == "full device":
            self.stdout = os.open("/dev/full", os.O_WRONLY)
            self.keep.append(self.stdout)
        return self

    def __exit__(self, *exc):
        for fd in self.keep:
            os.close(fd)


OUTPUTS = ["closed", "all standard descriptors closed", "pipe without reader", "full device"]

# arguments, whether the meter is asked, exit code
RUNS = [
    (["ea", "0"], True, 0),
    (["ead", "1"], True, 0),
    (["titre"], False, 0),
    (["no-such-word"], False, 0),
    (["ea", "x"], False, 1),
    # A failure report of the full 1024 bytes.
    (["ea", "x" * 2000], False, 1),
    (["ea", "9223372036854775807"], False, 1),
]


class UnwritableOutputTest(faults.FaultTestCase):

    def test_unwritable_standard_output(self):
        for output in OUTPUTS:
            for args, asks_meter, rc in RUNS:
                shown = " ".join(a if len(a) < 24 else a[:8] + "...(%d bytes)" % len(a) for a in args)
                with self.subTest(output=output, args=shown):
                    with self.meter() as m, Output(output) as o:
                        # With descriptors closed, a trace file would take the
                        # number of one of them: those runs go untraced, and
                        # are timed by the wall clock.
                        r = faults.run(args, m.device, stdout=o.stdout if o.stdout else None,
                                       preexec_fn=o.preexec, trace=o.preexec is None)
                        # Not killed by a signal, not hung, nothing on standard
                        # error (where a sanitizer would report).
                        self.assertEqual((r.rc, r.err), (rc, b""))
                        self.assertEnded(r)
                        # The meter saw the query and nothing else: the result
                        # line did not go into the port.
                        self.assertEqual(m.sent(), faults.QUERY if asks_meter else b"")

    def test_output_that_works_again(self):
        # The same runs with a working output print their lines: the cases
        # above are failures of the output, not of the runs.
        with self.meter() as m:
            for args, out in [(["ea", "0"], b"701\r\n"), (["ead", "1"], b"123\r\n")]:
                self.assertRun(faults.run(args, m.device), out)
            r = faults.run(["ea", "x"], m.device)
            self.assertEqual(r.rc, 1)
            self.assertTrue(r.out.endswith(
                b"\n'x' n'est pas une valeur en virgule flottante correcte.\r\n"), r.out)
            self.assertEnded(r)


if __name__ == "__main__":
    harness.main()
