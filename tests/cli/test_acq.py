"""acq end to end: each subcommand against the simulator on a real
pseudo-terminal, the outputs parsed back, and the bad command lines and
port problems with their messages and exit codes."""
import csv
import datetime
import fcntl
import io
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq_support import (ACQ, ACQDRV1, ACQDRV2, ScriptedDevice, Ser2net, Simulator, SimulatorCase,  # noqa: E402
                         SingleClientServer, acq, free_port)
from other_user import copies_for_other_user, root_only_pty, run_as_other_user  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
RANGES = [5, 5, 5, 5, 0.1, 0.1, 1, 2]
DECIMALS = [4, 4, 4, 4, 6, 6, 5, 4]
DIRECTORY_NAMES = ["EA", "NEA", "EAD", "NEAD", "SA", "NSA", "SAD", "NSAD", "EB", "NEB", "SB", "NSB",
                   "Detail", "Titre", "RSA", "RSAD", "RSB"]
# The simulator's readings unless told otherwise.
DEFAULT_COUNTS = [16 * c + 8 for c in range(8)]
# Constant inputs that give round volts: 255 on 0 and 4, 128 on 6, 51 on 7.
FIXED = ["--value", "0=255", "--value", "4=255", "--value", "6=128", "--value", "7=51", "--bit", "2=1"]
FIXED_COUNTS = [255, 24, 40, 56, 255, 88, 128, 51]


def volts(channel, counts):
    return counts * RANGES[channel] / 255


def close_to(actual, expected):
    """The library scales in extended precision: its double may differ from
    one computed in doubles in the last place."""
    return math.isclose(actual, expected, rel_tol=1e-15)


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def csv_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


class FixedCase(SimulatorCase):
    """A fresh simulator per test, with the FIXED inputs unless a case says otherwise."""
    OPTIONS = FIXED


class TestInfo(FixedCase):
    def test_identity_directory_and_port_of_both_modules(self):
        rows = [
            (["--module", "ACQDRV1"], "Orphy GTS, Com1:", "Com1:", "ACQDRV_COM1", "the default module by name"),
            (["--module", "acqdrv2"], "Orphy GTS, Com2:", "Com2:", "ACQDRV_COM2", "module names ignore case"),
            (["--library", ACQDRV2], "Orphy GTS, Com2:", "Com2:", "ACQDRV_COM2", "a path says its module"),
        ]
        for args, title, port_word, variable, why in rows:
            with self.subTest(why=why):
                out = self.run_acq(*args, "info").stdout
                self.assertIn("Title        " + title + "\n", out)
                self.assertIn("Description  DLL pour Orphy GTS en %s, par Vanterel, le 15 décembre 99\n" % port_word, out)
                self.assertRegex(out, r"Port +COM\d -> %s \(from --port; %s maps it\): ready" % (self.sim.path, variable))
                entries = re.findall(r"^ +(\d+)  (PURE PASCAL \S+ (\w+)\(\S*\)) +0x[0-9a-f]+ (\S+)$", out, re.M)
                self.assertEqual([int(e[0]) for e in entries], list(range(17)))
                self.assertEqual([e[2] for e in entries], DIRECTORY_NAMES)
                # every entry point is the export of the same name
                self.assertEqual([e[3] for e in entries], [n.upper() for n in DIRECTORY_NAMES])

    def test_library_found_by_module_name(self):
        out = acq("--port", self.sim.path, "info").stdout
        self.assertRegex(out, r"Library +/\S+/libacqdrv1\.so(\.[0-9]+)* \(")

    def test_info_reports_a_held_port_but_needs_no_device(self):
        fd = os.open(self.sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out = self.run_acq("info").stdout
        self.assertIn("held by another program", out)
        self.assertIn("Title        Orphy GTS, Com1:", out)


class TestNetworkPorts(unittest.TestCase):
    """A port on another machine through a real ser2net, bridging the
    simulator's pty, in both of its modes."""

    def serve(self, **options):
        sim = Simulator(*FIXED)
        self.addCleanup(sim.close)
        server = Ser2net(sim.path, **options)
        self.addCleanup(server.close)
        return server

    def test_info_ports_and_read_over_both_modes(self):
        rows = [
            (True, "Telnet with Com Port Control; 9600 8N1 accepted", "the library sets the line itself"),
            (False, "raw TCP: no settings are sent, the server's own line settings apply", "raw: nothing to set"),
        ]
        for rfc2217, note, why in rows:
            with self.subTest(why=why):
                server = self.serve(rfc2217=rfc2217)
                out = acq("--port", server.url, "info").stdout
                self.assertIn("Port         COM1 -> %s (from --port; ACQDRV_COM1 maps it): ready, %s\n"
                              % (server.url, note), out)
                listed = acq("ports", env=dict(os.environ, ACQDRV_COM1=server.url))
                self.assertIn("  COM1 (ACQDRV1) -> %s (from ACQDRV_COM1): ready, %s\n" % (server.url, note),
                              listed.stdout)
                result = acq("--port", server.url, "read", "--csv", "0", "6", "b2")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "", "no warning: the server took every setting")
                rows_read = list(csv.DictReader(io.StringIO(result.stdout)))
                self.assertEqual([(r["channel"], int(r["raw"]) if r["raw"] else None, r["status"]) for r in rows_read],
                                 [("a0", 255, "ok"), ("a6", 128, "ok"), ("b2", None, "ok")])
                self.assertTrue(close_to(float(rows_read[1]["value"]), volts(6, 128)), rows_read[1])
                self.assertEqual(rows_read[2]["value"], "1")

    def test_a_port_that_cannot_be_used_stops_the_run_with_its_reason(self):
        held = self.serve(rfc2217=True)
        other_host = held.hold()
        self.addCleanup(other_host.close)
        held_raw = self.serve(rfc2217=False)
        other_raw = held_raw.hold()
        self.addCleanup(other_raw.close)
        nobody = "rfc2217://127.0.0.1:%d" % free_port()
        rows = [
            (nobody, "no server", '"%s": no server at 127.0.0.1:%s' % (nobody, nobody.rsplit(":", 1)[1]),
             "nobody listens there"),
            (held.url, "held by another program",
             '"%s" is held by another host: the server said "Port already in use" and hung up' % held.url,
             "ser2net serves another host (telnet)"),
            (held_raw.url, "held by another program", '"%s" is held by another host: the server said "Port'
             % held_raw.url, "ser2net serves another host (raw)"),
            ("socket://127.0.0.1", "not a port URL", '"socket://127.0.0.1" is not a port URL', "no port number"),
            ("telnet://127.0.0.1:23", "not a port URL", '"telnet://127.0.0.1:23" is not a port URL',
             "a scheme the library does not take"),
        ]
        for url, state, sentence, why in rows:
            with self.subTest(why=why):
                started = time.monotonic()
                result = acq("--port", url, "read", "0")
                self.assertLess(time.monotonic() - started, 5, "the probe is bounded")
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("acq: COM1: " + sentence, result.stderr)
                self.assertEqual(result.stdout, "")
                info = acq("--port", url, "info")
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertIn("(from --port; ACQDRV_COM1 maps it): %s\n             %s" % (state, sentence),
                              info.stdout)


def loopback_name():
    """A host name other than localhost that /etc/hosts gives as 127.0.0.1,
    so that the resolver's own path is taken; None when there is none."""
    try:
        with open("/etc/hosts") as hosts:
            for line in hosts:
                fields = line.split("#")[0].split()
                for name in fields[1:] if fields and fields[0] == "127.0.0.1" else []:
                    if name != "localhost":
                        return name
    except OSError:
        pass
    return None


def resolver_reason(name):
    """What the system's resolver says of a name that it cannot resolve."""
    import socket
    try:
        socket.getaddrinfo(name, 1, type=socket.SOCK_STREAM)
    except socket.gaierror as e:
        return e.strerror
    return None


