"""The package on Windows: COM port names by the DLLs' own rule, asked of the
port rules' library (acqdrv_ports.dll there, libacqdrv_ports.so here, the
same code), and the port rules' DLL of the interpreter's width found beside
the deliverables. The Windows platform and the pointer size are put in place
for each case; the look at a COM port itself runs under Wine, through the
DLL (tests/win32/ports_host.cpp), as no Windows Python runs here."""

import ctypes
import os
import re
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import acqdrv  # noqa: E402
from test_windows_dll import AMD64, I386, write_pe  # noqa: E402  (a file that starts as a PE image)

TABLE = os.path.join(HERE, os.pardir, os.pardir, "tests", "data", "com_names.tsv")


def table_rows():
    with open(TABLE, encoding="ascii") as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith("#")]
    decode = lambda text: re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), text)
    return [tuple(decode(field) for field in line.split("\t")) for line in lines if line]


def as_windows_python(test, bits):
    """The package's view, for the rest of the test: Windows, pointers of
    bits/8 bytes, no port rules loaded yet."""
    real_sizeof = ctypes.sizeof
    patches = [mock.patch.object(acqdrv.sys, "platform", "win32"),
               mock.patch.object(acqdrv.ctypes, "sizeof",
                                 lambda t: bits // 8 if t is ctypes.c_void_p else real_sizeof(t)),
               mock.patch.object(acqdrv.ports, "_rules", None),
               mock.patch.object(acqdrv.ports, "_rules_why", None)]
    for p in patches:
        p.start()
        test.addCleanup(p.stop)


class Recorded:
    """A library's functions as ctypes gives them: each takes restype and argtypes."""

    def __init__(self, calls):
        self.calls = calls

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name, args))
            return 0
        setattr(self, name, call)
        return call


class ComNames(unittest.TestCase):
    def test_the_names_the_library_takes(self):
        self.assertIsNotNone(acqdrv.ports.rules(), acqdrv.ports.rules_missing())
        rows = table_rows()
        self.assertGreaterEqual(len(rows), 20)
        for name, path, why in rows:
            with self.subTest(why=why, name=name):
                self.assertEqual(acqdrv.com_device_path(name), None if path == "-" else path)

    def test_without_the_port_rules_no_name_is_guessed(self):
        with mock.patch.object(acqdrv.ports, "_rules", None), \
                mock.patch.object(acqdrv.ports, "_candidates", return_value=["/nonexistent/acqdrv_ports.dll"]):
            with self.assertRaisesRegex(acqdrv.LoadError, "no .* found beside the libraries"):
                acqdrv.com_device_path("COM5")


class WindowsPortRules(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dirs = {}
        for name, machine in (("win32", I386), ("win64", AMD64)):
            d = os.path.join(self.tmp.name, name)
            os.mkdir(d)
            for file_name in ("ACQDRV1.DLL", "acqdrv_ports.dll"):
                write_pe(os.path.join(d, file_name), machine)
            self.dirs[name] = d
        self.loaded = []
        self.calls = []

    def fake_loader(self, path):
        """ctypes.CDLL for the PE headers above: a file of the test loads, anything else does not."""
        if not path.startswith(self.tmp.name):
            raise OSError("cannot load %s" % path)
        self.loaded.append(path)
        return Recorded(self.calls)

    def rules_beside(self, beside):
        with mock.patch.object(acqdrv.ports.ctypes, "CDLL", self.fake_loader), \
                mock.patch.object(acqdrv.finding, "_find_library", side_effect=acqdrv.LoadError("none")), \
                mock.patch.object(acqdrv.finding, "_search", return_value=("acqdrv_ports.dll", "the loader")):
            return acqdrv.ports.rules(beside)

    def test_each_width_takes_the_dll_of_its_own_width(self):
        for bits, own, other in ((64, "win64", "win32"), (32, "win32", "win64")):
            with self.subTest(bits=bits):
                self.loaded.clear()
                as_windows_python(self, bits)
                self.assertIsNotNone(self.rules_beside(os.path.join(self.dirs[own], "ACQDRV1.DLL")))
                self.assertEqual(self.loaded, [os.path.join(self.dirs[own], "acqdrv_ports.dll")])
                # beside a deliverable of the other width, that folder's DLL is passed over, with the reason
                acqdrv.ports._rules = None
                self.loaded.clear()
                self.assertIsNone(self.rules_beside(os.path.join(self.dirs[other], "ACQDRV1.DLL")))
                self.assertEqual(self.loaded, [])
                self.assertIn("not a %d-bit DLL" % bits, acqdrv.ports.rules_missing())

    def test_check_port_asks_the_dll_for_every_name(self):
        """No look of the package's own: a COM name and a URL both go to acqdrv_ports_check."""
        as_windows_python(self, 64)
        self.assertIsNotNone(self.rules_beside(os.path.join(self.dirs["win64"], "ACQDRV1.DLL")))
        for name in ("COM7", "\\\\.\\COM12", "LPT1", "socket://127.0.0.1:9"):
            with self.subTest(name=name):
                self.calls.clear()
                self.assertEqual(acqdrv.check_port(name).state, "ready")  # the recorder's state 0
                self.assertEqual([(call, args[0]) for call, args in self.calls],
                                 [("acqdrv_ports_check", os.fsencode(name))])

    def test_without_the_dll_a_com_port_is_unchecked_and_says_why(self):
        as_windows_python(self, 64)
        with mock.patch.object(acqdrv.ports, "_candidates", return_value=[os.path.join(self.tmp.name, "acqdrv_ports.dll")]):
            status = acqdrv.check_port("COM5")
        self.assertEqual(status.state, acqdrv.ports.UNCHECKED)
        self.assertIn("no acqdrv_ports.dll found beside the libraries", status.detail)

    def test_the_kit_folder_is_searched_on_windows(self):
        """python/acqdrv of the kit finds the DLLs in the kit's bin folder."""
        kit = os.path.join(self.tmp.name, "kit")
        os.makedirs(os.path.join(kit, "python", "acqdrv"))
        os.makedirs(os.path.join(kit, "bin"))
        write_pe(os.path.join(kit, "bin", "acqdrv_ports.dll"), AMD64)
        as_windows_python(self, 64)
        with mock.patch.object(acqdrv.finding, "_package_dir", return_value=os.path.join(kit, "python", "acqdrv")):
            found, how = acqdrv.finding._search("acqdrv_ports.dll", "acqdrv_ports")
        self.assertEqual(found, os.path.join(kit, "bin", "acqdrv_ports.dll"))
        self.assertIn("in the kit", how)


if __name__ == "__main__":
    unittest.main()
