#!/usr/bin/env python3
"""orphysim.exe under Wine, and acq.exe's demo that starts it.

- `acq.exe demo` alone: it finds orphysim.exe beside itself, starts it on a
  free loopback port and stops it; its tour reads as the native acq's demo
  over TCP, but for the numbers that move, the paths and the port. No
  orphysim.exe is left running, after a demo that ended or an acq.exe that
  was killed.
- orphysim.exe served to peers we did not write: the native Linux acq (what
  it prints against orphysim.exe is what it prints against the native
  orphysim), and python3-serial's RFC 2217 and socket:// clients and socat
  (the cases of tests/sim/test_listen_peers.py, run against orphysim.exe).
- The control lines on its standard input, its faults, hangup and replug,
  its traffic log, a csv: signal from a Windows path; quit, the end of its
  input and Ctrl-C end it and free the port.
- Repeated runs, each bounded: the hangs are counted (a wait on sockets
  under Wine 8 has been known to kill the wineserver), and the wineserver's
  own log is looked at for its assertion.

  sim_wine.py --acq-exe out/win64/build/build/acq.exe --orphysim-exe out/win64/build/build/orphysim.exe \\
      --acq out/win32/native/tools/acq/acq --orphysim out/win32/native/tools/orphysim/orphysim \\
      --work out/win64 --arch win64 [--repeat 20]
"""
import argparse
import importlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_TESTS = os.path.join(HERE, "..", "sim")
sys.path.insert(0, HERE)
sys.path.insert(0, SIM_TESTS)
import wine_driver  # noqa: E402  (the prefix and its server)
from acq_wine import CountingResult, proc_cmdline  # noqa: E402
from orphysim_process import ListeningSimulator, NoAnswer  # noqa: E402

ARGS = None
ENV = None

REFUSAL = b"Port already in use: orphysim serves one client at a time\r\n"
# orphysim.exe prints its LISTEN line well within this under Wine, a first
# start of the prefix's services included.
START_TIMEOUT = 30.0


def exe_simulator(listen="socket://127.0.0.1:0", options=(), stderr=subprocess.DEVNULL):
    return ListeningSimulator(["wine", ARGS.orphysim_exe], listen, options, env=ENV, stderr=stderr,
                              start_timeout=START_TIMEOUT)


def windows_path(path):
    """A path of this machine as Wine's programs name it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def exchange(port, data, want, timeout=2.0):
    """Sends data on a new connection and reads until want came (or the time is up)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_for(s, want, timeout)


def read_for(s, want, timeout):
    """What s gives until as many bytes as want came, its end, or the time is up
    (with want empty: until its end or the time)."""
    got = bytearray()
    deadline = time.monotonic() + timeout
    while (len(got) < len(want) or not want) and time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        got += chunk
    return bytes(got)


