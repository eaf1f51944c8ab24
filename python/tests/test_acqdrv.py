"""Tests of the acqdrv Python package: the real libraries against the device
simulator on a pseudo-terminal, each configuration in a host process of its
own, and the package's own decisions (errors, loading) without a library.

ACQDRV_LIBRARY_PATH names the folder of the built libraries and
ACQDRV_ORPHYSIM the simulator; without them the newest build under out/ is used.
"""

import builtins
import fcntl
import glob
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(PYTHON_DIR)
sys.path.insert(0, PYTHON_DIR)
import acqdrv  # noqa: E402

# the real ser2net for the network ports, shared with the command-line tests
sys.path.insert(0, os.path.join(REPO, "tests", "cli"))
from acq_support import Ser2net, SingleClientServer, free_port  # noqa: E402
from other_user import copies_for_other_user, root_only_pty, run_as_other_user  # noqa: E402

# Longest wait for one answer of the simulator or of a host process; a reading
# takes at most about 1.3 s (EA with a silent device).
ANSWER_TIMEOUT = 10.0


def _newest(pattern):
    found = sorted(glob.glob(os.path.join(REPO, pattern)), key=os.path.getmtime, reverse=True)
    return found[0] if found else None


def library_dir():
    env = os.environ.get("ACQDRV_LIBRARY_PATH")
    if env:
        return env
    lib = _newest("out/*/build/libacqdrv1.so")
    return os.path.dirname(lib) if lib else None


def simulator_path():
    return os.environ.get("ACQDRV_ORPHYSIM") or _newest("out/*/tools/orphysim/orphysim")


def acq_path():
    return os.environ.get("ACQDRV_ACQ") or _newest("out/*/tools/acq/acq")


def require_build():
    if not library_dir() or not simulator_path():
        raise unittest.SkipTest("no built libraries or simulator (set ACQDRV_LIBRARY_PATH and ACQDRV_ORPHYSIM)")


class LineReader:
    """Lines from a pipe, with a time-out, so that a stuck peer fails a test
    instead of hanging it."""

    def __init__(self, stream, what):
        self.fd = stream.fileno()
        self.what = what
        self.pending = b""

    def readline(self):
        deadline = time.monotonic() + ANSWER_TIMEOUT
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError("%s gave no answer within %.0f s" % (self.what, ANSWER_TIMEOUT))
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise AssertionError("%s ended" % self.what)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()


class Simulator:
    """orphysim on its own pty, driven through its control lines."""

    def __init__(self, *options):
        self.proc = subprocess.Popen([simulator_path(), *options], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out = LineReader(self.proc.stdout, "the simulator")
        first = self.out.readline()
        assert first.startswith("PTY "), first
        self.path = first[4:]

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        answer = self.out.readline()
        if answer.startswith("ERR"):
            raise AssertionError("simulator refused %r: %s" % (line, answer))
        return answer

    def received(self):
        """Bytes the device received since the last look."""
        return bytes.fromhex(self.command("received")[len("RECEIVED "):].strip())

    def close(self):
        try:
            self.command("quit")
        except (AssertionError, OSError):
            pass
        self.proc.stdin.close()
        self.proc.wait(timeout=ANSWER_TIMEOUT)
        self.proc.stdout.close()


class Host:
    """A process that has loaded (or will load) one deliverable; Driver calls
    made on this object run there, and acqdrv's exceptions come back as such."""

    def __init__(self, env=None, unset=()):
        child_env = dict(os.environ)
        child_env.setdefault("ACQDRV_LIBRARY_PATH", library_dir())
        for name in unset:
            child_env.pop(name, None)
        child_env.update(env or {})
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "host_helper.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env)
        self.out = LineReader(self.proc.stdout, "the host process")

    def _ask(self, request):
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()
        answer = json.loads(self.out.readline())
        if "error" in answer:
            raise self._exception(answer["error"])
        return answer["ok"]

    @staticmethod
    def _exception(error):
        cls = getattr(acqdrv, error["type"], None) or getattr(builtins, error["type"], RuntimeError)
        e = cls.__new__(cls)
        Exception.__init__(e, error["message"])
        attrs = error["attrs"]
        if "arguments" in attrs:
            attrs["arguments"] = tuple(attrs["arguments"])
        e.__dict__.update(attrs)
        return e

    def load(self, **kwargs):
        return self._ask({"op": "load", "kwargs": kwargs})

    def raw(self, name, *args):
        return self._ask({"op": "raw", "name": name, "args": list(args)})

    def __getattr__(self, name):
        return lambda *args: self._ask({"op": "call", "name": name, "args": list(args)})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=ANSWER_TIMEOUT)
        self.proc.stdout.close()


class SimulatorCase(unittest.TestCase):
    """One simulator and one host process that loaded ACQDRV2 on it."""

    SIMULATOR_OPTIONS = ()
    MODULE = "ACQDRV2"

    @classmethod
    def setUpClass(cls):
        require_build()
        cls.sim = Simulator(*cls.SIMULATOR_OPTIONS)
        try:
            cls.host = Host()
            cls.loaded = cls.host.load(module=cls.MODULE, port=cls.sim.path)
        except Exception:
            cls.sim.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.sim.close()

    def setUp(self):
        self.sim.command("clear")


