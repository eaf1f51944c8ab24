"""check_port on Windows: COM port names by the library's rule, and the
reason for each port that is of no use. The name rule runs anywhere; the look
at a port runs against a fake kernel32 that answers as Windows does (an
invalid handle and a last error, a handle that is no serial port), and that
counts the handles left open."""

import ctypes
import os
import re
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import acqdrv  # noqa: E402

TABLE = os.path.join(HERE, os.pardir, os.pardir, "tests", "data", "com_names.tsv")
INVALID_HANDLE = ctypes.c_void_p(-1).value


def table_rows():
    with open(TABLE, encoding="ascii") as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith("#")]
    decode = lambda text: re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), text)
    return [tuple(decode(field) for field in line.split("\t")) for line in lines if line]


class FakeKernel32:
    """CreateFileW, GetCommState and CloseHandle as Windows gives them."""

    def __init__(self, error=0, serial=True):
        self.error = error  # the last error of a failed open; 0: the open succeeds
        self.serial = serial
        self.opened = []
        self.open_handles = set()
        self.last_error = 0

    def CreateFileW(self, path, access, share, security, disposition, flags, template):
        self.opened.append((path, access, share, disposition, flags))
        if self.error:
            self.last_error = self.error
            return INVALID_HANDLE
        handle = 0x100 + len(self.opened)
        self.open_handles.add(handle)
        return handle

    def GetCommState(self, handle, dcb):
        if handle not in self.open_handles:
            raise AssertionError("GetCommState on a handle that is not open")
        # the length field must be set, or Windows refuses the call
        if int.from_bytes(bytes(dcb)[:4], "little") != 28:
            self.last_error = 87
            return 0
        if not self.serial:
            self.last_error = 1  # ERROR_INVALID_FUNCTION, as a file or a pipe answers
        return 1 if self.serial else 0

    def CloseHandle(self, handle):
        if handle not in self.open_handles:
            raise AssertionError("CloseHandle of a handle that is not open")
        self.open_handles.remove(handle)
        return 1


class ComNames(unittest.TestCase):
    def test_the_names_the_library_takes(self):
        rows = table_rows()
        self.assertGreaterEqual(len(rows), 20)
        for name, path, why in rows:
            with self.subTest(why=why, name=name):
                self.assertEqual(acqdrv.com_device_path(name), None if path == "-" else path)

    def test_no_com_name_is_refused_unopened(self):
        for name, path, why in table_rows():
            if path != "-":
                continue
            with self.subTest(why=why, name=name):
                kernel32 = FakeKernel32()
                status = acqdrv._check_com_port(name, kernel32)
                self.assertEqual(status.state, "not a serial device")
                self.assertIn("is not a COM port", status.detail)
                self.assertEqual(kernel32.opened, [])


class ComPortLook(unittest.TestCase):
    def look(self, name, kernel32):
        with mock.patch.object(ctypes, "get_last_error", lambda: kernel32.last_error, create=True):
            return acqdrv._check_com_port(name, kernel32)

    def test_what_windows_says_of_each_port(self):
        cases = [
            # name, the fake's last error, a serial port behind it, state, words of the detail
            ("COM3", 0, True, "ready", ""),
            ("COM7", 2, True, "missing", "'COM7' does not exist"),
            ("COM7", 3, True, "missing", "does not exist"),
            ("COM4", 5, True, "held by another program", "one program at a time"),
            ("COM4", 32, True, "held by another program", "one program at a time"),
            ("COM9", 31, True, "no device", "Windows error 31"),
            ("COM1", 0, False, "not a serial device", "'COM1' is not a serial device"),
        ]
        for name, error, serial, state, words in cases:
            with self.subTest(name=name, error=error, serial=serial):
                kernel32 = FakeKernel32(error, serial)
                status = self.look(name, kernel32)
                self.assertEqual(status.state, state, status.detail)
                self.assertIn(words, status.detail)
                self.assertEqual(kernel32.open_handles, set(), "the port is let go before the look returns")

    def test_opened_as_the_library_opens_it(self):
        kernel32 = FakeKernel32()
        self.assertEqual(self.look("com12", kernel32).state, "ready")
        path, access, share, disposition, flags = kernel32.opened[0]
        # from COM10 on only the device form opens; no sharing, as the library takes it
        self.assertEqual(path, "\\\\.\\COM12")
        self.assertEqual((access, share, disposition), (0xC0000000, 0, 3))
        self.assertTrue(flags & 0x40000000, "overlapped: the look never waits on the line")

    def test_check_port_takes_this_way_on_windows(self):
        # the port rules are loaded here, before the platform reads as Windows
        self.assertIsNotNone(acqdrv.ports.rules(), acqdrv.ports.rules_missing())
        with mock.patch.object(acqdrv.sys, "platform", "win32"), \
                mock.patch.object(acqdrv.ports, "_check_com_port", lambda device: acqdrv.PortStatus("missing", device)):
            self.assertEqual(acqdrv.check_port("COM7"), acqdrv.PortStatus("missing", "COM7"))
            # a network name is still probed as a network port, never taken for a COM name
            self.assertEqual(acqdrv.check_port("socket://host:99999").state, "not a port URL")


if __name__ == "__main__":
    unittest.main()