def port_is_free(port):
    """Whether a new listener may take the port on loopback: none holds it (the
    connections that the simulator closed may wait out their TIME_WAIT)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
            return True
        except OSError:
            return False


def prefix_processes(name, word=""):
    """The Windows programs called name (acq.exe, orphysim.exe) running in this
    run's prefix, whose command line holds word: never another prefix's."""
    found = []
    mine = b"WINEPREFIX=" + ENV["WINEPREFIX"].encode() + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read() + b"\0"
        except OSError:
            continue
        if comm == name and mine in environ and word in proc_cmdline(int(entry)):
            found.append(int(entry))
    return found


def running_simulators():
    return prefix_processes("orphysim.exe")


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def run_exe(args, cwd, timeout=120):
    p = subprocess.run(["wine", ARGS.acq_exe] + args, cwd=cwd, env=ENV, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), \
        p.stderr.decode("utf-8", "replace").replace("\r\n", "\n")


def run_native(args, cwd, timeout=120):
    env = {k: v for k, v in os.environ.items() if k not in ("ACQDRV_COM1", "ACQDRV_COM2")}
    p = subprocess.run([ARGS.acq] + args, cwd=cwd, env=env, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def masked(output, url):
    """An output of the native acq without its port's URL and the addresses of the library's functions."""
    if not isinstance(output, str):
        return output
    return re.sub(r"\b0x[0-9a-f]+\b", "ADDR", output.replace(url, "URL"))


def tour_skeleton(text):
    """The demo's tour up to its next steps, with what moves or names this
    system masked: the simulator's path, the library's, the URL's port,
    every number (the signals move with time), addresses."""
    text = text.split("\nNext steps\n")[0]
    text = re.sub(r"^Simulated Orphy GTS \(.*\) on ", "Simulated Orphy GTS (SIM) on ", text, flags=re.M)
    text = re.sub(r"^Library .*$", "Library L", text, flags=re.M)
    text = re.sub(r"\b0x[0-9a-f]+\b", "ADDR", text)
    return re.sub(r"-?\d+(\.\d+)?", "N", text)


class DemoAlone(unittest.TestCase):
    def test_the_tour_reads_as_the_native_one(self):
        with tempfile.TemporaryDirectory() as cwd:
            native = run_native(["demo", "--tcp", "--passes", "2"], cwd)
            exe = run_exe(["demo", "--passes", "2"], cwd)
        self.assertEqual(native[0], 0, native[2])
        self.assertEqual(exe[0], 0, exe[2])
        self.assertEqual(exe[2], "")
        self.assertRegex(exe[1], r"\nSimulated Orphy GTS \(Z:\\.*\\orphysim\.exe\) on socket://127\.0\.0\.1:\d+\n")
        self.assertIn("Tour done", exe[1])
        self.assertEqual(tour_skeleton(exe[1]).split("\n"), tour_skeleton(native[1]).split("\n"))
        self.assertTrue(wait_until(lambda: not running_simulators(), 5), "an orphysim.exe is left running")

    def test_acq_exe_stopped_mid_tour_leaves_no_simulator(self):
        """Ctrl-C (Wine turns SIGINT into the console's Ctrl-C): acq.exe stops the simulator
        itself; SIGKILL of its Wine process: its job ends orphysim.exe. Either way the port is free."""
        cases = [
            # name, signal, acq.exe's exit status (None: killed, any)
            ("Ctrl-C", signal.SIGINT, 130),
            ("killed", signal.SIGKILL, None),
        ]
        for name, number, status in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as cwd:
                demo = subprocess.Popen(["wine", ARGS.acq_exe, "demo", "--passes", "50"], cwd=cwd, env=ENV,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    line = b""
                    deadline = time.monotonic() + 60
                    while not line.startswith(b"Simulated Orphy GTS") and time.monotonic() < deadline:
                        line = demo.stdout.readline()
                        if not line:
                            break
                    self.assertTrue(line.startswith(b"Simulated Orphy GTS"), line)
                    port = int(line.decode().strip().rsplit(":", 1)[1])
                    self.assertEqual(len(running_simulators()), 1)
                    # into the passes: the simulator serves the library by then
                    while b"pass " not in line and time.monotonic() < deadline:
                        line = demo.stdout.readline()
                        if not line:
                            break
                    target = prefix_processes("acq.exe", "demo --passes 50")
                    self.assertEqual(len(target), 1, target)
                    os.kill(target[0], number)
                    rest = demo.stdout.read()
                    demo.wait(30)
                finally:
                    if demo.poll() is None:
                        demo.kill()
                        demo.wait()
                    demo.stdout.close()
                if status is not None:
                    self.assertEqual(demo.returncode, status)
                    self.assertIn(b"Interrupted.", rest)
                self.assertTrue(wait_until(lambda: not running_simulators(), 15),
                                "orphysim.exe outlived acq.exe: %s" % running_simulators())
                self.assertTrue(wait_until(lambda: port_is_free(port), 5), "the port is still held")

    def test_where_the_simulator_is_found(self):
        """--simulator (a folder with spaces, the name without .exe), PATH, none at all."""
        with tempfile.TemporaryDirectory() as folder:
            programs = os.path.join(folder, "Mes programmes")
            alone = os.path.join(folder, "alone")  # acq.exe and its DLLs, no simulator beside them
            os.makedirs(programs)
            os.makedirs(alone)
            built = os.path.dirname(ARGS.acq_exe)
            shutil.copy(ARGS.orphysim_exe, programs)
            for name in ("acq.exe", "ACQDRV1.DLL", "ACQDRV2.DLL"):
                shutil.copy(os.path.join(built, name), alone)
            copied = windows_path(os.path.join(programs, "orphysim.exe"))
            cases = [
                # name, acq.exe, options, WINEPATH, exit code, words in the output
                ("given, in a folder with spaces", ARGS.acq_exe, ["--simulator", copied], None, 0,
                 "Simulated Orphy GTS (%s) on socket://127.0.0.1:" % copied),
                ("given without .exe", ARGS.acq_exe, ["--simulator", copied[:-len(".exe")]], None, 0,
                 "Simulated Orphy GTS (%s) on socket://127.0.0.1:" % copied),
                ("on PATH", os.path.join(alone, "acq.exe"), [], windows_path(programs), 0,
                 "Simulated Orphy GTS (%s) on socket://127.0.0.1:" % copied),
                ("nowhere", os.path.join(alone, "acq.exe"), [], None, 1,
                 "the simulator orphysim was not found (next to acq, in the build tree or on PATH)"),
            ]
            for name, acq_exe, options, path, code, words in cases:
                with self.subTest(name):
                    env = dict(ENV)
                    env.pop("WINEPATH", None)
                    if path:
                        env["WINEPATH"] = path
                    p = subprocess.run(["wine", acq_exe, "demo", "--passes", "1"] + options, cwd=folder, env=env,
                                       capture_output=True, timeout=120)
                    said = (p.stdout + p.stderr).decode("utf-8", "replace")
                    self.assertEqual(p.returncode, code, said[-600:])
                    self.assertIn(words, said)
        self.assertTrue(wait_until(lambda: not running_simulators(), 5), "an orphysim.exe is left running")

    def test_a_simulator_that_cannot_serve(self):
        cases = [
            # name, --simulator, words in the message
            ("none at the path", "C:\\nowhere\\orphysim.exe", "does not exist or is not executable"),
            # acq.exe refuses orphysim's options: it ends without a LISTEN line
            ("a program that is no simulator", windows_path(ARGS.acq_exe), "it ended without printing its LISTEN line"),
        ]
        with tempfile.TemporaryDirectory() as cwd:
            for name, program, words in cases:
                with self.subTest(name):
                    rc, out, err = run_exe(["demo", "--simulator", program], cwd, timeout=60)
                    self.assertEqual(rc, 1, err)
                    self.assertIn(words, err)
                    self.assertNotIn("Tour done", out)
        self.assertTrue(wait_until(lambda: not prefix_processes("acq.exe"), 5), "a child is left running")


def load_peer_tests():
    """tests/sim/test_listen_peers.py's cases, with orphysim.exe under Wine as their simulator."""
    # the module reads ORPHYSIM as it is imported (SIM_TESTS is on sys.path)
    os.environ.setdefault("ORPHYSIM", ARGS.orphysim)
    module = importlib.import_module("test_listen_peers")
    module.COMMAND = ["wine", ARGS.orphysim_exe]
    module.ENV = ENV
    # socat's wait for the reply once its input ended: orphysim.exe answers
    # within milliseconds, Wine's scheduling aside
    module.SOCAT_WAIT = "1"
    return unittest.defaultTestLoader.loadTestsFromModule(module)


# What the native acq does against orphysim.exe and against the native
# orphysim: argv after --port URL, the scheme served.
NATIVE_ACQ = [
    ("info", ["info"], "socket"),
    ("read every channel", ["read"], "socket"),
    ("read over rfc2217", ["read", "--csv", "a0", "a3", "b2"], "rfc2217"),
    ("set the output, then read it back", ["set", "analog", "2.5", "outputs"], "socket"),
    ("set a bit over rfc2217", ["set", "bit", "3", "1", "outputs"], "rfc2217"),
]
CONSTANT = ["--value", "0=100", "--value", "3=255", "--bit", "2=1", "--loopback"]


class NativeAcqAgainstTheExe(unittest.TestCase):
    def test_the_same_as_against_the_native_simulator(self):
        for name, args, scheme in NATIVE_ACQ:
            with self.subTest(name), tempfile.TemporaryDirectory() as cwd:
                listen = "%s://127.0.0.1:0" % scheme
                with ListeningSimulator([ARGS.orphysim], listen, CONSTANT) as sim:
                    native = run_native(["--port", sim.url] + args, cwd)
                    native = tuple(masked(x, sim.url) for x in native)
                with exe_simulator(listen, CONSTANT) as sim:
                    exe = run_native(["--port", sim.url] + args, cwd)
                    exe = tuple(masked(x, sim.url) for x in exe)
                self.assertEqual(exe[0], 0, exe[2])
                self.assertEqual(exe, native)

    def test_a_log_reads_the_same_values(self):
        args = ["log", "a0", "a3", "--count", "3", "--interval", "0.1", "--csv", "-"]
        with tempfile.TemporaryDirectory() as cwd:
            with exe_simulator(options=CONSTANT) as sim:
                rc, out, err = run_native(["--port", sim.url] + args, cwd)
        self.assertEqual(rc, 0, err)
        rows = [",".join(line.split(",")[2:]) for line in out.split("\n")[1:-1]]
        self.assertEqual(rows, ["1.9607843137254901,5"] * 3)


# A control line, its answer, then what a client sends and reads back
# (defaults: input ch reads 16*ch+8).
CONTROL = [
    ("value", "value 3 200", "OK value 3 200", b"XEA 3\r", b"200\r"),
    ("signal", "signal 4 const:77", "OK signal 4 const:77", b"XEA 4\r", b"77\r"),
    ("signal back to its default", "signal 4 default", "OK signal 4 default", b"XEA 4\r", b"72\r"),
    ("bit", "bit 2 1", "OK bit 2 1", b"XEBIT 2\r", b"1\r"),
    ("loopback", "loopback on", "OK loopback on", b"XSA 77\rXEA 1\r", b"77\r"),
    ("fault garbage", "fault garbage", "OK fault garbage", b"XEA 0\r", b"ab?c\r"),
    ("fault no-cr", "fault no-cr", "OK fault no-cr", b"XEA 0\r", b"8"),
    ("fault extra", "fault extra", "OK fault extra", b"XEA 0\r", b"8\r999\r"),
    ("fault highbytes", "fault highbytes", "OK fault highbytes", b"XEA 2\r", b"\xe94\xff0\r"),
    ("fault silent", "fault silent", "OK fault silent", b"XEA 0\r", b""),
    ("pace", "pace 9600", "OK pace 9600", b"XEA 7\r", b"120\r"),
    ("an unknown line", "blink", "ERR unknown control command: blink", b"XEA 6\r", b"104\r"),
]


class ControlLines(unittest.TestCase):
    def test_each_line_and_what_a_client_then_reads(self):
        with exe_simulator() as sim, socket.create_connection(("127.0.0.1", sim.port), timeout=3) as client:
            for name, line, answer, sent, want in CONTROL:
                with self.subTest(name):
                    self.assertEqual(sim.command(line), answer)
                    client.sendall(sent)
                    self.assertEqual(read_for(client, want, 1.0 if want else 0.5), want)
                    self.assertEqual(sim.command("fault none"), "OK fault none")

    def test_received_outputs_and_line(self):
        with exe_simulator() as sim:
            self.assertEqual(exchange(sim.port, b"XSA 12\rXSBIT 3\rXEA 0\r", b"8\r"), b"8\r")
            self.assertEqual(sim.command("outputs"), "OUTPUTS analog=12 bits=000100")
            self.assertEqual(sim.command("received"), "RECEIVED 5853412031320D58534249542033" "0D58454120300D")
            self.assertEqual(sim.command("received"), "RECEIVED ")
            self.assertEqual(sim.command("line"), "LINE raw")

    def test_hangup_resets_new_clients_until_the_replug(self):
        with exe_simulator() as sim:
            client = socket.create_connection(("127.0.0.1", sim.port), timeout=3)
            try:
                client.sendall(b"XEA 0\r")
                self.assertEqual(read_for(client, b"8\r", 3), b"8\r")
                self.assertEqual(sim.command("hangup"), "OK hangup")
                try:
                    self.assertEqual(client.recv(100), b"", "the connection ends")
                except ConnectionResetError:
                    pass
            finally:
                client.close()
            with socket.create_connection(("127.0.0.1", sim.port), timeout=3) as late:
                with self.assertRaises((ConnectionResetError, BrokenPipeError)):
                    late.sendall(b"XEA 0\r")
                    if late.recv(100) == b"":
                        raise ConnectionResetError("closed")
            self.assertEqual(sim.command("replug"), "LISTEN " + sim.url, "the same port")
            self.assertEqual(exchange(sim.port, b"XEA 0\r", b"8\r"), b"8\r")

    def test_the_hangup_fault_ends_the_connection_at_the_next_command(self):
        with exe_simulator() as sim:
            self.assertEqual(sim.command("fault hangup"), "OK fault hangup")
            self.assertEqual(exchange(sim.port, b"XEA 0\r", b"8\r", timeout=3), b"")
            self.assertEqual(sim.command("replug"), "LISTEN " + sim.url)
            self.assertEqual(exchange(sim.port, b"XEA 0\r", b"8\r"), b"8\r")

    def test_a_second_client_reads_the_refusal_and_the_first_goes_on(self):
        with exe_simulator() as sim:
            with socket.create_connection(("127.0.0.1", sim.port), timeout=3) as first:
                first.sendall(b"XEA 1\r")
                self.assertEqual(read_for(first, b"24\r", 3), b"24\r")
                self.assertEqual(exchange(sim.port, b"XEA 1\r", REFUSAL, timeout=3), REFUSAL)
                first.sendall(b"XEA 2\r")
                self.assertEqual(read_for(first, b"40\r", 3), b"40\r")

    def test_a_client_that_reads_late_gets_every_byte(self):
        """6 MB of replies (the long fault's 301 bytes, 20000 times) to a client with a small
        receive buffer that reads only once every command was answered: every byte comes,
        in order. (Under Wine 8 orphysim.exe's sends never found the queue full here, even
        at 18 MB, so Winsock's FD_WRITE after a full queue is not reached by this case.)"""
        count = 20000
        with exe_simulator(options=["--fault", "long"]) as sim:
            client = socket.socket()
            try:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                client.connect(("127.0.0.1", sim.port))
                client.sendall(b"XEA 0\r" * count)
                # answered once every command has been read, the replies still on their way
                sim.send("outputs")
                self.assertEqual(sim.read_line(120), "OUTPUTS analog=0 bits=000000")
                want = (b"8" * 300 + b"\r") * count
                got = read_for(client, want, 60)
            finally:
                client.close()
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "the replies came changed or out of order")

    def test_traffic_log_and_a_csv_signal_from_a_windows_path(self):
        with tempfile.TemporaryDirectory() as folder:
            series = os.path.join(folder, "series.csv")
            with open(series, "w") as f:
                f.write("t,value\n0,10\n1,20\n2,30\n")
            log = os.path.join(folder, "traffic.log")
            options = ["--log", windows_path(log), "--signal", "5=csv:" + windows_path(series)]
            with exe_simulator(options=options) as sim:
                readings = []
                with socket.create_connection(("127.0.0.1", sim.port), timeout=3) as client:
                    for want in (b"10\r", b"20\r", b"30\r", b"10\r"):
                        client.sendall(b"XEA 5\r")
                        readings.append(read_for(client, want, 3))
            self.assertEqual(readings, [b"10\r", b"20\r", b"30\r", b"10\r"])
            with open(log, "rb") as f:
                text = f.read().decode()
            self.assertRegex(text, r"RX 58 45 41 20 35 0D \|XEA 5\.\|")
            self.assertRegex(text, r"TX 31 30 0D \|10\.\|")
            self.assertIn("-- client 127.0.0.1:", text)

    def test_no_pty_on_windows(self):
        p = subprocess.run(["wine", ARGS.orphysim_exe], env=ENV, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"this system has no pseudo-terminals: serve the device on TCP with --listen", p.stderr)