class ChannelsOnSimulator(SimulatorCase):
    SIMULATOR_OPTIONS = ("--value", "3=128", "--bit", "2=1")

    def test_readings_in_volts_use_each_channels_range(self):
        rows = [
            (0, 255, 5.0, "top count is the top of the 0-5 V range"),
            (4, 255, 0.1, "0-0.1 V range, factor held in extended precision"),
            (6, 128, 0.5019607843137255, "0-1 V range: the count is only divided"),
            (7, 51, 0.4, "0-2 V range"),
            (0, 128, 2.5098039215686274, "mid count, rounded once to double"),
        ]
        for channel, count, volts, why in rows:
            with self.subTest(why=why):
                self.sim.command("value %d %d" % (channel, count))
                self.assertEqual(self.host.ead(channel), volts)
                self.assertEqual(self.host.pead(channel), volts)
                self.assertEqual(self.sim.received(), b"XEA %d\rXEA %d\r" % (channel, channel))

    def test_raw_reading_and_the_reply_it_leaves(self):
        self.assertEqual(self.host.ea(3), 128)
        self.assertEqual(self.sim.received(), b"XEA 3\r")
        # NEA hands back the last reply as the library collected it
        self.assertEqual(self.host.nea(5), "128\r")

    def test_names_are_decoded_from_windows_1252(self):
        self.assertEqual(self.host.nead(3), "Voie 3 (V)")
        self.assertEqual(self.host.nsa(0), "sortie analogique")
        self.assertEqual(self.host.nsad(0), "sortie 0-->5V")
        self.assertEqual(self.host.nsb(4), "sortie binaire 4")
        # after a reading the input's name carries the last reply: only its start is fixed
        self.assertTrue(self.host.neb(2).startswith("Entrée binaire 2"))
        self.assertEqual(self.sim.received(), b"", "names never touch the port")

    def test_reply_bytes_above_127_decode(self):
        self.sim.command("value 0 128")
        self.sim.command("fault highbytes")
        try:
            self.assertEqual(self.host.ead(0), 2.5098039215686274)
            self.assertEqual(self.host.nea(0), "é1ÿ28\r")
        finally:
            self.sim.command("fault none")

    def test_rejected_arguments_raise_with_the_raw_result(self):
        nan = float("nan")
        rows = [
            ("ead", (8,), acqdrv.InvalidChannel, -777.0, True, b"XEA 8\r", "sent, then the channel is tested"),
            ("ea", (-1,), acqdrv.InvalidChannel, -777, True, b"XEA /\r", "the channel character wraps below '0'"),
            ("pead", (8,), acqdrv.InvalidChannel, -777.0, True, b"XEA 8\r", "the pointer form rejects alike"),
            ("eb", (6,), acqdrv.InvalidChannel, -777, True, b"XEBIT 6\r", "binary inputs are 0 to 5"),
            ("nead", (8,), acqdrv.InvalidChannel, "", False, b"", "a rejected name is the empty text"),
            ("nea", (-1,), acqdrv.InvalidChannel, "", False, b"", "negative channel has no name"),
            ("neb", (6,), acqdrv.InvalidChannel, "", False, b"", "binary input past the last"),
            ("nsad", (1,), acqdrv.InvalidChannel, "", False, b"", "only output 0 exists"),
            ("sa", (1, 100), acqdrv.InvalidChannel, -777, True, b"XSA 100\r", "SA sends before it tests"),
            ("sa", (0, 255), acqdrv.InvalidValue, -777, True, b"XSA 255\r", "SA accepts 1 to 254 only"),
            ("sad", (0, 5.0000001), acqdrv.InvalidValue, -777.0, False, b"", "just above 5 V, nothing sent"),
            ("sad", (0, nan), acqdrv.InvalidValue, -777.0, False, b"", "not a number"),
            ("psad", (1, 2.0), acqdrv.InvalidChannel, -777.0, False, b"", "pointer form, wrong channel"),
            ("sb", (2, 2), acqdrv.InvalidValue, -777, False, b"", "states are 0 and 1"),
            ("sb", (6, 1), acqdrv.InvalidChannel, -777, False, b"", "binary output past the last"),
            ("rsb", (-1,), acqdrv.InvalidChannel, -777, False, b"", "RSB reads the low 8 bits: 255"),
            ("rsa", (1,), acqdrv.InvalidChannel, -777, False, b"", "read-back of a missing output"),
            ("ead", (65536,), acqdrv.InvalidChannel, None, False, b"", "wider than 16 bits: not called at all"),
        ]
        for name, args, kind, result, sent, wire, why in rows:
            with self.subTest(why=why, call=name, args=args):
                with self.assertRaises(kind) as caught:
                    getattr(self.host, name)(*args)
                self.assertEqual(caught.exception.result, result)
                self.assertEqual(caught.exception.sent, sent)
                self.assertEqual(caught.exception.function, name.upper())
                self.assertEqual(self.sim.received(), wire)

    def test_arguments_of_every_kind_alike(self):
        self.sim.command("value 3 51")
        rows = [
            ("ead", (3,), 1.0, b"XEA 3\r", "an int"),
            ("ead", ("3",), 1.0, b"XEA 3\r", "a text holding a channel, as volts may be"),
            ("ead", (3.0,), 1.0, b"XEA 3\r", "a float without a fraction"),
            ("ea", (" 3 ",), 51, b"XEA 3\r", "spaces around the number"),
            ("eb", ("2",), 1, b"XEBIT 2\r", "binary input by text"),
            ("sa", ("0", "100"), 100, b"XSA 100\r", "raw output by text"),
            ("sb", ("4", "1"), 1, b"XSBIT 4\r", "binary output and state by text"),
            ("sad", ("0", "2.5"), 2.5, b"XSA 128\r", "volts by text"),
            ("psad", (0, 2), 2.0, b"XSA 102\r", "volts as an int"),
        ]
        try:
            for name, args, expected, wire, why in rows:
                with self.subTest(why=why, call=name, args=args):
                    self.assertEqual(getattr(self.host, name)(*args), expected)
                    self.assertEqual(self.sim.received(), wire)
        finally:
            self.sim.command("value 3 128")
            self.host.sb(4, 0)

    def test_arguments_that_are_no_number_are_refused_unsent(self):
        rows = [
            ("ead", ("x",), acqdrv.InvalidChannel, "not a whole number", "a text without a number"),
            ("ead", (3.5,), acqdrv.InvalidChannel, "not a whole number", "a channel with a fraction"),
            ("ea", ("70000",), acqdrv.InvalidChannel, "does not fit in 16 bits", "a text too large"),
            ("sb", (1, "on"), acqdrv.InvalidValue, "not a whole number", "a state that is a word"),
            ("sad", (0, 10 ** 400), acqdrv.InvalidValue, "too large", "an int too large for a double"),
            ("sad", (0, "2,5"), acqdrv.InvalidValue, "could not convert", "a decimal comma"),
            ("psad", (0, "volts"), acqdrv.InvalidValue, "could not convert", "pointer form, no number"),
        ]
        for name, args, kind, text, why in rows:
            with self.subTest(why=why, call=name, args=args):
                with self.assertRaises(kind) as caught:
                    getattr(self.host, name)(*args)
                self.assertIn(text, str(caught.exception))
                self.assertIsNone(caught.exception.result, "the library was not called")
                self.assertEqual(self.sim.received(), b"")
        with self.assertRaises(TypeError):
            self.host.ead(None)

    def test_raw_functions_give_the_librarys_own_results(self):
        self.assertEqual(self.host.raw("EAD", 8), -777.0)
        self.assertEqual(self.host.raw("NEAD", 8), {"bytes": ""})
        self.assertTrue(bytes.fromhex(self.host.raw("NEB", 0)["bytes"]).startswith(b"Entr\xe9e binaire 0"))
        first, second = self.host.raw("PEAD", 8), self.host.raw("PEAD", 3)
        self.assertEqual(first["address"], second["address"], "PEAD keeps one result in the library")
        self.assertEqual(second["value"], 128 * 5 / 255)

    def test_analog_output_and_its_read_back(self):
        self.assertEqual(self.host.sa(0, 100), 100)
        self.assertEqual(self.sim.received(), b"XSA 100\r")
        self.assertEqual(self.host.rsa(0), 100)
        self.assertEqual(self.host.sad(0, 2.5), 2.5)
        self.assertEqual(self.host.rsa(0), 128, "127.5 rounds to the even 128")
        self.assertEqual(self.host.rsad(0), 2.5098039215686274)
        self.assertEqual(self.host.psad(0, 1.5), 1.5)
        self.assertEqual(self.host.rsa(0), 76, "76.5 rounds to the even 76")
        self.assertEqual(self.sim.received(), b"XSA 128\rXSA 76\r")
        self.assertEqual(self.sim.command("outputs").split()[1], "analog=76")
        # a rejected SA has still set the output and its record
        with self.assertRaises(acqdrv.InvalidValue):
            self.host.sa(0, 0)
        self.assertEqual(self.host.rsa(0), 0)
        self.assertEqual(self.host.rsad(0), 0.0)
        self.assertEqual(self.sim.command("outputs").split()[1], "analog=0")

    def test_binary_outputs_and_inputs(self):
        self.assertEqual(self.host.sb(3, 1), 1)
        self.assertEqual(self.host.sb(5, True), 1)
        self.assertEqual(self.sim.received(), b"XSBIT 3\rXSBIT 5\r")
        self.assertEqual([self.host.rsb(n) for n in range(6)], [0, 0, 0, 1, 0, 1])
        self.assertEqual(self.host.rsb(256 + 3), 1, "only the low 8 bits name the output")
        self.assertEqual(self.sim.command("outputs").split()[2], "bits=000101")
        self.assertEqual(self.host.sb(3, 0), 0)
        self.assertEqual(self.host.sb(5, 0), 0)
        self.assertEqual(self.sim.received(), b"XRBIT 3\rXRBIT 5\r")
        self.assertEqual(self.host.rsb(3), 0)

        self.assertEqual(self.host.eb(2), 1)
        self.sim.command("bit 2 0")
        self.assertEqual(self.host.eb(2), 0)
        self.assertEqual(self.sim.received(), b"XEBIT 2\rXEBIT 2\r")
        self.sim.command("bit 2 1")

    def test_directory_lists_the_17_channel_functions(self):
        rows = self.host.directory()
        names = [r[0].split()[3].split("(")[0] for r in rows]
        self.assertEqual(names, ["EA", "NEA", "EAD", "NEAD", "SA", "NSA", "SAD", "NSAD", "EB", "NEB",
                                 "SB", "NSB", "Detail", "Titre", "RSA", "RSAD", "RSB"])
        for (signature, address), name in zip(rows, names):
            with self.subTest(signature=signature):
                self.assertTrue(signature.startswith("PURE PASCAL "))
                self.assertEqual(address, self.host.entry_address(name.upper()),
                                 "the row points at the exported entry point")
        self.assertEqual(rows[2][0], "PURE PASCAL double EAD(int)")
        self.assertEqual(rows[6][0], "PURE PASCAL double SAD(int,double)")
        self.assertEqual(self.host.directory(), rows, "the table does not change between calls")

    def test_identification_names_the_port(self):
        self.assertEqual(self.host.title(), "Orphy GTS, Com2:")
        self.assertEqual(self.host.detail(), "DLL pour Orphy GTS en Com2:, par Vanterel, le 15 décembre 99")
        self.assertEqual(self.loaded["module"], "ACQDRV2")
        self.assertEqual(self.loaded["port_index"], 2)
        self.assertEqual(self.loaded["port"], self.sim.path)
        self.assertEqual(os.path.dirname(self.loaded["path"]), os.path.realpath(library_dir()))

    def test_loading_again_in_the_same_process(self):
        self.assertEqual(self.host.load(module="acqdrv2", port=self.sim.path), self.loaded)
        self.assertEqual(self.host.load(module="ACQDRV2"), self.loaded, "no port asked: the loaded one")
        with self.assertRaises(acqdrv.PortMapConflict):
            self.host.load(module="ACQDRV2", port="/dev/null")
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "libacqdrv2.so")
            shutil.copy(self.loaded["path"], copy)
            with self.assertRaises(acqdrv.LoadError, msg="a second copy would open COM2 again"):
                self.host.load(module="ACQDRV2", path=copy)
        with self.assertRaises(acqdrv.LoadError) as caught:
            # the file is ACQDRV2's, loaded already: no port is opened, and none of the machine's is looked at
            self.host.load(module="ACQDRV1", path=self.loaded["path"], check_port=False)
        self.assertIn("drives COM2", str(caught.exception))
        self.assertEqual(self.host.ead(3), 128 * 5 / 255, "the refused loads left the loaded library alone")