class TestNetworkNames(unittest.TestCase):
    """Host names and the forms of a port URL, each told in its own words."""

    def serve(self, **options):
        sim = Simulator(*FIXED)
        self.addCleanup(sim.close)
        server = Ser2net(sim.path, **options)
        self.addCleanup(server.close)
        return sim, server

    def test_a_name_of_this_machine_reads_as_its_address_does(self):
        name = loopback_name()
        if name is None:
            self.skipTest("no name but localhost for 127.0.0.1 in /etc/hosts")
        for rfc2217 in (True, False):
            with self.subTest(rfc2217=rfc2217):
                _, server = self.serve(rfc2217=rfc2217)
                url = server.url.replace("127.0.0.1", name)
                result = acq("--port", url, "read", "--csv", "0")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertIn("a0,", result.stdout)
                self.assertIn(",255,ok", result.stdout)

    def test_a_name_that_does_not_resolve_says_the_resolvers_reason(self):
        name = "orphy-bench.invalid"
        reason = resolver_reason(name)
        self.assertIsNotNone(reason, "a .invalid name never resolves")
        url = "rfc2217://%s:2217" % name
        result = acq("--port", url, "read", "0")
        self.assertEqual(result.returncode, 1)
        self.assertIn('acq: COM1: "%s": the host name %s cannot be resolved (%s;' % (url, name, reason), result.stderr)
        info = acq("--port", url, "info")
        self.assertIn("maps it): unknown host\n", info.stdout)

    def test_rfc2217_at_a_raw_server_says_socket_may_be_meant(self):
        sim, server = self.serve(rfc2217=False)
        url = server.url.replace("socket://", "rfc2217://")
        started = time.monotonic()
        result = acq("--port", url, "read", "0")
        self.assertLess(time.monotonic() - started, 8, "bounded by the wait for a greeting and for the hang-up")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("speaks no Telnet", result.stderr)
        self.assertIn("%s may be meant" % server.url, result.stderr)
        self.assertEqual(sim.received(), b"", "nothing reached the device: no Telnet bytes, no command")

    def test_a_telnet_server_that_greets_and_hangs_up_is_no_absent_server(self):
        import socket
        import threading
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)

        def greet_and_hang_up():
            # as a server that cannot open its serial device: WILL SUPPRESS-GO-AHEAD, then gone
            try:
                while True:
                    connection, _ = listener.accept()
                    connection.sendall(bytes([255, 251, 3]))
                    connection.close()
            except OSError:
                pass

        threading.Thread(target=greet_and_hang_up, daemon=True).start()
        url = "rfc2217://127.0.0.1:%d" % listener.getsockname()[1]
        result = acq("--port", url, "read", "0")
        self.assertEqual(result.returncode, 1)
        self.assertIn('acq: COM1: "%s": the server at 127.0.0.1:%d took the connection and hung up'
                      % (url, listener.getsockname()[1]), result.stderr)
        self.assertNotIn("no server", result.stderr)

    def test_malformed_urls_are_refused_unconnected(self):
        import socket
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        rows = [
            ("rfc2217:/127.0.0.1:%d" % port, "one slash: a mistyped URL, not a file"),
            ("socket:127.0.0.1:%d" % port, "no slash"),
            ("rfc2217://[127.0.0.1]:%d" % port, "brackets hold an IPv6 address, never an IPv4 one"),
        ]
        for url, why in rows:
            with self.subTest(why=why):
                result = acq("--port", url, "read", "0")
                self.assertEqual(result.returncode, 1)
                self.assertIn('acq: COM1: "%s" is not a port URL' % url, result.stderr)
                self.assertNotIn("does not exist", result.stderr)
                info = acq("--port", url, "info")
                self.assertIn("maps it): not a port URL\n", info.stdout)
                listener.settimeout(0)
                with self.assertRaises(BlockingIOError, msg="no connection was made"):
                    listener.accept()


class TestSingleClientServer(unittest.TestCase):
    """python3-serial's RFC 2217 example server, which serves one client at a
    time and takes up to about 3 s to let one go, in front of socat as a raw
    relay of the simulator's pty."""

    def setUp(self):
        self.sim = Simulator(*FIXED)
        self.addCleanup(self.sim.close)
        self.server = SingleClientServer(self.sim.path)
        self.addCleanup(self.server.close)

    def test_read_info_and_log_back_to_back(self):
        rows = [
            (["read", "--csv", "0", "6"], "the first run"),
            (["read", "--csv", "0", "6"], "a run right after: the server is still letting the last one go"),
            (["info"], "info in the same state"),
            (["log", "--count", "2", "--interval", "0.2", "0", "6"], "a log after info"),
            (["read", "--csv", "0", "6"], "a read after the log"),
        ]
        for args, why in rows:
            with self.subTest(why=why):
                started = time.monotonic()
                result = acq("--port", self.server.url, *args)
                took = time.monotonic() - started
                self.assertEqual(result.returncode, 0, "%s\n%s" % (result.stdout, result.stderr))
                self.assertNotIn("did not take Com Port Control", result.stderr)
                self.assertNotIn("no server", result.stderr + result.stdout)
                self.assertNotIn("no reply", result.stderr)
                self.assertLess(took, 12, "the server's turn and its letting go are bounded")
                if args[0] == "info":
                    self.assertIn("ready, Telnet with Com Port Control; 9600 8N1 accepted", result.stdout)
                elif args[0] == "read":
                    rows_read = list(csv.DictReader(io.StringIO(result.stdout)))
                    self.assertEqual([(r["channel"], r["raw"], r["status"]) for r in rows_read],
                                     [("a0", "255", "ok"), ("a6", "128", "ok")])
                else:
                    lines = result.stdout.splitlines()
                    self.assertEqual(len(lines), 3, result.stdout)
                    self.assertTrue(all(line.endswith(",5,0.5019607843137255") for line in lines[1:]), result.stdout)

    def test_a_server_serving_another_client_is_busy(self):
        other = self.server.hold()
        self.addCleanup(other.close)
        started = time.monotonic()
        result = acq("--port", self.server.url, "read", "0")
        self.assertLess(time.monotonic() - started, 8)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn('acq: COM1: "%s" is busy: the server at 127.0.0.1:%d took the connection but did not serve '
                      "it within 4 s (it serves one client at a time" % (self.server.url, self.server.port),
                      result.stderr)
        self.assertNotIn("no server", result.stderr)


class TestRead(FixedCase):
    def test_table_shows_names_ranges_volts_and_counts(self):
        out = self.run_acq("read").stdout
        for c in range(8):
            with self.subTest(channel=c):
                line = re.search(r"^  a%d  (Voie %d \(V\)) +0-(\S+) V +(\S+) +(\d+)$" % (c, c), out, re.M)
                self.assertIsNotNone(line, out)
                self.assertEqual(float(line.group(2)), RANGES[c])
                self.assertEqual(line.group(3), "%.*f" % (DECIMALS[c], volts(c, FIXED_COUNTS[c])))
                self.assertEqual(int(line.group(4)), FIXED_COUNTS[c])
        for b in range(6):
            with self.subTest(binary=b):
                self.assertRegex(out, r"(?m)^  b%d  Entrée binaire %d +%d$" % (b, b, 1 if b == 2 else 0))

    def test_csv_parses_back_to_the_readings(self):
        rows = list(csv.DictReader(io.StringIO(self.run_acq("read", "--csv").stdout)))
        self.assertEqual([r["channel"] for r in rows], ["a%d" % c for c in range(8)] + ["b%d" % b for b in range(6)])
        for c in range(8):
            with self.subTest(channel=c):
                row = rows[c]
                self.assertEqual(row["name"], "Voie %d (V)" % c)
                self.assertTrue(close_to(float(row["value"]), volts(c, FIXED_COUNTS[c])), row)
                self.assertEqual((row["unit"], int(row["raw"]), row["status"]), ("V", FIXED_COUNTS[c], "ok"))
        for b in range(6):
            row = rows[8 + b]
            self.assertEqual((row["name"], row["value"], row["status"]),
                             ("Entrée binaire %d" % b, "1" if b == 2 else "0", "ok"))

    def test_json_gives_exact_values_and_the_raw_reply(self):
        data = json.loads(self.run_acq("read", "0", "6", "b2", "--json").stdout)
        self.assertEqual((data["module"], data["port"], data["device"]), ("ACQDRV1", "COM1", self.sim.path))
        r0, r6, b2 = data["readings"]
        self.assertEqual((r0["value"], r0["raw"], r0["reply"]), (5.0, 255, "255\r"))
        self.assertEqual((r6["value"], r6["raw"]), (0.5019607843137255, 128))
        self.assertEqual((b2["name"], b2["value"], b2["reply"]), ("Entrée binaire 2", 1, "1\r"))

    def test_selection_goes_on_the_wire_in_the_order_given(self):
        self.sim.received()
        out = self.run_acq("read", "a3", "b2", "0").stdout
        self.assertEqual(self.sim.received(), b"XEA 3\rXEBIT 2\rXEA 0\r")
        self.assertLess(out.index("a3"), out.index("a0"))

    def test_counts_through_ea(self):
        self.sim.received()
        out = self.run_acq("read", "7", "--counts").stdout
        self.assertEqual(self.sim.received(), b"XEA 7\r")
        self.assertRegex(out, r"(?m)^  a7  Voie 7 \(V\) +0-2 V +51$")

    def test_second_module_on_com2(self):
        data = json.loads(self.run_acq("--module", "ACQDRV2", "read", "0", "--json").stdout)
        self.assertEqual((data["port"], data["readings"][0]["value"]), ("COM2", 5.0))


class TestFaults(FixedCase):
    OPTIONS = []

    def test_silent_device_stops_after_one_reading(self):
        self.sim.command("fault silent")
        self.sim.received()
        started = time.monotonic()
        result = self.run_acq("read", code=1)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("no reply from the device on COM1 (%s)" % self.sim.path, result.stderr)
        self.assertEqual(self.sim.received(), b"XEA 0\r")

    def test_bad_replies_show_with_their_text_and_fail_the_run(self):
        self.sim.command("fault garbage")
        out = self.run_acq("read", "0", "b1", code=1).stdout
        self.assertRegex(out, r'(?m)^  a0  Voie 0 \(V\) +0-5 V +bad reply +-  reply "ab\?c\\r"$')
        self.assertRegex(out, r'(?m)^  b1  Entrée binaire 1 +bad reply  reply "ab\?c\\r"$')
        rows = list(csv.DictReader(io.StringIO(self.run_acq("read", "0", "--csv", code=1).stdout)))
        self.assertEqual((rows[0]["value"], rows[0]["status"]), ("", "bad reply"))

    def test_reply_without_carriage_return_is_no_reply(self):
        self.sim.command("fault no-cr")
        data = json.loads(self.run_acq("read", "b0", "0", "--json", code=1).stdout)
        # the first reading got characters, so the device is not silent: both are read
        self.assertEqual([r["status"] for r in data["readings"]], ["no reply", "no reply"])