class Ending(unittest.TestCase):
    def test_each_way_ends_it_and_frees_the_port(self):
        for how in ("quit", "end of input", "Ctrl-C"):
            with self.subTest(how), tempfile.TemporaryDirectory() as folder:
                log = os.path.join(folder, "stop_%d.log" % os.getpid())
                sim = exe_simulator(options=["--log", windows_path(log)])
                try:
                    with socket.create_connection(("127.0.0.1", sim.port), timeout=3) as client:
                        client.sendall(b"XEA 0\r")
                        self.assertEqual(read_for(client, b"8\r", 3), b"8\r")
                        if how == "quit":
                            self.assertEqual(sim.command("quit"), "OK quit")
                        elif how == "end of input":
                            sim.process.stdin.close()
                        else:
                            # Wine turns SIGINT into the console's Ctrl-C for the Windows process
                            target = prefix_processes("orphysim.exe", os.path.basename(log))
                            self.assertEqual(len(target), 1, target)
                            os.kill(target[0], signal.SIGINT)
                        self.assertEqual(sim.process.wait(15), 0)
                        self.assertEqual(read_for(client, b"x", 3), b"", "the client sees the end")
                finally:
                    sim.close()
                self.assertTrue(port_is_free(sim.port), "the port is still held")
                with open(log, "rb") as f:
                    text = f.read().decode()
                self.assertIn("client 127.0.0.1:", text)
                if how == "Ctrl-C":
                    self.assertIn("stopped by signal 2", text)