class DeviceErrors(SimulatorCase):
    SIMULATOR_OPTIONS = ("--value", "0=128")

    def tearDown(self):
        self.sim.command("fault none")

    def test_silent_device(self):
        self.sim.command("fault silent")
        with self.assertRaises(acqdrv.NoReply) as caught:
            self.host.ead(0)
        self.assertEqual(caught.exception.result, -13.72549019607843, "-700 scaled like a reading")
        self.assertEqual(caught.exception.reply_value, -700)
        self.assertEqual(caught.exception.received, 0)
        self.assertIn("EAD(0) on COM2 (%s): no reply line within a second" % self.sim.path, str(caught.exception))
        self.assertIn("is the interface connected to this port and switched on?", str(caught.exception),
                      "acq's hint for a silent device")
        with self.assertRaises(acqdrv.NoReply) as caught:
            self.host.eb(1)
        self.assertEqual(caught.exception.result, -700)

    def test_reply_without_carriage_return(self):
        self.sim.command("fault no-cr")
        with self.assertRaises(acqdrv.NoReply) as caught:
            self.host.ea(0)
        self.assertEqual(caught.exception.result, -703)
        self.assertEqual(caught.exception.received, 3)
        self.assertEqual(caught.exception.reply_text, "128")

    def test_reply_without_a_number(self):
        self.sim.command("fault garbage")
        with self.assertRaises(acqdrv.BadReply) as caught:
            self.host.ead(0)
        self.assertEqual(caught.exception.result, -15.117647058823529)
        self.assertEqual(caught.exception.reply_value, -771)
        self.assertEqual(caught.exception.reply_text, "ab?c\r")
        with self.assertRaises(acqdrv.BadReply) as caught:
            self.host.eb(0)
        self.assertEqual(caught.exception.result, -771)
        self.sim.command("fault none")
        self.assertEqual(self.host.ea(0), 128, "the next good reply reads normally")


class OneLoadOfAcqdrv1(unittest.TestCase):
    """ACQDRV1 by explicit path, its port mapped by the environment: the
    records right after the load, a reading, then the unload step."""

    def test_life_of_one_load(self):
        require_build()
        sim = Simulator("--value", "1=51")
        host = Host(env={"ACQDRV_COM1": sim.path}, unset=("ACQDRV_LIBRARY_PATH",))
        try:
            loaded = host.load(module="ACQDRV1", path=os.path.join(library_dir(), "libacqdrv1.so"))
            self.assertEqual(loaded["port"], sim.path, "the environment's port map is the one in force")
            self.assertEqual(host.title(), "Orphy GTS, Com1:")
            # records before any output or reading
            self.assertEqual(host.neb(2), "Entrée binaire 2")
            self.assertEqual(host.nea(0), "", "no reply yet: an accepted channel with an empty text")
            self.assertEqual((host.rsa(0), host.rsad(0)), (0, 0.0))
            self.assertEqual([host.rsb(n) for n in range(6)], [0] * 6)

            self.assertEqual(host.ead(1), 1.0)
            self.assertEqual(sim.received(), b"XEA 1\r")

            self.assertEqual(host.wep(0), 1)
            with self.assertRaises(acqdrv.NoReply):
                host.ead(1)
            self.assertEqual(sim.received(), b"", "the port is closed")
        finally:
            host.close()
            sim.close()


