# SPDX-License-Identifier: MIT
"""The Windows programs as built: console programs of the right machine type
whose only imports are Windows system libraries and the real Windows calls
of the serial link, the command line, the regional settings and the failure
path; in the 32-bit build, the standard-call entry points with the argument
byte counts of their parameters."""

import os
import re
import subprocess
import unittest

import winetest

# Libraries that every Windows installation has; a program that imports any
# other (the compiler's libstdc++, libgcc or winpthread DLLs above all) does
# not start on a machine without them.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll"}

# Calls that must come from the system itself, not from a stand-in.
KERNEL32_CALLS = [
    # serial link
    "CreateFileA", "SetupComm", "GetCommState", "BuildCommDCBA", "SetCommState",
    "SetCommTimeouts", "WriteFile", "ReadFile", "ClearCommError", "CloseHandle", "GetTickCount",
    # command line, decimal mark, failure report
    "GetCommandLineA", "GetThreadLocale", "GetLocaleInfoA", "GetModuleFileNameA",
    "IsDebuggerPresent", "UnhandledExceptionFilter",
]

# The port finder's own: the ports of the machine, and its tries, each a
# process of its own, with storage shared with them, ended at their deadline.
PROBE_CALLS = [
    ("advapi32.dll", "RegOpenKeyExA"), ("advapi32.dll", "RegEnumValueA"),
    ("kernel32.dll", "QueryDosDeviceA"), ("kernel32.dll", "CreateProcessA"),
    ("kernel32.dll", "TerminateProcess"), ("kernel32.dll", "CreateFileMappingA"),
    ("kernel32.dll", "WaitForMultipleObjects"), ("kernel32.dll", "CreateFileA"),
]

MACHINE = {"win32": ("pei-i386", 0x014C), "win64": ("pei-x86-64", 0x8664)}

# Entry point -> bytes of arguments it removes from the stack (4 per channel,
# integer or single, 8 per real).
STDCALL_ARGUMENT_BYTES = {
    "stdea": 4, "stdnea": 4, "stdead": 4, "stdeas": 4, "stdnead": 4,
    "stdsa": 8, "stdnsa": 4, "stdrsa": 4, "stdsad": 12, "stdsas": 8,
    "stdnsad": 4, "stdrsad": 4, "stdrsas": 4, "stdeb": 4, "stdneb": 4,
    "stdsb": 8, "stdnsb": 4, "stdrsb": 4, "stdtitre": 0, "stddetail": 0,
}