class TestSet(FixedCase):
    def test_outputs_reach_the_device_and_the_record(self):
        rows = [
            (["set", "analog", "2.5"], b"XSA 128\r", (128, "000000"),
             "sent SAD(0, 2.5) = 2.5; recorded RSA(0) = 128, RSAD(0) = 2.5098 V", "volts through SAD"),
            (["set", "analog", "--raw", "100"], b"XSA 100\r", (100, "000000"),
             "SA(0, 100) = 100; recorded RSA(0) = 100", "raw value through SA"),
            (["set", "analog", "--raw", "0"], b"XSA 0\r", (0, "000000"),
             "sent and recorded the value all the same", "SA answers -777 for 0 but sends it"),
            (["set", "bit", "3", "1"], b"XSBIT 3\r", (0, "000100"), "SB(3, 1) = 1; recorded RSB(3) = 1", "bit on"),
            (["set", "bit", "3", "0"], b"XRBIT 3\r", (0, "000000"), "SB(3, 0) = 0; recorded RSB(3) = 0", "bit off"),
            (["set", "analog", "1.5", "bit", "0", "1", "outputs"], b"XSA 76\rXSBIT 0\r", (76, "100000"),
             "RSA(0)  = 76", "chained with outputs, which shows the record"),
        ]
        for args, wire, device, shown, why in rows:
            with self.subTest(why=why), Simulator() as sim:
                if args[:2] == ["set", "bit"] and args[3] == "0":
                    self.assertEqual(acq("--port", sim.path, "set", "bit", args[2], "1").returncode, 0)
                sim.received()
                result = acq("--port", sim.path, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(shown, result.stdout)
                # the device confirms nothing: acq says that it sent
                self.assertIn('the device does not acknowledge outputs: "sent" is all that is known', result.stdout)
                self.assertEqual(sim.received(), wire)
                self.assertEqual(sim.outputs(), device)

    def test_outputs_alone_shows_a_fresh_record(self):
        self.sim.received()
        out = self.run_acq("outputs").stdout
        self.assertIn("RSA(0)  = 0", out)
        self.assertEqual(len(re.findall(r"RSB\(\d\)  = 0", out)), 6)
        self.assertEqual(self.sim.received(), b"", "outputs sends nothing")


class TestLog(FixedCase):
    def test_count_rows_to_csv_and_plot(self):
        path, plot = self.file("run.csv"), self.file("run.svg")
        result = self.run_acq("log", "0", "b2", "--count", "4", "--interval", "0.2", "--csv", path, "--plot", plot)
        rows = csv_rows(path)
        self.assertEqual(rows[0], ["timestamp", "elapsed_s", "Voie 0 (V)", "Entrée binaire 2"])
        self.assertEqual(len(rows), 5)
        stamps = [datetime.datetime.fromisoformat(r[0]) for r in rows[1:]]
        gaps = [(b - a).total_seconds() for a, b in zip(stamps, stamps[1:])]
        self.assertTrue(all(0.15 < g < 0.5 for g in gaps), gaps)
        # the elapsed seconds are the time column's own, from the run's start, in milliseconds
        elapsed = [float(r[1]) for r in rows[1:]]
        self.assertTrue(all(re.fullmatch(r"\d+\.\d{3}", r[1]) for r in rows[1:]), rows)
        self.assertLess(elapsed[0], 0.05)
        for stamp, seconds in zip(stamps, elapsed):
            self.assertAlmostEqual((stamp - stamps[0]).total_seconds(), seconds - elapsed[0], delta=0.005)
        self.assertEqual([(float(r[2]), r[3]) for r in rows[1:]], [(5.0, "1")] * 4)
        # stderr is no terminal here: plain lines, never redrawn in place
        self.assertIn("log: 1/4 rows, ", result.stderr)
        self.assertNotIn("\r", result.stderr)
        self.assertIn("log: done, 4 rows written to " + path, result.stderr)

        root = ElementTree.parse(plot).getroot()
        self.assertEqual(root.tag, SVG + "svg")
        title = root.find(SVG + "text")
        label = root.find(SVG + "g").find(SVG + "text")
        # baselines: the label's capitals start font-size above its own
        self.assertGreater(float(label.get("y")) - float(label.get("font-size")), float(title.get("y")) + 4,
                           "the title overlaps the first panel's label")
        panels = root.findall(SVG + "g")
        self.assertEqual(len(panels), 2)
        for panel, name in zip(panels, ["Voie 0 (V)", "Entrée binaire 2"]):
            self.assertEqual(panel.find(SVG + "text").text, name)
            lines = panel.findall(SVG + "polyline")
            self.assertEqual(len(lines), 1)
            self.assertEqual(len(lines[0].get("points").split()), 4)

    def test_duration_and_standard_output(self):
        result = self.run_acq("log", "1", "--duration", "1", "--interval", "0.25")
        rows = list(csv.reader(io.StringIO(result.stdout)))
        self.assertEqual(rows[0], ["timestamp", "elapsed_s", "Voie 1 (V)"])
        self.assertEqual(len(rows), 5, result.stdout)
        self.assertIn("written to standard output", result.stderr)

    def test_default_channels_are_the_eight_analog_inputs(self):
        rows = list(csv.reader(io.StringIO(self.run_acq("log", "--count", "1", "--interval", "0").stdout)))
        self.assertEqual(rows[0][2:], ["Voie %d (V)" % c for c in range(8)])
        for c in range(8):
            self.assertTrue(close_to(float(rows[1][2 + c]), volts(c, FIXED_COUNTS[c])), rows[1])

    def test_ctrl_c_ends_cleanly_and_keeps_every_row(self):
        path, plot = self.file("run.csv"), self.file("run.svg")
        process = subprocess.Popen([ACQ, "--port", self.sim.path, "log", "0", "1", "--interval", "0.1",
                                    "--csv", path, "--plot", plot],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 4))
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=10)
        self.assertEqual(process.returncode, 130, err)
        rows = csv_rows(path)
        written = int(re.search(r"log: interrupted, (\d+) rows written", err).group(1))
        self.assertEqual(len(rows) - 1, written)
        for row in rows[1:]:
            self.assertEqual(len(row), 4)
            self.assertEqual(float(row[2]), 5.0)
            self.assertTrue(close_to(float(row[3]), volts(1, 24)), row)
        points = ElementTree.parse(plot).getroot().find(SVG + "g").find(SVG + "polyline").get("points")
        self.assertEqual(len(points.split()), written)

    def test_failed_readings_leave_empty_cells_and_gaps(self):
        path, plot = self.file("run.csv"), self.file("run.svg")
        process = subprocess.Popen([ACQ, "--port", self.sim.path, "log", "0", "--interval", "0.15", "--count", "12",
                                    "--csv", path, "--plot", plot],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 3))
        self.sim.command("fault garbage")
        count = len(csv_rows(path))
        self.assertTrue(wait_for(lambda: len(csv_rows(path)) >= count + 3))
        self.sim.command("fault none")
        out, err = process.communicate(timeout=20)
        self.assertEqual(process.returncode, 0, err)
        values = [row[2] for row in csv_rows(path)[1:]]
        self.assertEqual(len(values), 12)
        self.assertEqual(values[0], "5")
        self.assertEqual(values[-1], "5")
        self.assertIn("", values)
        self.assertRegex(err, r"\(\d+ readings missing: empty cells\)")
        panel = ElementTree.parse(plot).getroot().find(SVG + "g")
        self.assertGreaterEqual(len(panel.findall(SVG + "polyline")) + len(panel.findall(SVG + "circle")), 2)

    def test_a_run_that_never_started_leaves_no_file(self):
        """No reply to the first reading: nothing of the run is kept, so that
        the retry once the cable is fixed needs no --force."""
        header = "timestamp,elapsed_s,Voie 0 (V)\n"
        held = header + "2026-01-01T00:00:00.000+00:00,0.000,5\n"
        rows = [
            # (what run.csv holds before, flags, why)
            (None, [], "a file made for the run goes again"),
            ("", ["--append"], "an empty file to append to stays empty, without a lone header"),
            (held, ["--append"], "a file appended to keeps what it held"),
        ]
        self.sim.command("fault silent")
        for before, flags, why in rows:
            with self.subTest(why=why), tempfile.TemporaryDirectory() as tmp:
                path, plot = os.path.join(tmp, "run.csv"), os.path.join(tmp, "run.svg")
                if before is not None:
                    with open(path, "w") as f:
                        f.write(before)
                result = self.run_acq("log", "0", "--count", "5", "--csv", path, "--plot", plot, *flags, code=1)
                self.assertIn("no reply from the device on COM1 (%s) within a second" % self.sim.path, result.stderr)
                self.assertNotIn("log: done", result.stderr)
                self.assertFalse(os.path.exists(plot), "no plot of a run that did not start")
                if before is None:
                    self.assertFalse(os.path.exists(path), "a header-only file would block the retry")
                else:
                    with open(path) as f:
                        self.assertEqual(f.read(), before)
        result = self.run_acq("log", "0", "--count", "5", code=1)
        self.assertEqual(result.stdout, "", "not even the header on standard output")

        # the device back: the same command line works as it stands
        path, plot = self.file("run.csv"), self.file("run.svg")
        self.run_acq("log", "0", "--count", "2", "--interval", "0", "--csv", path, "--plot", plot, code=1)
        self.assertFalse(os.path.exists(path))
        self.sim.command("fault none")
        self.run_acq("log", "0", "--count", "2", "--interval", "0", "--csv", path, "--plot", plot)
        self.assertEqual([row[2] for row in csv_rows(path)[1:]], ["5", "5"])

    def test_every_reading_failing_fails_the_run(self):
        """A device that answers, but never with a reading: the run goes to its
        end (the device is there), keeps its rows of empty cells and exits 1."""
        rows = [
            ("garbage", "a reply without a number"),
            ("no-cr", "a reply that never ends: characters, so no silent device"),
        ]
        for fault, why in rows:
            with self.subTest(why=why):
                self.sim.command("fault " + fault)
                path, plot = self.file(fault + ".csv"), self.file(fault + ".svg")
                result = self.run_acq("log", "0", "b1", "--count", "3", "--interval", "0.1", "--csv", path,
                                      "--plot", plot, code=1)
                self.assertIn("log: done, 3 rows written to %s (6 readings missing: empty cells)" % path, result.stderr)
                self.assertIn("log: not one reading succeeded: every cell of the run is empty", result.stderr)
                self.assertNotIn("stopped answering", result.stderr)
                rows_written = csv_rows(path)[1:]
                self.assertEqual([row[2:] for row in rows_written], [["", ""]] * 3)
                self.assertTrue(os.path.exists(plot))
        self.sim.command("fault none")

    def test_csv_dialects(self):
        """What a spreadsheet in a French locale reads as numbers: ';' between
        fields and a decimal comma; the plain form for every other program."""
        rows = [
            # (option, separator, decimal, why)
            ([], ",", ".", "plain by default"),
            (["--csv-dialect", "plain"], ",", ".", "plain when asked"),
            (["--csv-dialect", "french"], ";", ",", "French: semicolons and decimal commas"),
        ]
        expected = [5.0, volts(4, 255), volts(6, 128), 1.0]
        for number, (option, separator, decimal, why) in enumerate(rows):
            with self.subTest(why=why):
                path = self.file("dialect%d.csv" % number)
                self.run_acq("log", "0", "4", "6", "b2", "--count", "3", "--interval", "0.1", "--csv", path, *option)
                with open(path, newline="", encoding="utf-8") as f:
                    table = list(csv.reader(f, delimiter=separator))
                self.assertEqual(table[0], ["timestamp", "elapsed_s", "Voie 0 (V)", "Voie 4 (V)", "Voie 6 (V)",
                                            "Entrée binaire 2"])
                other = "," if decimal == "." else "."
                for row in table[1:]:
                    self.assertEqual(len(row), 6, row)
                    self.assertNotIn(other, "".join(row[1:]), "no other decimal mark in the numbers")
                    self.assertIn(decimal, row[1])
                    numbers = [float(cell.replace(decimal, ".")) for cell in row[2:]]
                    for got, want in zip(numbers, expected):
                        self.assertTrue(close_to(got, want), row)
                # a run in the other dialect is not appended to it
                flip = ["--csv-dialect", "plain" if separator == ";" else "french"]
                result = self.run_acq("log", "0", "4", "6", "b2", "--count", "1", "--csv", path, "--append", *flip,
                                      code=1)
                self.assertIn("holds other columns", result.stderr)
                self.assertEqual(len(csv_rows(path)), 4)