class ClosingTheDriver(unittest.TestCase):
    def test_close_and_with_close_the_port_once(self):
        require_build()
        sim = Simulator("--value", "1=255")
        self.addCleanup(sim.close)
        script = """
import acqdrv, sys
with acqdrv.load("ACQDRV1", port=sys.argv[1]) as drv:
    print(drv.ea(1))
try:
    drv.ea(1)
except acqdrv.NoReply:
    print("closed")
drv.close()
print(acqdrv.load("ACQDRV1", port=sys.argv[1]) is drv)
"""
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR, ACQDRV_LIBRARY_PATH=library_dir())
        result = subprocess.run([sys.executable, "-c", script, sim.path], capture_output=True, text=True, env=env,
                                timeout=ANSWER_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["255", "closed", "True"])
        self.assertEqual(sim.received(), b"XEA 1\r", "nothing went out after the close")

    def test_own_terminal_is_no_port(self):
        """check_port in a process whose terminal is a pty: that pty is refused unopened, as acq refuses its own."""
        require_build()
        master, pty = os.openpty()
        self.addCleanup(os.close, master)
        look = "import acqdrv, os; print(acqdrv.check_port(os.ttyname(0)).detail)"
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR, ACQDRV_LIBRARY_PATH=library_dir())
        result = subprocess.run([sys.executable, "-c", look], stdin=pty, capture_output=True, text=True, env=env,
                                timeout=ANSWER_TIMEOUT)
        os.close(pty)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("is your own terminal, the one python", result.stdout)
        self.assertIn("runs in, not a serial line", result.stdout)


class CommandLine(unittest.TestCase):
    def run_cli(self, *args):
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
        if library_dir():
            env.setdefault("ACQDRV_LIBRARY_PATH", library_dir())
        return subprocess.run([sys.executable, "-m", "acqdrv", *args], env=env, capture_output=True,
                              text=True, timeout=ANSWER_TIMEOUT)

    def test_info_and_read(self):
        require_build()
        sim = Simulator("--value", "0=255", "--bit", "4=1")
        try:
            info = self.run_cli("info", "--module", "ACQDRV2", "--port", sim.path)
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertIn("title:     Orphy GTS, Com2:", info.stdout)
            self.assertEqual(sum(1 for line in info.stdout.splitlines() if "PURE PASCAL" in line), 17)

            read = self.run_cli("read", "0", "--binary", "--module", "ACQDRV2", "--port", sim.path)
            self.assertEqual(read.returncode, 0, read.stderr)
            lines = read.stdout.splitlines()
            self.assertEqual(lines[1].split(), ["0", "Voie", "0", "(V)", "5.000000", "255"])
            self.assertEqual(lines[2], "binary inputs: 0:0 1:0 2:0 3:0 4:1 5:0")
        finally:
            sim.close()

    def test_read_exits_1_when_a_reading_fails(self):
        require_build()
        sim = Simulator("--fault", "silent")
        try:
            read = self.run_cli("read", "0", "--module", "ACQDRV2", "--port", sim.path)
        finally:
            sim.close()
        self.assertEqual(read.returncode, 1, read.stderr)
        # one reading per channel: its count comes from the reply of its volts
        self.assertEqual(read.stdout.splitlines()[1].split(), ["0", "Voie", "0", "(V)", "no", "reply", "-"])
        self.assertIn("1 reading failed on COM2 (%s)" % sim.path, read.stderr)
        self.assertIn("no reply from the device on COM2 (%s) within a second: is the interface connected to this "
                      "port and switched on?" % sim.path, read.stderr)

    def test_a_port_problem_stops_read_before_the_load(self):
        read = self.run_cli("read", "0", "--port", "/nonexistent/ttyUSB7")
        self.assertEqual(read.returncode, 1)
        self.assertIn('"/nonexistent/ttyUSB7" does not exist', read.stderr)
        self.assertEqual(read.stdout, "")

    def test_info_says_which_library_it_chose_and_never_a_sanitizer_build(self):
        """A checkout after the full test run: the ordinary build, and newer
        sanitizer builds beside it that would not load into this python."""
        require_build()
        real = os.path.abspath(os.path.join(library_dir(), "libacqdrv2.so"))
        if os.path.exists("/usr/local/lib/libacqdrv2.so"):
            self.skipTest("a library installed under /usr/local comes first on this machine")
        with tempfile.TemporaryDirectory() as checkout:
            shutil.copytree(os.path.join(PYTHON_DIR, "acqdrv"), os.path.join(checkout, "python", "acqdrv"))
            ordinary = os.path.join(checkout, "out", "build", "build")
            os.makedirs(ordinary)
            os.symlink(real, os.path.join(ordinary, "libacqdrv2.so"))
            marks = {"asan": b"__asan_init", "tsan": b"__tsan_init", "fuzz": b"LLVMFuzzerTestOneInput"}
            for name, mark in marks.items():
                folder = os.path.join(checkout, "out", name, "build")
                os.makedirs(folder)
                with open(os.path.join(folder, "libacqdrv2.so"), "wb") as f:
                    f.write(b"\x7fELF instrumented: " + mark)
            sim = Simulator()
            try:
                env = dict(os.environ, PYTHONPATH=os.path.join(checkout, "python"))
                env.pop("ACQDRV_LIBRARY_PATH", None)
                info = subprocess.run([sys.executable, "-m", "acqdrv", "info", "--module", "ACQDRV2", "--port",
                                       sim.path], env=env, capture_output=True, text=True, timeout=ANSWER_TIMEOUT)
            finally:
                sim.close()
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn("library:   %s (the build out/build)\n" % os.path.realpath(real), info.stdout)
        self.assertIn("port:      COM2 -> %s (from --port): ready\n" % sim.path, info.stdout)

    def test_bad_arguments(self):
        for words, named in [(["9"], '"9"'), (["a8"], '"a8"'), (["b0-a3"], '"b0-a3"'), (["0,"], '"0,"')]:
            with self.subTest(words=words):
                bad = self.run_cli("read", *words)
                self.assertEqual(bad.returncode, 2)
                self.assertIn("unknown channel %s: the analog inputs are 0..7 (or a0..a7), the binary inputs b0..b5"
                              % named, bad.stderr)
        with tempfile.TemporaryDirectory() as empty:
            missing = self.run_cli("info", "--library", empty)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no ACQDRV1 library", missing.stderr)


