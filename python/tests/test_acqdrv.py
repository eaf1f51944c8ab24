"""Tests of the acqdrv Python package: the real libraries against the device
simulator on a pseudo-terminal, each configuration in a host process of its
own, and the package's own decisions (errors, loading) without a library.

ACQDRV_LIBRARY_PATH names the folder of the built libraries and
ACQDRV_ORPHYSIM the simulator; without them the newest build under out/ is used.
"""

import builtins
import glob
import json
import os
import select
import shutil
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
            self.host.load(module="ACQDRV1", path=self.loaded["path"])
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

    def test_bad_arguments(self):
        bad = self.run_cli("read", "9")
        self.assertEqual(bad.returncode, 2)
        self.assertIn("analog inputs are 0 to 7", bad.stderr)
        with tempfile.TemporaryDirectory() as empty:
            missing = self.run_cli("info", "--library", empty)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no ACQDRV1 library", missing.stderr)


class FakeLibrary:
    """Entry points that return scripted results, for the package's reading of
    results that the simulator cannot make the library produce."""

    def __init__(self, results):
        self.results = results
        self._name = "fake"
        for name in ("DLLFUNCTIONDIRECTORY", "PEAD", "NEAD", "SA", "NSA", "SAD", "NSAD", "NEB", "SB", "NSB",
                     "DETAIL", "PSAD", "RSA", "RSAD", "RSB", "WEP"):
            setattr(self, name, lambda *args: None)
        self.TITRE = lambda: b"Orphy GTS, Com2:"
        self.NEA = lambda channel: b"12345"
        for name in ("EA", "EAD", "EB"):
            setattr(self, name, self._scripted(name))

    def _scripted(self, name):
        return lambda channel: self.results[(name, channel)]


class ReadingResults(unittest.TestCase):
    def test_error_values_and_rejections(self):
        fake = FakeLibrary({})
        driver = acqdrv.Driver(fake, "ACQDRV2", "/fake", None)
        rows = [
            ("EA", 0, 255, 255, "top reading"),
            ("EA", 0, -777, acqdrv.NoReply, "on a valid channel -777 is 77 characters without CR"),
            ("EA", 9, -777, acqdrv.InvalidChannel, "on a bad channel -777 is the rejection"),
            ("EA", 0, -955, acqdrv.NoReply, "the 255 characters the library keeps, no CR"),
            ("EA", 0, -956, -956, "beyond any error value: what the device sent"),
            ("EA", 0, -771, acqdrv.BadReply, "no number in the reply"),
            ("EB", 3, -700, acqdrv.NoReply, "binary input, silent device"),
            ("EB", 3, -5, -5, "a negative number the device sent"),
            ("EAD", 4, -700 * 0.1 / 255, acqdrv.NoReply, "error value scaled by 0.1"),
            ("EAD", 6, -771 / 255, acqdrv.BadReply, "channel 6 only divides"),
            ("EAD", 0, -0.5, -0.5, "negative volts that are no scaled error value"),
            ("EAD", 7, -777.0, -777.0, "-777.0 on a valid channel is a reading, not a rejection"),
        ]
        for function, channel, result, expected, why in rows:
            with self.subTest(why=why):
                fake.results[(function, channel)] = result
                call = getattr(driver, function.lower())
                if isinstance(expected, type):
                    with self.assertRaises(expected) as caught:
                        call(channel)
                    self.assertEqual(caught.exception.result, result)
                    if isinstance(caught.exception, acqdrv.DeviceError):
                        self.assertEqual(caught.exception.reply_text, "12345")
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
                ({"module": "ACQDRV2", "path": folder}, {}, acqdrv.LoadError, "cannot load", "a file that is no library"),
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


if __name__ == "__main__":
    unittest.main()