# acq demo where the system gives no pseudo-terminal: a mount namespace of its
# own in which /dev/ptmx is /dev/null, so that neither acq nor the simulator
# can open one. None where this machine does not allow it.
def without_ptys(*args):
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /dev/null /dev/ptmx"], capture_output=True)
    if probe.returncode != 0:
        return None
    return ["unshare", "-m", "sh", "-c", 'mount --bind /dev/null /dev/ptmx && exec "$@"', "sh", ACQ, *args]


def start_log(port, *args):
    return subprocess.Popen([ACQ, "--port", port, "log", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def trailing_silence(path):
    """Seconds from the first of the rows without a reading at the end of a
    log's CSV to the last of them; 0 when the last row has a reading."""
    rows = csv_rows(path)[1:] if os.path.exists(path) else []
    silent = trailing_empty_rows(path)
    return float(rows[-1][1]) - float(rows[-silent][1]) if silent else 0.0


def trailing_empty_rows(path):
    """Rows at the end of a log's CSV without one reading."""
    rows = csv_rows(path)[1:] if os.path.exists(path) else []
    count = 0
    for row in reversed(rows):
        if any(row[2:]):
            break
        count += 1
    return count


class TestDeviceLost(unittest.TestCase):
    """A device that stops answering in the middle of a log: when that is
    said, what is kept, the exit code; or the wait for it with --wait-device."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def file(self, name):
        return os.path.join(self.tmp.name, name)

    def test_a_device_gone_ends_the_log_with_the_time_it_stopped(self):
        # The port is a link of the test's own, taken away before its pty goes:
        # the pty's number is free then, and another program's pty may get it.
        rows = [
            ("kill", True, "the simulator killed: its pty hangs up for good"),
            ("fault silent", False, "the interface switched off behind a port that stays"),
            ("hangup", True, "the adapter pulled out: the line hangs up and the port is gone"),
        ]
        for how, unplug, why in rows:
            link = self.file(how.replace(" ", "-") + ".tty")
            with self.subTest(why=why), Simulator(*FIXED, "--link", link) as sim:
                path, plot = self.file(how + ".csv"), self.file(how + ".svg")
                process = start_log(link, "0", "1", "--interval", "0.5", "--count", "40", "--csv", path,
                                    "--plot", plot)
                self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 5))
                if unplug:
                    os.unlink(link)
                if how == "kill":
                    sim.process.kill()
                    sim.process.wait()
                else:
                    self.assertTrue(sim.command(how).startswith("OK"))
                gone = time.monotonic()
                out, err = process.communicate(timeout=60)
                took = time.monotonic() - gone

                self.assertEqual(process.returncode, 3, err)
                taken = csv_rows(path)[1:]
                self.assertTrue(all(len(row) == 4 for row in taken), taken)
                answered = [row for row in taken if any(row[2:])]
                silent = taken[len(answered):]
                self.assertEqual(taken[:len(answered)], answered, "rows with readings, then rows without")
                self.assertGreaterEqual(len(answered), 4)
                self.assertTrue(all(float(row[2]) == 5.0 and (row[3] == "" or close_to(float(row[3]), volts(1, 24)))
                                    for row in answered), answered)
                stopped = re.search(r"log: the device stopped answering at (\S+): no reply for ([\d.]+) s, over "
                                    r"(\d+) rows\n", err)
                self.assertIsNotNone(stopped, err)
                self.assertEqual(stopped.group(1), silent[0][0], "the time is the first row without a reply")
                self.assertGreaterEqual(float(stopped.group(2)), 5)
                self.assertEqual(int(stopped.group(3)), len(silent))
                self.assertGreaterEqual(len(silent), 2)
                self.assertIn("log: stopped, %d rows written to %s, the last %d rows without a reply (%d readings "
                              "missing: empty cells)" % (len(taken), path, len(silent), 2 * len(taken) - sum(
                                  1 for row in taken for cell in row[2:] if cell)), err)
                self.assertNotIn("log: done", err)
                self.assertNotIn("longer than the interval", err, "readings that wait out their second are no overrun")
                self.assertLess(took, 20, "said within seconds, not at the end of the count")
                panel = ElementTree.parse(plot).getroot().find(SVG + "g")
                self.assertEqual(sum(len(line.get("points").split()) for line in panel.findall(SVG + "polyline")) +
                                 len(panel.findall(SVG + "circle")), len(answered), "the plot has every reading")

    def test_wait_device_goes_on_across_an_unplug_and_says_when_it_is_back(self):
        link = self.file("orphy")
        path = self.file("run.csv")
        with Simulator(*FIXED, "--link", link) as sim:
            process = start_log(link, "0", "--interval", "0.25", "--count", "40", "--wait-device", "--csv", path)
            self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 4))
            # the adapter pulled out: the port goes, then its line hangs up
            os.unlink(link)
            self.assertTrue(sim.command("hangup").startswith("OK"))
            # away until the log has called it gone (5 s of rows of a second each); plugged in
            # again on a new pty, to which the simulator points the port's link
            self.assertTrue(wait_for(lambda: trailing_empty_rows(path) >= 7, timeout=30))
            self.assertTrue(sim.command("replug").startswith("PTY "))
            out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err)
        taken = csv_rows(path)[1:]
        self.assertEqual(len(taken), 40)
        values = [row[2] for row in taken]
        gap = [i for i, value in enumerate(values) if value == ""]
        self.assertEqual(gap, list(range(gap[0], gap[-1] + 1)), "one stretch without readings")
        self.assertEqual(values[:gap[0]] + values[gap[-1] + 1:], ["5"] * (40 - len(gap)))
        lost = re.search(r"log: the device stopped answering at (\S+): no reply for [\d.]+ s, over \d+ rows; waiting "
                         r"for it to answer again \(--wait-device\)\n", err)
        self.assertIsNotNone(lost, err)
        self.assertEqual(lost.group(1), taken[gap[0]][0])
        back = re.search(r"log: the device answers again at (\S+), after ([\d.]+) s without a reply\n", err)
        self.assertIsNotNone(back, err)
        self.assertEqual(back.group(1), taken[gap[-1] + 1][0])
        self.assertAlmostEqual(float(back.group(2)), float(taken[gap[-1] + 1][1]) - float(taken[gap[0]][1]), delta=0.06)
        self.assertLess(err.index(lost.group(0)), err.index(back.group(0)))
        self.assertIn("log: done, 40 rows written to %s (%d readings missing: empty cells)\n" % (path, len(gap)), err)
        self.assertNotIn("has not answered", err)

    def test_a_network_server_that_goes_and_comes_back(self):
        """Through a real ser2net: its server killed mid-log is a device gone;
        with --wait-device, a server started again on its port brings it back."""
        path = self.file("net.csv")
        with Simulator(*FIXED) as sim:
            server = Ser2net(sim.path)
            try:
                process = start_log(server.url, "0", "--interval", "0.25", "--count", "60", "--wait-device",
                                    "--csv", path)
                self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 4))
                server.close()
                # the 5 s of the rule, and a little more
                self.assertTrue(wait_for(lambda: trailing_silence(path) >= 6, timeout=30))
                server = Ser2net(sim.path, port=server.port)
                out, err = process.communicate(timeout=60)
            finally:
                server.close()
        self.assertEqual(process.returncode, 0, err)
        taken = csv_rows(path)[1:]
        values = [row[2] for row in taken]
        gap = [i for i, value in enumerate(values) if value == ""]
        self.assertEqual(gap, list(range(gap[0], gap[-1] + 1)), "one stretch without readings")
        self.assertEqual(values[:gap[0]] + values[gap[-1] + 1:], ["5"] * (60 - len(gap)))
        self.assertRegex(err, r"log: the device stopped answering at %s: no reply for [\d.]+ s, over \d+ rows; "
                              r"waiting for it to answer again \(--wait-device\)\n" % re.escape(taken[gap[0]][0]))
        self.assertRegex(err, r"log: the device answers again at %s, after [\d.]+ s without a reply\n"
                         % re.escape(taken[gap[-1] + 1][0]))

    def test_wait_device_that_never_ends_exits_3(self):
        link = self.file("orphy")
        path = self.file("run.csv")
        with Simulator(*FIXED, "--link", link) as sim:
            process = start_log(link, "0", "1", "--interval", "0.25", "--count", "9", "--wait-device", "--csv", path)
            self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 3))
            os.unlink(link)
            self.assertTrue(sim.command("hangup").startswith("OK"))
            out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 3, err)
        taken = csv_rows(path)[1:]
        self.assertEqual(len(taken), 9)
        silent = trailing_empty_rows(path)
        self.assertGreaterEqual(silent, 3)
        first = taken[-silent]
        self.assertIn("log: done, 9 rows written to %s, the last %d rows without a reply" % (path, silent), err)
        self.assertIn("log: the device has not answered since %s\n" % first[0], err)
        # once gone, a row asks its first channel only: one second of waiting, not one per channel
        lost_at = float(re.search(r"no reply for ([\d.]+) s", err).group(1)) + float(first[1])
        later = [float(row[1]) for row in taken[-silent:] if float(row[1]) >= lost_at - 0.01]
        self.assertGreaterEqual(len(later), 2, taken)
        steps = [b - a for a, b in zip(later, later[1:])]
        self.assertTrue(all(step < 1.8 for step in steps), (steps, taken))
        before = [float(row[1]) for row in taken[-silent:] if float(row[1]) < lost_at - 0.01]
        self.assertTrue(all(b - a > 1.9 for a, b in zip(before, before[1:])), "two readings' wait a row before")


def svg_points(element):
    return [tuple(float(v) for v in point.split(",")) for point in element.get("points").split()]


def panel_names(panel):
    """The channels drawn in a panel, from the titles of its lines."""
    names = []
    for line in panel:
        title = line.find(SVG + "title")
        if line.tag in (SVG + "polyline", SVG + "circle") and title is not None and title.text not in names:
            names.append(title.text)
    return names


class TestPlot(FixedCase):
    """The SVG after the run: binary inputs as steps, analog inputs on their
    ranges, the start in the title, and panels as the layout says."""

    def test_steps_ranges_and_the_start_in_the_title(self):
        path, plot = self.file("run.csv"), self.file("run.svg")
        process = start_log(self.sim.path, "0", "4", "b2", "--interval", "0.1", "--count", "18", "--csv", path,
                            "--plot", plot)
        self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 5))
        self.sim.command("bit 2 0")
        self.assertTrue(wait_for(lambda: len(csv_rows(path)) >= 11))
        self.sim.command("bit 2 1")
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)
        taken = csv_rows(path)[1:]
        states = [row[4] for row in taken]
        changes = sum(1 for a, b in zip(states, states[1:]) if a != b)
        self.assertGreaterEqual(changes, 2, states)

        root = ElementTree.parse(plot).getroot()
        title = root.find(SVG + "title").text
        start = re.search(r"(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d) ([+-]\d\d:\d\d)", title)
        self.assertIsNotNone(start, title)
        started = datetime.datetime.fromisoformat("%sT%s%s" % start.groups())
        first = datetime.datetime.fromisoformat(taken[0][0])
        self.assertTrue(started <= first < started + datetime.timedelta(seconds=1), (title, taken[0][0]))
        self.assertRegex(title, r"^Orphy GTS, Com1: run of %s, 18 rows over \d+\.\d s$" % re.escape(start.group(0)))

        panels = root.findall(SVG + "g")
        self.assertEqual([panel_names(p) for p in panels], [["Voie 0 (V)"], ["Voie 4 (V)"], ["Entrée binaire 2"]])
        for panel, top in zip(panels[:2], [5, 0.1]):
            frame = panel.find(SVG + "rect")
            labels = [float(t.text) for t in panel.findall(SVG + "text") if t.get("text-anchor") == "end"]
            self.assertEqual((labels[0], labels[-1]), (0, top), "the axis is the input's range")
            # both inputs read full scale: their lines run along the top of their own panels
            points = svg_points(panel.find(SVG + "polyline"))
            self.assertEqual({y for x, y in points}, {float(frame.get("y"))})

        lanes = panels[2]
        self.assertEqual(lanes.find(SVG + "text").text, "Entrée binaire 2")
        steps = lanes.findall(SVG + "polyline")
        self.assertEqual(len(steps), 1)
        points = svg_points(steps[0])
        self.assertEqual(len(points), len(taken) + changes, "a corner at each change, none where the state stays")
        segments = list(zip(points, points[1:]))
        self.assertTrue(all(a[0] == b[0] or a[1] == b[1] for a, b in segments), "steps, never slopes")
        self.assertEqual(sum(1 for a, b in segments if a[0] == b[0]), changes)
        levels = sorted({y for x, y in points})
        self.assertEqual(len(levels), 2)
        self.assertEqual([y == levels[0] for x, y in points if True][0], states[0] == "1", "1 is the upper level")

    def test_layouts(self):
        analog = ["Voie %d (V)" % c for c in range(8)]
        binary = ["Entrée binaire %d" % b for b in range(6)]
        rows = [
            # (channels and options, analog panels, lanes, why)
            (["all"], [analog[0:4], analog[4:6], [analog[6]], [analog[7]]], binary,
             "auto: fourteen channels in four panels by range and the lanes"),
            (["all", "--plot-layout", "stacked"], [[name] for name in analog], binary, "stacked when asked"),
            (["all", "--plot-layout", "one-axis"], [analog], binary, "every analog input on one axis"),
            (["0", "4", "--plot-layout", "by-range"], [[analog[0]], [analog[4]]], [], "different ranges stay apart"),
            (["0-3", "--plot-layout", "by-range"], [analog[0:4]], [], "one range, one panel"),
            (["0", "1"], [[analog[0]], [analog[1]]], [], "auto: a few inputs stack"),
            (["b0", "b1"], [], binary[0:2], "binary inputs only: lanes only"),
        ]
        heights = {}
        for args, panels, lanes, why in rows:
            with self.subTest(why=why):
                path, plot = self.file("layout.csv"), self.file("layout.svg")
                self.run_acq("log", *args, "--count", "3", "--interval", "0", "--csv", path, "--plot", plot, "--force")
                root = ElementTree.parse(plot).getroot()
                groups = root.findall(SVG + "g")
                drawn = [panel_names(g) for g in groups if "lanes" not in g.get("class")]
                self.assertEqual(drawn, panels)
                lane_groups = [g for g in groups if "lanes" in g.get("class")]
                self.assertEqual([panel_names(g) for g in lane_groups], [lanes] if lanes else [])
                heights[" ".join(args)] = float(root.get("height"))
                if "one-axis" in args:
                    # input 4 at its full 0.1 V sits near the foot of a 0..5 V axis, input 0 at 5 V on top
                    frame = groups[0].find(SVG + "rect")
                    top, height = float(frame.get("y")), float(frame.get("height"))
                    lines = {line.find(SVG + "title").text: svg_points(line) for line in groups[0].findall(SVG + "polyline")}
                    self.assertEqual({y for x, y in lines[analog[0]]}, {top})
                    for x, y in lines[analog[4]]:
                        self.assertAlmostEqual(y, top + height * (1 - 0.1 / 5), delta=0.01)
        self.assertLess(heights["all"], 1200, "log all is no 2,400-unit tower")
        self.assertGreater(heights["all --plot-layout stacked"], heights["all"])


class TestDemo(unittest.TestCase):
    def test_tour_on_the_simulator(self):
        rows = [
            ([ACQ, "demo"], "/dev/pts/", ACQ + " --port /dev/pts/N read", "on a pseudo-terminal"),
            ([ACQ, "demo", "--tcp"], "socket://127.0.0.1:", ACQ + " --port socket://127.0.0.1:4000 read",
             "on loopback TCP when asked"),
            (without_ptys("demo"), "socket://127.0.0.1:", ACQ + " --port socket://127.0.0.1:4000 read",
             "on loopback TCP where the system has no pseudo-terminals"),
        ]
        for command, port, next_step, why in rows:
            with self.subTest(why=why):
                if command is None:
                    self.skipTest("no mount namespace of the test's own here (unshare -m)")
                self.check_tour(command, port, next_step)

    def check_tour(self, command, port, next_step):
        started = time.monotonic()
        result = subprocess.run(command, capture_output=True, timeout=60)
        result.stdout = result.stdout.decode("utf-8")
        result.stderr = result.stderr.decode("utf-8")
        took = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(took, 30)
        out = result.stdout
        self.assertRegex(out, r"Simulated Orphy GTS \(.*\) on %s" % re.escape(port))
        for name in DIRECTORY_NAMES:
            self.assertRegex(out, r"\b%s\(" % name)
        rows = re.findall(r"^ +(\d+) +([\d.]+)((?: +\S+){8}) \| +([\d.]+) +(\d+) \| +([01]{6})  ([01?]{6})$", out, re.M)
        self.assertEqual(len(rows), 6, out)
        inputs = [[float(v) for v in r[2].split()] for r in rows]
        for c in range(8):
            column = [row[c] for row in inputs]
            self.assertGreater(len(set(column)), 1, "input %d does not change: %s" % (c, column))
        # input 1 follows the analog output, the binary inputs the binary outputs
        self.assertEqual([row[1] for row in inputs], [float(r[3]) for r in rows])
        self.assertEqual([r[5] for r in rows], ["100000", "010000", "001000", "000100", "000010", "000001"])
        self.assertEqual([r[6] for r in rows], [r[5] for r in rows])
        self.assertRegex(out, r"the device is silent: +EAD\(0\) = -13\.7255 V -> no reply")
        self.assertRegex(out, r"EAD\(0\) = -15\.1176 V -> bad reply .*NEA\(0\) = \"ab\?c\\r\"")
        self.assertIn("EAD(8)       = -777", out)
        self.assertIn("WEP(0) = 1", out)
        self.assertIn("Entrée binaire 0", out)
        self.assertIn("Readings, 6 passes: each pass", out)
        # it ends with what to try next, with commands that run as printed
        steps = out[out.index("Next steps"):]
        self.assertIn(" --signal 0=sine:128:100:10 --loopback &", steps)
        self.assertIn(next_step, steps)

    def test_tour_on_a_named_device_skips_the_simulated_faults(self):
        with Simulator("--loopback") as sim:
            result = acq("demo", "--port", sim.path, "--passes", "1", timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            # said before the first output is driven, with what it drives and leaves
            first = result.stdout.splitlines()[1]
            self.assertEqual(first, "On the device at %s the tour drives real outputs: the analog output up to 3.3 V, "
                                    "and binary output 0 one at a time; it leaves them all at 0 (0 V, every binary "
                                    "output off). Ctrl-C stops it" % sim.path)
            self.assertIn("Readings, 1 pass: SAD sets the analog output", result.stdout)
            self.assertIn(ACQ + " --port " + sim.path + " read", result.stdout)
            self.assertNotIn("Faults", result.stdout)
            # the tour leaves the outputs at zero
            self.assertEqual(sim.outputs(), (0, "000000"))


class TestArguments(unittest.TestCase):
    """Bad command lines: exit code 2, a message naming the fault, nothing done."""

    def test_bad_arguments(self):
        rows = [
            (["read", "a8"], 'unknown channel "a8"', "no analog input 8"),
            (["read", "b6"], 'unknown channel "b6"', "no binary input 6"),
            (["log", "0-9"], 'unknown channel "0-9"', "range past the inputs"),
            (["set", "analog", "5.01"], "voltage 5.01 is outside 0..5 V", "above the output range"),
            (["set", "analog", "-0.1"], "voltage -0.1 is outside 0..5 V", "below the output range"),
            (["set", "analog", "nan"], "voltage nan is outside 0..5 V", "not a number is out of range"),
            (["set", "analog", "two"], 'voltage "two" is not a number', "not a number at all"),
            (["set", "analog"], "give VOLTS (0..5) or --raw N (0..255)", "nothing to set"),
            (["set", "analog", "1", "--raw", "3"], "VOLTS and --raw cannot be given together", "both forms at once"),
            (["set", "analog", "--raw", "2.5"], "raw value 2.5 is not a whole number (0..255)", "a raw value with decimals"),
            (["set", "analog", "--raw", "256"], "raw value 256 is outside 0..255", "raw above 255"),
            (["set", "bit", "6", "1"], "binary output 6 is outside 0..5", "no binary output 6"),
            (["set", "bit", "-1", "1"], "binary output -1 is outside 0..5", "negative output"),
            (["set", "bit", "2", "2"], "state 2 is outside 0..1", "a state that is neither 0 nor 1"),
            (["set", "bit", "2"], "missing STATE", "state missing"),
            (["set", "bit", "1", "1", "1"], "unexpected argument 1", "a word too many"),
            (["set"], "set needs what to set", "set alone"),
            (["log", "--count", "0"], "count 0 is outside 1..1000000000", "no rows"),
            (["log", "--interval", "-1"], "interval -1 is outside 0..86400 s", "negative interval"),
            (["log", "--interval", "86401"], "interval 86401 is outside 0..86400 s", "the real upper bound"),
            (["log", "--count", "3", "--duration", "2"], "--count and --duration cannot be given together", "two ends"),
            (["log", "--count", "2", "--count", "3"], "--count is given more than once", "an option twice"),
            (["log", "--interval"], "--interval needs a value", "an option without its value"),
            (["log", "--plot", "run.png"], "acq draws SVG only; name the file with .svg", "a plot named for another format"),
            (["log", "--force", "--append"], "--force and --append cannot be given together", "both ways with a file"),
            (["log", "--on-write-error", "maybe"], '--on-write-error is stop or continue, not "maybe"', "an unknown choice"),
            (["log", "--csv-dialect", "german"], '--csv-dialect is plain or french, not "german"', "an unknown dialect"),
            (["log", "--plot-layout", "grid"], '--plot-layout is auto or stacked or by-range or one-axis, not "grid"',
             "an unknown layout"),
            (["--module", "ACQDRV3", "info"], 'unknown module "ACQDRV3"', "no third module"),
            (["demo", "read"], "demo runs alone", "demo chained"),
            (["frobnicate"], 'unknown subcommand "frobnicate"', "no such subcommand"),
            ([], "give a subcommand: info, ports, read, set, outputs, log, calibrate, run, check, dashboard or demo",
             "nothing asked"),
            (["check", "lab.toml", "info"], "check runs alone", "check chained"),
            (["run", "lab.toml", "--lang", "de"], "--lang is fr or en, not", "a third language"),
            (["read", "--bogus"], "unknown option --bogus", "unknown option"),
        ]
        for args, message, why in rows:
            with self.subTest(why=why):
                # the port does not exist: a check that came after loading would say so instead
                result = acq("--port", "/nonexistent/tty", *args, timeout=10)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("nonexistent", result.stderr)
                self.assertEqual(result.stdout, "")
                # the parser's own wording never reaches the user
                self.assertNotRegex(result.stderr, r"Could not convert|At Most|required but|The following argument|"
                                                   r"A subcommand is required|excludes")

    def test_empty_port_is_refused(self):
        result = acq("--port", "", "read", timeout=10)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("--port is empty", result.stderr)

    def test_help_for_every_subcommand(self):
        for sub in [[], ["info"], ["ports"], ["read"], ["set"], ["set", "analog"], ["set", "bit"], ["outputs"], ["log"],
                    ["demo"]]:
            with self.subTest(sub=sub):
                result = acq(*sub, "--help", timeout=10)
                self.assertEqual(result.returncode, 0)
                self.assertIn("Usage: acq" + "".join(" " + s for s in sub), result.stdout)
                self.assertIn("Examples:\n", result.stdout)
                if sub:
                    self.assertIn("Global options", result.stdout)
                    self.assertIn("--port DEVICE", result.stdout)

    def test_version(self):
        result = acq("--version", timeout=10)
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^acq \d+\.\d+\.\d+ ")


class TestPortAndLibraryProblems(unittest.TestCase):
    """What stands between acq and the device: exit code 1 and a clear message."""

    def run_failing(self, args, message):
        result = acq(*args, timeout=20)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(message, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        return result

    def test_ports_that_cannot_be_used(self):
        rows = [
            (["--port", "/dev/ttyUSB97", "read"],
             'COM1: "/dev/ttyUSB97" does not exist (is the USB adapter plugged in?)', "an unplugged adapter"),
            (["--port", "/dev/null", "read"], '"/dev/null" is not a serial device', "a device that is no tty"),
            (["--port", "/tmp", "set", "bit", "1", "1"], '"/tmp" is not a serial device', "a folder"),
            (["--module", "ACQDRV2", "--port", "/nowhere", "log", "--count", "1"], 'COM2: "/nowhere" does not exist',
             "the second module names its port"),
            (["--port", "/dev/ptmx", "read"], '"/dev/ptmx" is the pseudo-terminal multiplexer, not a serial line',
             "the pty multiplexer"),
            (["--port", "/dev/tty", "read"], '"/dev/tty" is a terminal alias, not a serial line', "the terminal alias"),
        ]
        for args, message, why in rows:
            with self.subTest(why=why):
                self.run_failing(args, message)

    def test_port_paths_from_the_environment(self):
        long_path = "/dev/" + "x" * 5000
        rows = [
            ({"ACQDRV_COM1": "/dev/ttyUSB97 "}, 'COM1: "/dev/ttyUSB97 " (from ACQDRV_COM1) does not exist',
             "the variable is named and a trailing blank shows"),
            ({"ACQDRV_COM1": long_path}, "is 5005 characters long: the system opens no path longer than 4095",
             "a path too long to open"),
        ]
        for variables, message, why in rows:
            with self.subTest(why=why):
                env = dict(os.environ, **variables)
                result = acq("read", "0", timeout=20, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertLess(len(result.stderr), 600, "a long path is shown cut")

    def test_a_root_only_pty_names_its_owner_not_a_group(self):
        """A pty of root's alone, and acq run by another user: the hint reads
        the device's real owner, group and mode."""
        if os.geteuid() != 0:
            self.skipTest("needs root, to hand a pty to root alone and run acq as another user")
        path = root_only_pty(self)
        # acq and its library where the other user may run them: the build
        # tree may sit in a folder of root's alone
        where = copies_for_other_user(self, "acq-other-user-", {"acq": ACQ, "libacqdrv1.so": ACQDRV1})
        other_acq = os.path.join(where, "acq")
        result = run_as_other_user([other_acq, "--port", path, "read", "0"], timeout=20)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn('"%s": permission denied (owner root, group root, mode 0600: only root may open it)' % path,
                      result.stderr)
        self.assertNotIn("dialout", result.stderr)
        listed = run_as_other_user([other_acq, "--port", path, "ports"], timeout=20)
        self.assertIn("-> %s (from --port): no access for you (owner root, group root, mode 0600: only root may "
                      "open it)" % path, listed.stdout)

    def test_consoles_and_own_terminal_are_no_ports(self):
        with tempfile.TemporaryDirectory() as tmp:
            console = os.path.join(tmp, "tty0")
            try:
                os.mknod(console, 0o600 | 0o020000, os.makedev(4, 0))
            except PermissionError:
                console = "/dev/tty0" if os.path.exists("/dev/tty0") else None
            if console:
                self.run_failing(["--port", console, "read"], '"%s" is a console, not a serial line' % console)
        # acq run in a terminal, given that terminal as its port
        master, slave = os.openpty()
        try:
            path = os.ttyname(slave)
            result = subprocess.run([ACQ, "--port", path, "read", "0"], stdin=slave, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=20)
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"is your own terminal, the one acq runs in, not a serial line", result.stderr)
        finally:
            os.close(master)
            os.close(slave)

    def test_module_that_the_library_is_not(self):
        with Simulator() as sim:
            self.run_failing(["--port", sim.path, "--module", "ACQDRV1", "--library", ACQDRV2, "read", "0"],
                             "is ACQDRV2 (it drives COM2), not ACQDRV1 as --module says")
            # without --module the library's own module is taken
            self.assertEqual(acq("--port", sim.path, "--library", ACQDRV2, "read", "0").returncode, 0)

    def test_port_free_again_at_once_after_a_host_is_killed(self):
        with Simulator() as sim, tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.csv")
            holder = subprocess.Popen([ACQ, "--port", sim.path, "log", "0", "--interval", "0", "--csv", path],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 3))
            # in the middle of a reading, with the port taken
            holder.kill()
            holder.wait()
            killed = time.monotonic()
            result = acq("--port", sim.path, "read", "0", timeout=20)
            while result.returncode != 0 and time.monotonic() - killed < 1.0:
                result = acq("--port", sim.path, "read", "0", timeout=20)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_port_held_by_another_program(self):
        with Simulator() as sim:
            fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self.run_failing(["--port", sim.path, "read"],
                                 '"%s" is held by another program (pid %d, ' % (sim.path, os.getpid()))
                fcntl.flock(fd, fcntl.LOCK_UN)
                fcntl.ioctl(fd, termios.TIOCEXCL)
                # exclusive mode without the lock: the message says who has the tty open, and what to do
                result = self.run_failing(["--port", sim.path, "read"], "held by another program (exclusive mode), "
                                          "but no program holds its lock")
                self.assertIn("pid %d" % os.getpid(), result.stderr)
                self.assertIn("End or restart that program", result.stderr)
                fcntl.ioctl(fd, termios.TIOCNXCL)
            finally:
                os.close(fd)
            self.assertEqual(acq("--port", sim.path, "read", "0").returncode, 0, "free again")

    def test_port_held_by_another_acq(self):
        with Simulator() as sim, tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.csv")
            holder = subprocess.Popen([ACQ, "--port", sim.path, "log", "0", "--interval", "0.2", "--csv", path],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                # the header is written once the library holds the port
                self.assertTrue(wait_for(lambda: os.path.exists(path) and len(csv_rows(path)) >= 1))
                self.run_failing(["--port", sim.path, "read"], "held by another program (pid %d, acq)" % holder.pid)
            finally:
                holder.send_signal(signal.SIGINT)
                holder.communicate(timeout=10)

    def test_libraries_that_cannot_be_used(self):
        rows = [
            (["--library", "/nonexistent/libacqdrv1.so", "info"], "library /nonexistent/libacqdrv1.so does not exist",
             "missing file"),
            (["--library", __file__, "info"], "cannot load library", "not a shared object"),
        ]
        libm = "/lib/x86_64-linux-gnu/libm.so.6"
        if os.path.exists(libm):
            rows.append((["--library", libm, "info"], "is not an Orphy GTS driver: it exports no DLLFUNCTIONDIRECTORY",
                         "a shared object that is no driver"))
        for args, message, why in rows:
            with self.subTest(why=why):
                self.run_failing(args, message)

    def test_simulator_that_cannot_be_started(self):
        self.run_failing(["demo", "--simulator", "/nonexistent/orphysim"],
                         "the simulator /nonexistent/orphysim does not exist or is not executable")
        rows = [
            ("exec sleep 60", "it printed no PTY line within 5 s", 8, "a program that never says its PTY line"),
            ("exec cat /dev/zero", "it printed more than 4096 characters without a line end", 3,
             "endless output without a line end"),
            ("echo starting; echo broken >&2", "it ended without printing its PTY line; it said: broken", 3,
             "a program that gives up"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for body, message, most_seconds, why in rows:
                with self.subTest(why=why):
                    program = os.path.join(tmp, "sim.sh")
                    with open(program, "w") as f:
                        f.write("#!/bin/sh\n" + body + "\n")
                    os.chmod(program, 0o755)
                    started = time.monotonic()
                    self.run_failing(["demo", "--simulator", program], message)
                    self.assertLess(time.monotonic() - started, most_seconds)
                    # the child is not left behind
                    self.assertEqual(subprocess.run(["pgrep", "-f", program], capture_output=True).stdout, b"")


def mounted_tmpfs(case, size):
    """A tmpfs of size bytes for the test's own, unmounted at its end; the
    test is skipped where mounting is not allowed."""
    point = tempfile.mkdtemp()
    case.addCleanup(os.rmdir, point)
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", point], capture_output=True)
    if mount.returncode != 0:
        case.skipTest("cannot mount a tmpfs here: %s" % mount.stderr.decode().strip())
    case.addCleanup(subprocess.run, ["umount", point], check=True)
    return point


class TestOutputFiles(FixedCase):
    """What log writes: never over a file or through a symlink unless told,
    every failed write said, what is kept said, the exit code 1."""

    def test_existing_files_symlinks_and_bad_paths(self):
        header = "timestamp,elapsed_s,Voie 0 (V)\n"
        old_row = "2026-01-01T00:00:00.000+00:00,0.000,1\n"
        rows = [
            # (what is at run.csv / run.svg, flags, exit code, message, csv afterwards, why)
            ("data\n", None, [], 1, "--csv %(csv)s exists: add --force to replace it, or --append to add to it",
             "data\n", "an existing file is kept"),
            ("data\n", None, ["--force"], 0, "log: done, 1 row written", header + "*", "--force replaces it"),
            (header + old_row, None, ["--append"], 0, "log: done, 1 row written", header + old_row + "*",
             "--append adds rows under the same header"),
            ("t,other\n", None, ["--append"], 1, "holds other columns", "t,other\n", "no rows under other columns"),
            ("timestamp,Voie 0 (V)\n", None, ["--append"], 1, "holds other columns", "timestamp,Voie 0 (V)\n",
             "a file without the elapsed seconds gets no rows with them"),
            ("symlink", None, ["--force"], 1, "--csv %(csv)s is a symlink: acq does not write through symlinks",
             "symlink", "a planted symlink is never followed"),
            (None, "old plot", [], 1, "--plot %(plot)s exists: add --force to replace it", None,
             "an existing plot is kept, and the CSV made for the run goes"),
            (None, "nofolder", [], 1, "cannot write --plot", None, "a plot in a folder that does not exist"),
        ]
        for csv_before, plot_before, flags, code, message, csv_after, why in rows:
            with self.subTest(why=why), tempfile.TemporaryDirectory() as tmp:
                names = {"csv": os.path.join(tmp, "run.csv"), "plot": os.path.join(tmp, "run.svg")}
                victim = os.path.join(tmp, "thesis.txt")
                with open(victim, "w") as f:
                    f.write("thesis\n")
                if csv_before == "symlink":
                    os.symlink(victim, names["csv"])
                elif csv_before is not None:
                    with open(names["csv"], "w") as f:
                        f.write(csv_before)
                if plot_before == "nofolder":
                    names["plot"] = os.path.join(tmp, "missing", "run.svg")
                elif plot_before is not None:
                    with open(names["plot"], "w") as f:
                        f.write(plot_before)
                self.sim.received()
                result = acq("--port", self.sim.path, "log", "0", "--count", "1", "--interval", "0",
                             "--csv", names["csv"], "--plot", names["plot"], *flags, timeout=30)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(message % names, result.stderr)
                with open(victim) as f:
                    self.assertEqual(f.read(), "thesis\n")
                if code != 0:
                    self.assertEqual(self.sim.received(), b"", "the paths are checked before anything is sent")
                if csv_after is None:
                    self.assertFalse(os.path.exists(names["csv"]), "a file made for a run that did not start")
                elif csv_after == "symlink":
                    self.assertTrue(os.path.islink(names["csv"]))
                else:
                    with open(names["csv"]) as f:
                        text = f.read()
                    if csv_after.endswith("*"):
                        self.assertTrue(text.startswith(csv_after[:-1]), text)
                        self.assertEqual(text.count("\n"), csv_after.count("\n") + 1, text)
                        self.assertEqual(text.count("timestamp"), 1)
                    else:
                        self.assertEqual(text, csv_after)
                if plot_before == "old plot":
                    with open(names["plot"]) as f:
                        self.assertEqual(f.read(), "old plot")

    def test_write_failures_on_dev_full(self):
        rows = [
            (["log", "0", "--count", "2", "--csv", "/dev/full"], False,
             "cannot write the header to /dev/full: No space left on device", "a CSV file that takes nothing"),
            (["log", "0", "--count", "2"], True, "cannot write the header to standard output: No space left on device",
             "rows on standard output"),
            (["read", "--csv"], True, "cannot write to standard output (No space left on device)", "read as CSV"),
            (["read", "0", "--json"], True, "cannot write to standard output (No space left on device)", "read as JSON"),
            (["read", "0"], True, "cannot write to standard output (No space left on device)", "read as a table"),
            (["info"], True, "cannot write to standard output (No space left on device)", "info"),
            (["outputs"], True, "cannot write to standard output (No space left on device)", "outputs"),
        ]
        for args, to_stdout, message, why in rows:
            with self.subTest(why=why), open("/dev/full", "w") as full:
                result = subprocess.run([ACQ, "--port", self.sim.path, *args], stdout=full if to_stdout else None,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr.decode())

    def test_full_disk_keeps_whole_rows_then_stops_or_goes_on(self):
        disk = mounted_tmpfs(self, 8192)
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            f.write(b"x" * 4096)
        path = os.path.join(disk, "run.csv")

        # stop (the default): the file keeps its header and whole rows only
        result = self.run_acq("log", "1", "--interval", "0", "--count", "400", "--csv", path, code=1, timeout=90)
        kept = re.search(r"log: stopped: cannot write %s \(No space left on device\); it keeps the header and "
                         r"(\d+) whole rows of this run" % re.escape(path), result.stderr)
        self.assertIsNotNone(kept, result.stderr)
        with open(path, newline="") as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"), "the last row is cut")
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(len(rows) - 1, int(kept.group(1)))
        self.assertTrue(all(len(row) == 3 and row[2] for row in rows[1:]), rows[-3:])

        # continue: the rows that could not be written are counted, the later ones written once there is room
        plot = self.file("run.svg")
        process = subprocess.Popen([ACQ, "--port", self.sim.path, "log", "1", "--interval", "0.3", "--count", "8",
                                    "--csv", path, "--append", "--on-write-error", "continue", "--plot", plot],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.2)
        os.unlink(filler)
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1, err)
        counts = re.search(r"log: done, 8 rows taken: (\d+) written to %s, (\d+) could not be \(No space left on "
                           r"device\)" % re.escape(path), err)
        self.assertIsNotNone(counts, err)
        written, lost = int(counts.group(1)), int(counts.group(2))
        self.assertGreaterEqual(written, 1)
        self.assertGreaterEqual(lost, 1)
        self.assertEqual(len(csv_rows(path)), len(rows) + written)
        points = ElementTree.parse(plot).getroot().find(SVG + "g").find(SVG + "polyline").get("points")
        self.assertEqual(len(points.split()), 8, "the plot has every row taken")


class TestDiagnoses(unittest.TestCase):
    """Replies that the value alone cannot tell apart, from a device of the test's own."""

    def test_reply_text_tells_complete_replies_from_time_outs(self):
        rows = [
            ("0", "XEA 0", b"-800\r", "bad reply", 1, "a complete reply is no time-out after 100 characters"),
            ("0", "XEA 0", b"128311\r", "bad reply", 1, "2515.88 V on a 0-5 V input"),
            ("0", "XEA 0", b"12.5\r", "bad reply", 1, "the device gives whole counts"),
            ("b1", "XEBIT 1", b"-2762\r", "bad reply", 1, "no binary input reads -2762"),
            ("b1", "XEBIT 1", b"2\r", "bad reply", 1, "a binary input is 0 or 1"),
            ("0", "XEA 0", b"12", "no reply", 1, "no carriage return: a time-out"),
            ("0", "XEA 0", b"255\r", "ok", 0, "a good reading"),
            ("b1", "XEBIT 1", b"1\r", "ok", 0, "a good binary reading"),
        ]
        for channel, command, reply, status, code, why in rows:
            with self.subTest(why=why), ScriptedDevice({command: reply}) as device:
                result = acq("--port", device.path, "read", channel, "--json", timeout=30)
                self.assertEqual(result.returncode, code, result.stderr)
                reading = json.loads(result.stdout)["readings"][0]
                self.assertEqual(reading["status"], status, reading)
                self.assertEqual(reading["reply"], reply.decode())
                if status != "ok":
                    self.assertIsNone(reading["value"])


class TestConventions(FixedCase):
    OPTIONS = FIXED

    def test_ctrl_c_ends_read_with_130_and_a_message(self):
        self.sim.command("fault delay:300")
        process = subprocess.Popen([ACQ, "--port", self.sim.path, "read"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=5)
        self.assertEqual(process.returncode, 130, err)
        self.assertRegex(err, r"read: interrupted after \d+ of 14 readings")

    def test_progress_on_a_terminal(self):
        rows = [
            (False, "rows to the same terminal: no progress between them"),
            (True, "rows to a file: the progress line is redrawn"),
        ]
        for to_file, why in rows:
            with self.subTest(why=why):
                master, slave = os.openpty()
                args = [ACQ, "--port", self.sim.path, "log", "0", "--count", "3", "--interval", "0"]
                if to_file:
                    args += ["--csv", self.file("tty%d.csv" % to_file), "--force"]
                process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
                os.close(slave)
                seen = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    seen += chunk
                process.wait(timeout=30)
                os.close(master)
                text = seen.decode()
                self.assertEqual(process.returncode, 0, text)
                if to_file:
                    self.assertIn("\rlog: 3/3 rows", text)
                    self.assertIn("\x1b[K", text)
                else:
                    lines = [line for line in text.replace("\r\n", "\n").split("\n") if line]
                    self.assertEqual(len(lines), 5, lines)
                    self.assertEqual(lines[0], "timestamp,elapsed_s,Voie 0 (V)")
                    self.assertTrue(all(re.match(r"^\d{4}-\d\d-\d\dT[^,]+,\d+\.\d{3},5$", line) for line in lines[1:4]),
                                    lines)
                    self.assertEqual(lines[4], "log: done, 3 rows written to standard output")

    def test_one_row_is_a_row(self):
        result = self.run_acq("log", "0", "--count", "1", "--interval", "0")
        self.assertIn("log: done, 1 row written to standard output", result.stderr)

    def test_ports_lists_the_mapping_and_holders(self):
        env = dict(os.environ, ACQDRV_COM2="/dev/ttyUSB97")
        result = acq("--port", self.sim.path, "ports", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("COM1 (ACQDRV1) -> %s (from --port): " % self.sim.path, result.stdout)
        self.assertIn("COM2 (ACQDRV2) -> /dev/ttyUSB97 (from ACQDRV_COM2): missing", result.stdout)
        # an empty variable is the default to the library, so it is to acq
        empty = acq("--port", self.sim.path, "ports", env=dict(os.environ, ACQDRV_COM2=""))
        self.assertIn("COM2 (ACQDRV2) -> /dev/ttyS1 (from the default, as ACQDRV_COM2 is empty): ", empty.stdout)
        fd = os.open(self.sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out = acq("--port", self.sim.path, "ports").stdout
        self.assertIn("-> %s (from --port): held by another program (pid %d, " % (self.sim.path, os.getpid()), out)


if __name__ == "__main__":
    unittest.main()