class ReadLikeAcq(unittest.TestCase):
    """python -m acqdrv read and ports against acq itself on the same
    simulator: the same channels, the same CSV and JSON, the same port list."""

    def setUp(self):
        require_build()
        if not acq_path():
            self.skipTest("no acq built")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        # a moving input: every reading gets the next value, so two readings of one row would disagree
        moving = os.path.join(folder, "moving.csv")
        with open(moving, "w") as f:
            f.write("".join("%d\n" % v for v in (10, 200, 37, 251, 90, 3)))
        self.sim = Simulator("--signal", "0=csv:" + moving, "--value", "7=120", "--bit", "2=1")
        self.addCleanup(self.sim.close)

    def cli(self, *args):
        return CommandLine.run_cli(self, *args)

    def acq(self, *args):
        return subprocess.run([acq_path(), *args], capture_output=True, text=True, timeout=ANSWER_TIMEOUT,
                              env=dict(os.environ, ACQDRV_LIBRARY_PATH=library_dir()))

    def test_the_count_comes_from_the_reading_of_the_volts(self):
        for turn in range(3):
            with self.subTest(turn=turn):
                read = self.cli("read", "--csv", "--port", self.sim.path, "0")
                self.assertEqual(read.returncode, 0, read.stderr)
                row = read.stdout.splitlines()[1].split(",")
                self.assertEqual(row[0], "a0")
                self.assertEqual(round(float(row[2]) * 255 / 5), int(row[4]), read.stdout)

    def test_channel_words_as_acq_takes_them(self):
        rows = [
            (["b2"], ["b2"], "a binary input by its name"),
            (["a0-a3"], ["a0", "a1", "a2", "a3"], "a range of analog inputs"),
            (["7,b2", "a7"], ["a7", "b2"], "a comma list, a duplicate dropped"),
            (["b0-2"], ["b0", "b1", "b2"], "b0-2 reads as b0-b5 does"),
            ([], ["a%d" % n for n in range(8)], "none: the eight analog inputs (acq's analog)"),
        ]
        for words, channels, why in rows:
            with self.subTest(why=why):
                ours = self.cli("read", "--csv", "--port", self.sim.path, *words)
                theirs = self.acq("--port", self.sim.path, "read", "--csv", *(words or ["analog"]))
                self.assertEqual(ours.returncode, 0, ours.stderr)
                self.assertEqual([line.split(",")[0] for line in ours.stdout.splitlines()[1:]], channels)
                self.assertEqual(ours.stdout.splitlines()[0], theirs.stdout.splitlines()[0], "the same header")
                # the moving input aside, every column is acq's
                steady = lambda text: [line for line in text.splitlines()[1:] if not line.startswith("a0,")]
                self.assertEqual(steady(ours.stdout), steady(theirs.stdout))

    def test_json_as_acq_gives_it(self):
        ours = self.cli("read", "--json", "--module", "ACQDRV2", "--port", self.sim.path, "7", "b2")
        theirs = self.acq("--module", "ACQDRV2", "--port", self.sim.path, "read", "--json", "7", "b2")
        self.assertEqual(ours.returncode, 0, ours.stderr)
        self.assertEqual(json.loads(ours.stdout), json.loads(theirs.stdout))
        self.assertEqual(ours.stdout, theirs.stdout, "the same text, byte for byte")

    def test_ports_lists_as_acq_ports(self):
        rows = [({}, "no variable"), ({"ACQDRV_COM2": "/dev/ttyUSB97"}, "a variable that names a missing device"),
                ({"ACQDRV_COM2": ""}, "an empty variable: the default, as the library takes it")]
        for env, why in rows:
            with self.subTest(why=why), mock.patch.dict(os.environ, env):
                ours = self.cli("ports", "--port", self.sim.path)
                theirs = self.acq("--port", self.sim.path, "ports")
                self.assertEqual(ours.returncode, 0, ours.stderr)
                self.assertIn("COM1 (ACQDRV1) -> %s (from --port): " % self.sim.path, ours.stdout)
                self.assertEqual(ours.stdout, theirs.stdout)
        self.assertEqual([p.path for p in acqdrv.list_ports()],
                         [line.split()[0] for line in ours.stdout.split("COM ports of the modules")[0].splitlines()
                          if line.startswith("  /")])


def _folders_of(path):
    """The folders above path, and the file itself, each of which another user must be able to pass."""
    path = os.path.realpath(path)
    found = [path]
    while path != os.path.dirname(path):
        path = os.path.dirname(path)
        found.append(path)
    return found