def tool_output(tool, *args):
    done = subprocess.run([winetest.setting(tool)] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


def parse_imports(objdump_text):
    """{dll name: [imported names]} from the import tables of `objdump -p`."""
    imports = {}
    current = None
    for line in objdump_text.splitlines():
        m = re.match(r"\s*DLL Name:\s*(\S+)\s*$", line)
        if m:
            current = imports.setdefault(m.group(1), [])
            continue
        if current is not None:
            # "\t<vma>\t<hint>  <name>" rows; a blank line ends the table of one DLL.
            m = re.match(r"\s+[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$", line)
            if m:
                current.append(m.group(1))
            elif not line.strip():
                current = None
    return imports


def pe_machine(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = int.from_bytes(data[0x3C:0x40], "little")
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    return int.from_bytes(data[pe + 4:pe + 6], "little")


class ImportTableTest(unittest.TestCase):
    maxDiff = None

    def test_deliverables_exist_for_every_port(self):
        for digit in winetest.PORT_DIGITS:
            self.assertTrue(os.path.isfile(winetest.program(digit)), winetest.program(digit))

    def test_console_programs_of_this_machine(self):
        file_format, machine = MACHINE[winetest.arch()]
        for path in winetest.release_programs():
            with self.subTest(program=os.path.basename(path)):
                rc, out, err = tool_output("KESTROVA_OBJDUMP", "-p", path)
                self.assertEqual(rc, 0, err)
                self.assertRegex(out.splitlines()[1], r"file format %s$" % file_format)
                subsystem = re.search(r"^Subsystem\s+(.*)$", out, re.M)
                self.assertEqual(subsystem and subsystem.group(1), "00000003\t(Windows CUI)")
                self.assertEqual(pe_machine(path), machine)

    def test_only_windows_system_libraries_are_imported(self):
        for path in winetest.release_programs():
            with self.subTest(program=os.path.basename(path)):
                rc, out, err = tool_output("KESTROVA_OBJDUMP", "-p", path)
                self.assertEqual(rc, 0, err)
                dlls = sorted(parse_imports(out))
                self.assertIn("kernel32.dll", [d.lower() for d in dlls], "no import table found")
                foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
                self.assertEqual(foreign, [], "imports beyond the system libraries: %s" % dlls)

    def test_the_real_windows_calls_are_imported_from_kernel32(self):
        for digit in winetest.PORT_DIGITS:
            with self.subTest(program=winetest.program_name(digit)):
                rc, out, err = tool_output("KESTROVA_OBJDUMP", "-p", winetest.program(digit))
                self.assertEqual(rc, 0, err)
                kernel32 = {name for dll, names in parse_imports(out).items()
                            if dll.lower() == "kernel32.dll" for name in names}
                missing = [call for call in KERNEL32_CALLS if call not in kernel32]
                self.assertEqual(missing, [], "not imported from KERNEL32.dll")

    def test_the_port_finder_lists_and_tries_ports_with_the_real_calls(self):
        rc, out, err = tool_output("KESTROVA_OBJDUMP", "-p", winetest.probe_program())
        self.assertEqual(rc, 0, err)
        imported = {(dll.lower(), name) for dll, names in parse_imports(out).items()
                    for name in names}
        for call in PROBE_CALLS:
            self.assertIn(call, imported)

    def test_parser_sees_a_foreign_library(self):
        # The check above is only as good as the parsing of objdump's table.
        sample = ("\tDLL Name: KERNEL32.dll\n\tvma:  Hint/Ord Member-Name Bound-To\n"
                  "\t37650\t  204  CreateFileA\n\n"
                  "\tDLL Name: libstdc++-6.dll\n\tvma:  Hint/Ord Member-Name Bound-To\n"
                  "\t37700\t    7  _ZNSt8ios_base4InitC1Ev\n\n")
        self.assertEqual(parse_imports(sample), {"KERNEL32.dll": ["CreateFileA"],
                                                 "libstdc++-6.dll": ["_ZNSt8ios_base4InitC1Ev"]})


def objects_named(name):
    """The files `name` in the build tree. Links are not followed: the wine
    prefix in the tree has drive z: leading to /, so through links the tree
    holds every other build on the machine, and itself again."""
    return [os.path.join(directory, name)
            for directory, _, files in os.walk(winetest.setting("KESTROVA_BUILD_DIR"))
            if name in files]


def defined_code_symbols(paths):
    """(exit code, standard error, defined code symbols) of nm over `paths`."""
    rc_all, errors, names = 0, "", set()
    for path in paths:
        rc, out, err = tool_output("KESTROVA_NM", path)
        rc_all |= rc
        errors += err
        for line in out.splitlines():
            m = re.match(r"^[0-9a-fA-F]*\s+[Tt]\s+(\S+)$", line)
            if m:
                names.add(m.group(1))
    return rc_all, errors, names


def stdcall_entries(symbols):
    """{entry point: {argument bytes of its decorations}} for the names of
    STDCALL_ARGUMENT_BYTES, as plain C symbols (_stdea@4) or C++ ones
    (...5stdeaEi@4)."""
    found = {}
    for symbol in symbols:
        m = re.match(r"^_(std[a-z]+)@(\d+)$", symbol)
        if m:
            name, count = m.group(1), int(m.group(2))
        else:
            m = re.search(r"(\d+)(std[a-z]+)E[A-Za-z0-9_]*@(\d+)$", symbol)
            if not m or int(m.group(1)) != len(m.group(2)):
                continue
            name, count = m.group(2), int(m.group(3))
        if name in STDCALL_ARGUMENT_BYTES:
            found.setdefault(name, set()).add(count)
    return found


@unittest.skipUnless(os.environ.get("KESTROVA_WIN_ARCH") == "win32",
                     "x86-64 Windows has a single calling convention: nothing to check there")
class StdcallTest(unittest.TestCase):
    maxDiff = None

    def symbols_of(self, digit):
        _, _, symbols = defined_code_symbols([winetest.program(digit)])
        if symbols:
            return symbols
        # A stripped program: the objects it was linked from carry the names.
        objects = objects_named("std_entries.cpp.obj")
        self.assertTrue(objects, "the program has no symbols and no std_entries object was found")
        rc, err, symbols = defined_code_symbols(objects)
        self.assertEqual(rc, 0, "nm %s: %s" % (" ".join(objects), err))
        return symbols

    def test_entry_points_pop_their_argument_bytes(self):
        for digit in winetest.PORT_DIGITS:
            with self.subTest(program=winetest.program_name(digit)):
                symbols = self.symbols_of(digit)
                found = stdcall_entries(symbols)
                expected = {name: {count} for name, count in STDCALL_ARGUMENT_BYTES.items()}
                self.assertEqual(found, expected)
                # No second, caller-cleans definition beside the decorated one.
                undecorated = [s.rsplit("@", 1)[0] for s in symbols
                               if "@" in s and s.rsplit("@", 1)[0] in symbols]
                self.assertEqual(undecorated, [])

    def test_decorations_are_read_as_written(self):
        sample = {"__ZN8kestrova6driver6stdsadEid@12", "__ZN8kestrova6driver5stdeaEi@4",
                  "_stdtitre@0", "__ZN8kestrova12_GLOBAL__N_111ChannelOnlyIXadL_ZNS_6driver5stdeaEiEEEEvv",
                  "_stdead"}
        self.assertEqual(stdcall_entries(sample), {"stdsad": {12}, "stdea": {4}, "stdtitre": {0}})


if __name__ == "__main__":
    winetest.main()