class Repeated(unittest.TestCase):
    def test_repeated_runs_none_hangs(self):
        """Starts, readings, control lines and ends, again and again; every wait bounded."""
        hangs = []
        failures = []  # what went wrong without a wait that did not end
        starts = []
        for run in range(ARGS.repeat):
            scheme = ("socket", "rfc2217")[run % 2]
            began = time.monotonic()
            try:
                with exe_simulator("%s://127.0.0.1:0" % scheme) as sim:
                    starts.append(time.monotonic() - began)
                    if scheme == "socket":
                        with socket.create_connection(("127.0.0.1", sim.port), timeout=5) as client:
                            for channel in range(8):
                                client.sendall(b"XEA %d\r" % channel)
                                want = b"%d\r" % (16 * channel + 8)
                                if read_for(client, want, 5) != want:
                                    raise NoAnswer("no reading of input %d" % channel)
                    else:
                        # the library's own client: acq's one-shot read over rfc2217
                        rc, out, err = run_native(["--port", sim.url, "read", "--csv", "a1", "a6"], "/", timeout=30)
                        if rc != 0:
                            raise NoAnswer("acq read: %s" % err)
                    if sim.command("outputs") != "OUTPUTS analog=0 bits=000000":
                        raise NoAnswer("outputs")
                    self.assertEqual(sim.command("quit"), "OK quit")
                    sim.process.wait(15)
            except (NoAnswer, socket.timeout, subprocess.TimeoutExpired) as e:
                hangs.append("run %d (%s): %s; %s" % (run, scheme, e, wine_driver.server_state(ARGS.work, ENV)))
            except OSError as e:
                failures.append("run %d (%s): %s" % (run, scheme, e))
        with open(wine_driver.server_log(ARGS.work), "rb") as f:
            assertions = f.read().decode(errors="replace").count("Assertion")
        starts.sort()
        print("\norphysim.exe (%s): %d runs, %d hung, %d failed otherwise, wineserver assertions %d, "
              "start median %.2f s, slowest %.2f s"
              % (ARGS.arch, ARGS.repeat, len(hangs), len(failures), assertions,
                 starts[len(starts) // 2] if starts else 0, starts[-1] if starts else 0), file=sys.stderr)
        self.assertEqual(hangs, [])
        self.assertEqual(failures, [])
        self.assertEqual(assertions, 0)


def main():
    global ARGS, ENV
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    wine_driver.add_acq_arguments(parser, orphysim_help="the native orphysim, to compare with")
    parser.add_argument("--orphysim-exe", required=True)
    parser.add_argument("--repeat", type=int, default=20, help="runs of the repeated case")
    ARGS, rest = parser.parse_known_args()
    for name in ("acq_exe", "orphysim_exe", "acq", "orphysim", "work"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    ENV = wine_driver.program_env(ARGS.work, ARGS.arch)
    wine_driver.prepare_prefix(ARGS.work, ENV, {})
    started = time.monotonic()
    suite = unittest.TestSuite()
    if not rest:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
        suite.addTests(load_peer_tests())
    else:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromNames(rest, sys.modules[__name__]))
    runner = unittest.TextTestRunner(verbosity=2, resultclass=CountingResult)
    result = runner.run(suite)
    sys.exit(wine_driver.report_cases("sim", ARGS.arch, result, started, ENV))


if __name__ == "__main__":
    main()