class PortCases(unittest.TestCase):
    """The table of port cases that acq's own tests read: the same state and
    sentence through the package."""

    def test_every_case_of_the_table(self):
        require_build()
        table = os.path.join(REPO, "tests", "data", "port_cases.tsv")
        with open(table, encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("#")]
        self.assertGreaterEqual(len(rows), 10)
        with tempfile.TemporaryDirectory() as folder:
            regular = os.path.join(folder, "ttyUSB0")
            with open(regular, "w") as f:
                f.write("not a tty\n")
            master, pty = os.openpty()
            self.addCleanup(os.close, master)
            self.addCleanup(os.close, pty)
            paths = {"missing": os.path.join(folder, "ttyUSB9"), "regular": regular, "null": "/dev/null",
                     "ptmx": "/dev/ptmx", "alias": "/dev/tty", "long": "/dev/" + "x" * 5000,
                     "pty": os.ttyname(pty), "locked-pty": os.ttyname(pty), "empty": ""}
            for kind, text, state, sentence, why in rows:
                if kind.startswith("win-"):
                    continue  # Windows' own rows, run through acqdrv_ports.dll under Wine
                path = paths.get(kind, text)
                with self.subTest(why=why, kind=kind):
                    holder = None
                    if kind == "locked-pty":
                        holder = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    try:
                        status = acqdrv.check_port(path)
                    finally:
                        if holder is not None:
                            os.close(holder)
                    self.assertEqual(status.state, state, status.detail)
                    shown = '"%s"' % (path if len(path) <= 64 else path[:64] + "...")
                    self.assertIn(sentence.replace("{shown}", shown).replace("{pid}", str(os.getpid())),
                                  status.detail)

    def test_the_port_map_as_the_library_reads_it(self):
        rows = [
            ({}, (None, "/dev/ttyS1", "the default"), "unset: the default"),
            ({"ACQDRV_COM2": ""}, (None, "/dev/ttyS1", "the default, as ACQDRV_COM2 is empty"),
             "empty: the default, as the library takes it"),
            ({"ACQDRV_COM2": "socket://127.0.0.1:9"}, (None, "socket://127.0.0.1:9", "ACQDRV_COM2"), "a URL"),
            ({"ACQDRV_COM2": "/dev/x"}, ("/dev/y", "/dev/y", "port="), "port= before the variable"),
        ]
        for env, (given, device, source), why in rows:
            with self.subTest(why=why), mock.patch.dict(os.environ, env):
                if "ACQDRV_COM2" not in env:
                    os.environ.pop("ACQDRV_COM2", None)
                self.assertEqual(acqdrv.port_device(2, given), (device, source))

    def test_the_modules_variables_are_the_rules_own(self):
        """MODULES, which load() sets the variable by, names the variables the port rules read."""
        require_build()
        lib = acqdrv.ports.rules()
        for module, (index, variable) in acqdrv.MODULES.items():
            with self.subTest(module=module):
                self.assertEqual(lib.acqdrv_ports_variable(index).decode(), variable)

    def test_without_the_port_rules_the_look_is_unchecked_and_says_why(self):
        """Where libacqdrv_ports is not found (a library copied without it),
        nothing is guessed: the state says the port was not looked at."""
        with mock.patch.object(acqdrv.ports, "_rules", None), \
                mock.patch.object(acqdrv.ports, "_candidates", return_value=["/nonexistent/libacqdrv_ports.so"]):
            status = acqdrv.check_port("/dev/ptmx")
            self.assertEqual(status.state, "unchecked")
            self.assertIn("no libacqdrv_ports.so found beside the libraries", status.detail)
            with self.assertRaises(acqdrv.LoadError):
                acqdrv.list_ports()

    def test_a_device_the_user_may_not_open_names_who_may(self):
        """A pty made root's alone (mode 0600), looked at by a user who is not
        root: the hint names its real owner and group, not the dialout group."""
        require_build()
        if os.geteuid() != 0:
            self.skipTest("needs root, to hand a pty to root alone and look as another user")
        path = root_only_pty(self)
        look = "import acqdrv, json; print(json.dumps(acqdrv.check_port(%r)))" % path
        # the package and the libraries where the other user may read them:
        # the checkout may sit in a folder of root's alone
        copies = {"acqdrv": os.path.join(PYTHON_DIR, "acqdrv")}
        for name in os.listdir(library_dir()):
            if name.startswith("libacqdrv") and ".so" in name:
                copies[os.path.join("lib", name)] = os.path.join(library_dir(), name)
        where = copies_for_other_user(self, "acqdrv-other-user-", copies)
        libraries = os.path.join(where, "lib")
        env = dict(os.environ, PYTHONPATH=where, ACQDRV_LIBRARY_PATH=libraries)
        # an interpreter that the other user may run: this one may sit in root's home
        python = next((p for p in (sys.executable, "/usr/bin/python3")
                       if all(os.stat(d).st_mode & 0o001 for d in _folders_of(p))), None)
        if python is None:
            self.skipTest("no Python that another user may run")
        result = run_as_other_user([python, "-c", look], env=env, timeout=ANSWER_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        state, detail = json.loads(result.stdout)
        self.assertEqual(state, "access denied")
        self.assertIn('"%s": permission denied (owner root, group root, mode 0600: only root may open it)' % path,
                      detail)
        self.assertNotIn("dialout", detail)


class FakeLibrary:
    """Entry points that return scripted results, for the package's reading of
    results that the simulator cannot make the library produce. `reply` is
    the raw text NEA hands back."""

    def __init__(self, results):
        self.results = results
        self.reply = b"12345"
        self._name = "fake"
        for name in ("DLLFUNCTIONDIRECTORY", "PEAD", "NEAD", "SA", "NSA", "SAD", "NSAD", "NEB", "SB", "NSB",
                     "DETAIL", "PSAD", "RSA", "RSAD", "RSB", "WEP"):
            setattr(self, name, lambda *args: None)
        self.TITRE = lambda: b"Orphy GTS, Com2:"
        self.NEA = lambda channel: self.reply
        for name in ("EA", "EAD", "EB"):
            setattr(self, name, self._scripted(name))

    def _scripted(self, name):
        return lambda channel: self.results[(name, channel)]


class ReadingResults(unittest.TestCase):
    def test_error_values_and_rejections(self):
        fake = FakeLibrary({})
        driver = acqdrv.Driver(fake, "ACQDRV2", "/fake", None)
        timed_out, whole = b"12345", b"12345\r"  # the text a reading left, without and with its end of line
        rows = [
            ("EA", 0, 255, whole, 255, "top reading"),
            ("EA", 0, 0, whole, 0, "bottom reading"),
            ("EA", 0, -777, timed_out, acqdrv.NoReply, "on a valid channel -777 is 77 characters without CR"),
            ("EA", 9, -777, whole, acqdrv.InvalidChannel, "on a bad channel -777 is the rejection"),
            ("EA", 0, -955, timed_out, acqdrv.NoReply, "the 255 characters the library keeps, no CR"),
            ("EA", 0, -956, timed_out, acqdrv.BadReply, "beyond any error value: garbage the device sent"),
            ("EA", 0, -771, b"ab?c\r", acqdrv.BadReply, "no number in a complete reply"),
            ("EA", 0, -771, timed_out, acqdrv.NoReply, "-771 without CR is 71 characters and no end of line"),
            ("EA", 0, -800, b"-800\r", acqdrv.BadReply, "a complete reply of -800 is no time-out"),
            ("EA", 0, 256, b"256\r", acqdrv.BadReply, "above the top count"),
            ("EB", 3, -700, b"", acqdrv.NoReply, "binary input, silent device"),
            ("EB", 3, 1, b"1\r", 1, "binary input set"),
            ("EB", 3, -5, b"-5\r", acqdrv.BadReply, "a negative number the device sent is no state"),
            ("EB", 3, -2762, b"-27a62\r", acqdrv.BadReply, "garbage digits make no state"),
            ("EAD", 4, -700 * 0.1 / 255, b"", acqdrv.NoReply, "error value scaled by 0.1: -0.2745 V"),
            ("EAD", 5, 0.1, b"255\r", 0.1, "top of the 0-0.1 V range"),
            ("EAD", 6, -771 / 255, b"x\r", acqdrv.BadReply, "channel 6 only divides"),
            ("EAD", 0, -0.5, b"-25.5\r", acqdrv.BadReply, "negative volts that are no scaled error value"),
            ("EAD", 0, 2515.88, b"128329\r", acqdrv.BadReply, "2515.88 V on a 0-5 V input"),
            ("EAD", 7, -777.0, b"-99067.5\r", acqdrv.BadReply, "-777.0 on a valid channel is no rejection"),
        ]
        for function, channel, result, reply, expected, why in rows:
            with self.subTest(why=why):
                fake.results[(function, channel)] = result
                fake.reply = reply
                call = getattr(driver, function.lower())
                if isinstance(expected, type):
                    with self.assertRaises(expected) as caught:
                        call(channel)
                    self.assertEqual(caught.exception.result, result)
                    if isinstance(caught.exception, acqdrv.DeviceError):
                        self.assertEqual(caught.exception.reply_text, reply.decode())
                else:
                    self.assertEqual(call(channel), expected)

    def test_decoding_keeps_every_byte(self):
        self.assertEqual(acqdrv.decode_text(b"Entr\xe9e \x80"), "Entrée €")
        self.assertEqual(acqdrv.decode_text(b"a\x81b\x9d"), "a\x81b\x9d", "bytes Windows-1252 leaves undefined")
        self.assertEqual(acqdrv.decode_text(None), "")


class Loading(unittest.TestCase):
    def test_what_cannot_be_loaded(self):
        with tempfile.TemporaryDirectory() as folder:
            not_a_library = os.path.join(folder, "libacqdrv2.so")
            with open(not_a_library, "w") as f:
                f.write("not a library\n")
            rows = [
                ({"module": "ACQDRV3"}, {}, ValueError, "ACQDRV3", "no such deliverable"),
                ({"path": os.path.join(folder, "missing.so")}, {}, acqdrv.LoadError, "missing.so", "missing file"),
                ({"module": "ACQDRV1"}, {"ACQDRV_LIBRARY_PATH": folder}, acqdrv.LoadError, "libacqdrv1.so",
                 "the search path is final: no fall back to another build"),
                ({"module": "ACQDRV2", "path": folder, "check_port": False}, {}, acqdrv.LoadError, "cannot load",
                 "a file that is no library"),
            ]
            for kwargs, env, kind, text, why in rows:
                with self.subTest(why=why), mock.patch.dict(os.environ, env):
                    with self.assertRaises(kind) as caught:
                        acqdrv.load(**kwargs)
                    self.assertIn(text, str(caught.exception))

    def test_failed_load_restores_the_port_map(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "libacqdrv2.so")
            with open(path, "w") as f:
                f.write("not a library\n")
            with mock.patch.dict(os.environ, {"ACQDRV_COM2": "/dev/ttyUSB7"}):
                with self.assertRaises(acqdrv.LoadError):
                    acqdrv.load("ACQDRV2", path=path, port="/dev/ttyUSB9")
                self.assertEqual(os.environ["ACQDRV_COM2"], "/dev/ttyUSB7")


class LibrarySearch(unittest.TestCase):
    """Which file load() takes when it is not told, in a made-up checkout and
    install prefix: the files are only looked at, never loaded."""

    def layout(self, root, files):
        for relative, content in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)

    def test_installed_first_then_the_ordinary_build_and_never_an_instrumented_one(self):
        plain, tsan, asan = b"\x7fELF plain", b"\x7fELF __tsan_init", b"\x7fELF __asan_init __ubsan_handle_x"
        lib = "libacqdrv1.so"
        rows = [
            ({"out/build/build/" + lib: plain, "out/tsan/build/" + lib: tsan}, "python/acqdrv", None,
             "out/build/build/" + lib, "the build out/build", "the thread sanitizer's build is newer"),
            ({"out/asan/build/" + lib: asan, "out/tsan/build/" + lib: tsan}, "python/acqdrv", None,
             lib, "sanitizer or fuzzing builds left out", "only sanitizer builds: none of them"),
            ({"out/debug/build/" + lib: plain, "out/asan/build/" + lib: asan}, "python/acqdrv", None,
             "out/debug/build/" + lib, "the build out/debug", "another build without sanitizer"),
            ({"prefix/lib/" + lib: plain, "out/build/build/" + lib: plain}, "python/acqdrv", None,
             "prefix/lib/" + lib, "installed under", "an install under the default prefix comes first"),
            ({"prefix/lib/x86_64-linux-gnu/" + lib: plain}, "python/acqdrv", None,
             "prefix/lib/x86_64-linux-gnu/" + lib, "installed under", "a multiarch library folder"),
            ({"site/lib/" + lib: plain, "out/build/build/" + lib: plain}, "site/lib/python3.11/site-packages/acqdrv",
             None, "site/lib/" + lib, "as the package is", "the prefix the package is installed in"),
            ({"python/acqdrv/" + lib: plain, "prefix/lib/" + lib: plain}, "python/acqdrv", None,
             "python/acqdrv/" + lib, "installed next to the package", "a library copied beside the package"),
            ({"out/build/build/" + lib: plain}, "python/acqdrv", "libacqdrv1.so.1",
             "libacqdrv1.so.1", "the system loader's cache", "ldconfig knows an installed one"),
        ]
        for files, package, cached, expected, how, why in rows:
            with self.subTest(why=why), tempfile.TemporaryDirectory() as root:
                self.layout(root, files)
                newest = time.time() + 10
                for relative in files:
                    if "san" in relative:
                        os.utime(os.path.join(root, relative), (newest, newest))
                with mock.patch.object(acqdrv.finding, "_package_dir", return_value=os.path.join(root, package)), \
                        mock.patch.object(acqdrv.finding, "DEFAULT_INSTALL_PREFIXES", (os.path.join(root, "prefix"),)), \
                        mock.patch.object(acqdrv.ctypes.util, "find_library", return_value=cached), \
                        mock.patch.dict(os.environ):
                    os.environ.pop("ACQDRV_LIBRARY_PATH", None)
                    target, found = acqdrv._find_library("ACQDRV1", None)
                want = expected if expected in (lib, cached) else os.path.join(root, expected)
                self.assertEqual(target, want)
                self.assertIn(how, found)

    def test_a_real_sanitizer_build_is_told_apart(self):
        """The marks the search looks for, in the sanitizer builds that
        scripts/test-sanitizers.sh leaves, when they are there."""
        found = glob.glob(os.path.join(REPO, "out", "[at]san", "build", "libacqdrv1.so"))
        if not found:
            self.skipTest("no sanitizer build under out/")
        for path in found:
            with self.subTest(path=path):
                self.assertTrue(acqdrv._instrumented(path))
        if library_dir():
            self.assertFalse(acqdrv._instrumented(os.path.join(library_dir(), "libacqdrv1.so")))


