"""How the package picks its DLL on Windows: the one of the interpreter's
width, 32-bit or x64, among DLLs of the same file name. Runs anywhere: the
Windows platform and the pointer size are put in place for each case, and the
DLLs are PE headers of each machine, or the real cross-built DLLs when the
Windows build has run.
"""

import ctypes
import glob
import os
import struct
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(PYTHON_DIR)
sys.path.insert(0, PYTHON_DIR)
import acqdrv  # noqa: E402

I386, AMD64 = 0x014C, 0x8664


def write_pe(path, machine):
    """A file that starts as a PE image of the given machine does."""
    header = bytearray(0x80)
    header[0:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x40)
    header[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<H", header, 0x44, machine)
    with open(path, "wb") as f:
        f.write(bytes(header))


def as_windows_python(bits):
    """Patches the package's view: Windows, pointers of bits/8 bytes."""
    real_sizeof = ctypes.sizeof

    def sizeof(t):
        return bits // 8 if t is ctypes.c_void_p else real_sizeof(t)

    return [mock.patch.object(acqdrv.sys, "platform", "win32"), mock.patch.object(acqdrv.ctypes, "sizeof", sizeof)]


class WindowsWidthTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dirs = {}
        for name, machine in (("win32", I386), ("win64", AMD64)):
            d = os.path.join(self.tmp.name, name)
            os.mkdir(d)
            write_pe(os.path.join(d, "ACQDRV1.DLL"), machine)
            self.dirs[name] = d

    def in_windows(self, bits):
        for p in as_windows_python(bits):
            p.start()
            self.addCleanup(p.stop)

    def test_each_width_takes_its_own_dll_from_the_search_path(self):
        for bits, want in ((32, "win32"), (64, "win64")):
            with self.subTest(bits=bits):
                patches = as_windows_python(bits)
                for p in patches:
                    p.start()
                try:
                    # both orders: the other width's DLL is skipped, not taken first
                    for order in (("win32", "win64"), ("win64", "win32")):
                        search = os.pathsep.join(self.dirs[d] for d in order)
                        with mock.patch.dict(os.environ, {"ACQDRV_LIBRARY_PATH": search}):
                            found, _how = acqdrv._find_library("ACQDRV1", None)
                        self.assertEqual(found, os.path.join(self.dirs[want], "ACQDRV1.DLL"), order)
                finally:
                    for p in reversed(patches):
                        p.stop()

    def test_an_explicit_dll_of_the_other_width_is_refused_with_the_reason(self):
        self.in_windows(64)
        with self.assertRaisesRegex(acqdrv.LoadError, "not a 64-bit DLL"):
            acqdrv._find_library("ACQDRV1", os.path.join(self.dirs["win32"], "ACQDRV1.DLL"))

    def test_not_a_pe_image_does_not_fit(self):
        self.in_windows(64)
        junk = os.path.join(self.tmp.name, "junk.dll")
        with open(junk, "wb") as f:
            f.write(b"MZ")
        self.assertFalse(acqdrv._fits_this_python(junk))

    def test_the_cross_built_dlls_fit_their_width_only(self):
        # the deliverables and the port rules beside them
        built = {name: glob.glob(os.path.join(REPO, "out", name, "build", "build", "ACQDRV*.DLL")) +
                 glob.glob(os.path.join(REPO, "out", name, "build", "build", "acqdrv_ports.dll"))
                 for name in ("win32", "win64")}
        if not built["win32"] and not built["win64"]:
            self.skipTest("the Windows DLLs are not built (.ci/windows.sh)")
        for name, dlls in built.items():
            for dll in dlls:
                for bits in (32, 64):
                    with self.subTest(dll=dll, bits=bits):
                        patches = as_windows_python(bits)
                        for p in patches:
                            p.start()
                        try:
                            self.assertEqual(acqdrv._fits_this_python(dll), (bits == 64) == (name == "win64"))
                        finally:
                            for p in reversed(patches):
                                p.stop()


if __name__ == "__main__":
    unittest.main()