class PortChecks(unittest.TestCase):
    """Port problems show at load, before the library is loaded and opens the
    port, with the checks that acq makes."""

    def test_problems_found_at_load(self):
        require_build()
        sim = Simulator()
        holder = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        try:
            with tempfile.TemporaryDirectory() as folder:
                regular = os.path.join(folder, "ttyUSB0")
                with open(regular, "w") as f:
                    f.write("not a tty\n")
                rows = [
                    ({"port": os.path.join(folder, "ttyUSB9")}, {}, "missing", "does not exist", "no such path"),
                    ({"port": "/dev/serial/by-id/usb-none"}, {}, "missing", "is the USB adapter plugged in",
                     "an unplugged adapter gets a hint"),
                    ({"port": regular}, {}, "not a serial device", "is not a serial device", "a regular file"),
                    ({"port": "/dev/null"}, {}, "not a serial device", "is not a serial device",
                     "a character device that is no terminal"),
                    ({"port": sim.path}, {}, "held by another program", "(pid %d, " % os.getpid(),
                     "another program holds the lock: named"),
                    ({"port": ""}, {}, "missing", "the device path is empty", "an empty port is no default"),
                    ({}, {"ACQDRV_COM2": sim.path + " "}, "missing", "ACQDRV_COM2=%r" % (sim.path + " "),
                     "a trailing space shows"),
                ]
                if os.path.exists("/dev/tty0"):
                    rows.append(({"port": "/dev/tty0"}, {}, None, "/dev/tty0", "a console is no serial port"))
                for kwargs, env, state, text, why in rows:
                    with self.subTest(why=why), mock.patch.dict(os.environ, env):
                        with self.assertRaises(acqdrv.PortError) as caught:
                            acqdrv.load("ACQDRV2", path=library_dir(), **kwargs)
                        self.assertIn(text, str(caught.exception))
                        if state:
                            self.assertEqual(caught.exception.state, state)
                        self.assertIsInstance(caught.exception, acqdrv.LoadError)
                        self.assertNotIn("ACQDRV2", acqdrv._loaded, "the library was not loaded")
        finally:
            os.close(holder)
            sim.close()

    def test_a_free_pty_is_ready_and_left_free(self):
        require_build()
        sim = Simulator()
        try:
            self.assertEqual(acqdrv.check_port(sim.path), acqdrv.PortStatus("ready", ""))
            fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the check let go of its lock
            finally:
                os.close(fd)
        finally:
            sim.close()

    def test_check_port_false_loads_as_the_library_does(self):
        require_build()
        host = Host()
        try:
            loaded = host.load(module="ACQDRV1", port="/dev/null", check_port=False)
            self.assertEqual(loaded["port"], "/dev/null")
            with self.assertRaises(acqdrv.NoReply):
                host.eb(0)
        finally:
            host.close()



class NetworkPorts(unittest.TestCase):
    """port= takes a ser2net port by URL: a real ser2net on loopback bridging
    the simulator's pty, in both of its modes."""

    def serve(self, rfc2217):
        require_build()
        sim = Simulator("--value", "0=255", "--value", "6=128")
        self.addCleanup(sim.close)
        server = Ser2net(sim.path, rfc2217=rfc2217)
        self.addCleanup(server.close)
        return server

    def test_load_by_url_reads_right_in_both_modes(self):
        for rfc2217, detail, why in [(True, "Telnet", "telnet(rfc2217): the library sets the line"),
                                     (False, "raw TCP", "raw: the server's settings apply")]:
            with self.subTest(why=why):
                server = self.serve(rfc2217)
                status = acqdrv.check_port(server.url)
                self.assertEqual(status.state, "ready", status.detail)
                self.assertTrue(status.detail.startswith(detail), status.detail)
                info = CommandLine.run_cli(self, "info", "--module", "ACQDRV2", "--port", server.url)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertIn("port:      COM2 -> %s (from --port): ready\n           %s" % (server.url, detail),
                              info.stdout)
                host = Host()
                try:
                    loaded = host.load(module="ACQDRV1", port=server.url)
                    self.assertEqual(loaded["port"], server.url)
                    self.assertEqual(host.ea(0), 255)
                    self.assertEqual(host.ead(6), 0.5019607843137255)
                finally:
                    host.close()

    def test_ports_that_cannot_be_used_raise_port_error_before_the_load(self):
        held = self.serve(True)
        other_host = held.hold()
        self.addCleanup(other_host.close)
        held_raw = self.serve(False)
        other_raw = held_raw.hold()
        self.addCleanup(other_raw.close)
        nobody = "socket://127.0.0.1:%d" % free_port()
        rows = [
            (nobody, "no server", "no server at 127.0.0.1:", "nobody listens there"),
            (held.url, "held by another program", 'held by another host: the server said "Port already in use"',
             "ser2net serves another host; its Telnet negotiation is not in the text"),
            (held_raw.url, "held by another program", "held by another host", "the same in raw mode"),
            ("rfc2217://127.0.0.1:0", "not a port URL", "is not a port URL", "port 0"),
            ("rfc2217://127.0.0.1", "not a port URL", "is not a port URL", "no port"),
            ("serial://127.0.0.1:2217", "not a port URL", "the forms are rfc2217://HOST:PORT and socket://HOST:PORT",
             "a scheme the library does not take"),
        ]
        for url, state, text, why in rows:
            with self.subTest(why=why):
                started = time.monotonic()
                with self.assertRaises(acqdrv.PortError) as caught:
                    acqdrv.load("ACQDRV2", path=library_dir(), port=url)
                self.assertLess(time.monotonic() - started, 2.0, "the look is bounded")
                self.assertEqual((caught.exception.state, caught.exception.device), (state, url))
                self.assertIn(text, str(caught.exception))
                self.assertNotIn("ACQDRV2", acqdrv._loaded, "the library was not loaded")

    def test_names_and_servers_that_are_not_what_the_url_says(self):
        raw = self.serve(False)
        as_telnet = raw.url.replace("socket://", "rfc2217://")
        reason = None
        try:
            socket.getaddrinfo("orphy-bench.invalid", 2217, type=socket.SOCK_STREAM)
        except socket.gaierror as e:
            reason = e.strerror
        rows = [
            ("rfc2217://orphy-bench.invalid:2217", "unknown host",
             "the host name orphy-bench.invalid cannot be resolved (%s;" % reason, "the resolver's own reason"),
            (as_telnet, "not a Telnet server", "speaks no Telnet", "rfc2217:// at a raw TCP server"),
            (as_telnet, "not a Telnet server", "%s may be meant" % raw.url, "the URL that may be meant"),
        ]
        for url, state, text, why in rows:
            with self.subTest(why=why):
                status = acqdrv.check_port(url)
                self.assertEqual(status.state, state, status.detail)
                self.assertIn(text, status.detail)

    def test_a_name_of_this_machine_loads_and_reads(self):
        name = None
        with open("/etc/hosts") as hosts:
            for line in hosts:
                fields = line.split("#")[0].split()
                if fields and fields[0] == "127.0.0.1" and name is None:
                    name = next((n for n in fields[1:] if n != "localhost"), None)
        if name is None:
            self.skipTest("no name but localhost for 127.0.0.1 in /etc/hosts")
        server = self.serve(True)
        url = server.url.replace("127.0.0.1", name)
        self.assertEqual(acqdrv.check_port(url).state, "ready")
        host = Host()
        try:
            host.load(module="ACQDRV1", port=url)
            self.assertEqual(host.ea(0), 255, "the first reading, right after the load")
        finally:
            host.close()

    def test_parse_port_url_examples(self):
        rows = [
            ("rfc2217://127.0.0.1:2217", ("rfc2217", "127.0.0.1", 2217), "the docstring's first example"),
            ("socket://[::1]:3001/", ("socket", "::1", 3001), "IPv6 in brackets, a trailing slash"),
            ("RFC2217://bench4.lab:2217", ("rfc2217", "bench4.lab", 2217), "the scheme in any case"),
            ("/dev/ttyUSB0", None, "a device path is no URL"),
        ]
        for text, expected, why in rows:
            with self.subTest(why=why):
                self.assertEqual(acqdrv.parse_port_url(text), expected)
        for text in ("socket://host:65536", "socket://host:", "socket://:2217", "socket://host:22x"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                acqdrv.parse_port_url(text)

    def test_port_urls_read_as_the_library_reads_them(self):
        # the table that the library's own tests of the port names read
        table = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "data",
                             "port_urls.tsv")
        with open(table, encoding="ascii") as f:
            rows = [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("#")]
        self.assertGreaterEqual(len(rows), 30)
        for text, form, kind, host, port, why in rows:
            with self.subTest(why=why, text=text):
                if form == "port":
                    self.assertEqual(acqdrv.parse_port_url(text), (kind, host, int(port)))
                elif form == "path":
                    self.assertIsNone(acqdrv.parse_port_url(text))
                else:
                    with self.assertRaises(ValueError) as caught:
                        acqdrv.parse_port_url(text)
                    self.assertIn("is not a port URL", str(caught.exception))
                    status = acqdrv.check_port(text)
                    self.assertEqual(status.state, "not a port URL", "refused unconnected, never \"missing\"")


class OneClientAtATime(unittest.TestCase):
    """python3-serial's RFC 2217 example server, which serves one client at a
    time and takes up to about 3 s to let one go, in front of socat as a raw
    relay of the simulator's pty."""

    def setUp(self):
        require_build()
        sim = Simulator("--value", "0=255", "--value", "6=128")
        self.addCleanup(sim.close)
        self.server = SingleClientServer(sim.path)
        self.addCleanup(self.server.close)

    def test_hosts_one_after_another_each_read_at_once(self):
        for turn in ("the first host", "a host right after, while the server lets the first go", "a third"):
            with self.subTest(turn=turn):
                host = Host()
                try:
                    started = time.monotonic()
                    host.load(module="ACQDRV1", port=self.server.url)
                    self.assertLess(time.monotonic() - started, 10, "the server's turn and its letting go are bounded")
                    self.assertEqual(host.ea(0), 255, "the look cost no reading")
                    self.assertEqual(host.ead(6), 0.5019607843137255)
                finally:
                    host.close()

    def test_a_server_serving_another_client_is_busy(self):
        other = self.server.hold()
        self.addCleanup(other.close)
        started = time.monotonic()
        status = acqdrv.check_port(self.server.url)
        self.assertLess(time.monotonic() - started, 7)
        self.assertEqual(status.state, "busy", status.detail)
        self.assertIn("took the connection but did not serve it within 4 s (it serves one client at a time",
                      status.detail)


if __name__ == "__main__":
    unittest.main()
