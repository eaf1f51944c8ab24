#!/usr/bin/env python3
"""acq.exe under Wine, beside the native acq, against the native simulator.

Every case of the first table runs twice, each run against a simulator of its
own served on a free loopback TCP port (socket:// or, as ser2net's telnet
mode would, rfc2217://): once with the native acq, once with acq.exe under
Wine. What the two print, the files they write and their exit codes must be
the same, once the parts that name this system (the library's path, the
addresses of its functions, CRLF on standard error, the URL's port, the time
of day) are set aside. The other cases are Windows' own: COM port names,
output files that already exist, a link at the name, Ctrl-C, acq ports.
(Wine gives a COM port to every program that opens it, where Windows gives
it to one: a port held by another program cannot be made here.)

The prefix is that of the Wine test host (wine_driver.py's): COM1, COM2 and
COM5 are mapped to links under WORK/acq_ports that this script owns; with no
simulator on a link the port has no device.

  acq_wine.py --acq-exe out/win64/build/build/acq.exe --acq out/win32/native/tools/acq/acq \\
      --orphysim out/win32/native/tools/orphysim/orphysim --work out/win64 --arch win64
"""
import argparse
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
import wine_driver  # noqa: E402  (the prefix and its port map)
from orphysim_process import ListeningSimulator  # noqa: E402  (the simulator on a loopback port)

ARGS = None
ENV = None
PORT_LINKS = {}

# Every input reads a constant, so that two runs read alike.
SIM_OPTIONS = ["--value", "0=100", "--value", "1=0", "--value", "2=40", "--value", "3=255", "--value", "4=72",
               "--value", "5=88", "--value", "6=104", "--value", "7=120", "--bit", "2=1", "--bit", "4=1"]


def NetSimulator(scheme="socket", options=SIM_OPTIONS):
    """orphysim on a free loopback port: --listen socket://127.0.0.1:0 (or rfc2217://)."""
    return ListeningSimulator([ARGS.orphysim], "%s://127.0.0.1:0" % scheme, options)


class PtySimulator:
    """orphysim on a pty behind a link that a COM port of the prefix is mapped to."""

    def __init__(self, link):
        if os.path.lexists(link):
            os.unlink(link)
        self.process = subprocess.Popen([ARGS.orphysim, "--exit-on-eof", "--link", link] + SIM_OPTIONS,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for _ in range(2):  # "PTY <path>", then "LINK <path>"
            line = self.process.stdout.readline().decode()
        if not line.startswith("LINK "):
            self.close()
            raise RuntimeError("the simulator made no link: %r" % line)
        self.link = link

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if os.path.lexists(self.link):
            os.unlink(self.link)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def closed_port():
    """A loopback port that nothing listens on (bound, never listened, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_native(args, cwd, timeout=60, given=b""):
    env = dict(os.environ)
    for name in ("ACQDRV_COM1", "ACQDRV_COM2"):
        env.pop(name, None)
    p = subprocess.run([ARGS.acq] + args, cwd=cwd, env=env, input=given, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class Hung(AssertionError):
    """acq.exe did not end in time: what it had printed by then."""


def run_exe(args, cwd, timeout=90, env_extra=None, given=b""):
    env = dict(ENV)
    env.update(env_extra or {})
    try:
        p = subprocess.run(["wine", ARGS.acq_exe] + args, cwd=cwd, env=env, input=given, capture_output=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired as e:
        # Wine's start.exe is gone; the Windows process it ran may not be
        where = []
        for pid in own_wine_processes(ARGS.acq_exe.rsplit("/", 1)[-1]):
            if not proc_cmdline(pid).startswith("start.exe") and " ".join(args) in proc_cmdline(pid):
                where.append(thread_places(pid))
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        raise Hung("acq.exe %s did not end within %d s; it had printed %r, and on standard error %r; its threads: %s; %s"
                   % (" ".join(args), timeout, (e.stdout or b"")[-400:], (e.stderr or b"")[-400:],
                      "; ".join(where) or "none left", wine_driver.server_state(ARGS.work, ENV))) from None
    return p.returncode, p.stdout, p.stderr


def normal(text, url=None):
    """What is left to compare of an output once this system's own parts are set aside."""
    text = text.decode("utf-8").replace("\r\n", "\n")
    if url:
        text = text.replace(url, "URL")
    text = re.sub(r"^Library .*$", "Library L", text, flags=re.M)
    # a function's address in the library, the width of a pointer
    text = re.sub(r"\b0x[0-9a-f]+\b", "ADDR", text)
    text = re.sub(r"\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?( ?[+-]\d\d:\d\d)?", "TIME", text)
    # how long the run took and its rows' pace differ from run to run
    text = re.sub(r"^log: a row takes .*\n", "", text, flags=re.M)
    text = re.sub(r"\d+\.\d s\b", "S s", text)
    return text


def csv_values(text):
    """The CSV without its two time columns: the header and the values."""
    rows = text.decode("utf-8").split("\n")
    return [",".join(row.split(",")[2:]) for row in rows]


def svg_skeleton(text):
    """The plot with every number masked: its elements, labels and colours."""
    return re.sub(r"\d+(\.\d+)?", "N", normal(text))


# argv after --port URL, whether the simulator is reached by socket:// or
# rfc2217://, and what standard input gives (nothing, unless said)
SAME_AS_LINUX = [
    ("version", ["--version"], "socket"),
    ("help", ["--help"], "socket"),
    ("log help", ["log", "--help"], "socket"),
    ("info", ["info"], "socket"),
    ("info over rfc2217", ["info"], "rfc2217"),
    ("read every channel", ["read"], "socket"),
    ("read over rfc2217", ["read", "a0", "a3", "b2"], "rfc2217"),
    ("read as CSV", ["read", "--csv"], "socket"),
    ("read as JSON", ["read", "--json", "a2", "b4"], "socket"),
    ("set the output, then read it back", ["set", "analog", "2.5", "outputs"], "socket"),
    ("set raw", ["set", "analog", "--raw", "200", "outputs"], "socket"),
    ("set a bit", ["set", "bit", "3", "1", "outputs"], "rfc2217"),
    ("outputs", ["outputs"], "socket"),
    ("a volt out of range", ["set", "analog", "9"], "socket"),
    ("a channel that is not there", ["read", "a9"], "socket"),
    ("an unknown subcommand", ["blink"], "socket"),
    ("a sensor whose points read the same volts", ["log", "a0", "--sensor", "0=linear:1,0:1,5:V"], "socket"),
    ("a start on a channel not logged", ["log", "a0", "--start-on", "rise:3:1"], "socket"),
    # every input reads a constant: the two conditions read the same volts
    ("calibrate, two Enters", ["calibrate", "0", "0", "100", "--unit", "kPa", "--samples", "2"], "socket", b"\n\n"),
    ("calibrate, input ends first", ["calibrate", "0", "0", "100", "--unit", "kPa"], "socket"),
    # the dashboard's own run is dashboard_wine.py's; here what it refuses before it starts
    ("dashboard help", ["dashboard", "--help"], "socket"),
    ("a dashboard without a topic prefix", ["dashboard", "mqtt://127.0.0.1/"], "socket"),
    ("a dashboard address that is none", ["dashboard", "mqtt://127.0.0.1/lab", "--serve", "localhost:"], "socket"),
]


class SameAsLinux(unittest.TestCase):
    def test_outputs_and_exit_codes(self):
        for name, args, scheme, *given in SAME_AS_LINUX:
            given = given[0] if given else b""
            with self.subTest(name), tempfile.TemporaryDirectory() as cwd:
                with NetSimulator(scheme) as sim:
                    native = run_native(["--port", sim.url] + args, cwd, given=given)
                    native_url = sim.url
                with NetSimulator(scheme) as sim:
                    exe = run_exe(["--port", sim.url] + args, cwd, given=given)
                    exe_url = sim.url
                self.assertEqual(exe[0], native[0], exe[2])
                self.assertTrue(exe[1] or exe[2], "acq.exe printed nothing")
                self.assertEqual(normal(exe[1], exe_url), normal(native[1], native_url))
                self.assertEqual(normal(exe[2], exe_url), normal(native[2], native_url))

    def test_log_files(self):
        """The CSV (but its times) and the plot (but its numbers) are the same files."""
        for scheme, extra in (("socket", []), ("rfc2217", ["--csv-dialect", "french"]),
                              ("socket", ["--sensor", "0=temperature", "--sensor", "2=linear:0,0:5,100:kPa:Pression",
                                          "--csv-volts", "--start-on", "after:0.1", "--stop-on", "fall:0:-30"])):
            with self.subTest(" ".join([scheme] + extra)), tempfile.TemporaryDirectory() as a, \
                    tempfile.TemporaryDirectory() as b:
                args = ["log", "a0", "a2", "a6", "--count", "4", "--interval", "0.1",
                        "--csv", "run.csv", "--plot", "run.svg"] + extra
                with NetSimulator(scheme) as sim:
                    native = run_native(["--port", sim.url] + args, a)
                with NetSimulator(scheme) as sim:
                    exe = run_exe(["--port", sim.url] + args, b)
                self.assertEqual((exe[0], native[0]), (0, 0), exe[2])
                files = {}
                for where in (a, b):
                    with open(os.path.join(where, "run.csv"), "rb") as f:
                        csv = f.read()
                    with open(os.path.join(where, "run.svg"), "rb") as f:
                        svg = f.read()
                    files[where] = (csv, svg)
                self.assertEqual(csv_values(files[b][0]), csv_values(files[a][0]))
                self.assertEqual(len(files[b][0].split(b"\n")), 6)  # header, 4 rows, the end of the last
                self.assertNotIn(b"\r\n", files[b][0])
                self.assertEqual(svg_skeleton(files[b][1]), svg_skeleton(files[a][1]))

    def test_a_killed_run_resumed(self):
        """--resume in acq.exe as in acq: the torn line cut, one gap row, the rows
        going on in the same file, the event record beside it."""
        args = ["log", "a0", "--interval", "0.1", "--csv", "run.csv"]
        files = {}
        for name, run in (("native", run_native), ("exe", run_exe)):
            with self.subTest(name), tempfile.TemporaryDirectory() as cwd:
                with NetSimulator() as sim:
                    first = run(["--port", sim.url] + args + ["--count", "3"], cwd)
                self.assertEqual(first[0], 0, first[2])
                with open(os.path.join(cwd, "run.csv"), "ab") as f:
                    f.write(b"2026-12-26T10:00:0")  # a power cut in the middle of a row
                with NetSimulator() as sim:
                    second = run(["--port", sim.url] + args + ["--count", "6", "--resume"], cwd)
                self.assertEqual(second[0], 0, second[2])
                with open(os.path.join(cwd, "run.csv"), "rb") as f:
                    lines = f.read().decode("utf-8").split("\n")
                with open(os.path.join(cwd, "run.events.csv"), "rb") as f:
                    events = f.read().decode("utf-8")
                self.assertEqual(len(lines), 9, lines)  # header, 3 rows, the gap, 3 rows, the end of the last
                self.assertTrue(lines[4].startswith("# gap from "), lines[4])
                self.assertNotIn("2026-12-26T10:00:0,", "\n".join(lines))
                self.assertEqual(lines[-1], "")
                self.assertIn("resume", events)
                files[name] = [line.split(",")[2:] for i, line in enumerate(lines) if i != 4]
        self.assertEqual(files["exe"], files["native"])

    def test_csv_to_standard_output(self):
        """Standard output is binary: the CSV piped out has the native line ends."""
        args = ["log", "a0", "--count", "2", "--interval", "0.1", "--csv", "-"]
        with tempfile.TemporaryDirectory() as cwd:
            with NetSimulator() as sim:
                native = run_native(["--port", sim.url] + args, cwd)
            with NetSimulator() as sim:
                exe = run_exe(["--port", sim.url] + args, cwd)
        self.assertEqual(exe[0], 0, exe[2])
        self.assertNotIn(b"\r", exe[1])
        self.assertEqual(csv_values(exe[1]), csv_values(native[1]))

    def test_existing_files(self):
        """--force and --append as on Linux: what each leaves in the file, and the refusals' words."""
        header = "timestamp,elapsed_s,Voie 0 (V)"
        cases = [
            # name, options, file held before, exit code, rows after the header
            ("refused", [], "old\n", 1, None),
            ("replaced", ["--force"], "old\n", 0, 1),
            ("appended", ["--append"], None, 0, 2),
            ("another header", ["--append"], "timestamp,elapsed_s,Voie 3 (V)\n", 1, None),
        ]
        for name, options, held, code, rows in cases:
            with self.subTest(name):
                results = []
                for run in (run_native, run_exe):
                    with tempfile.TemporaryDirectory() as cwd, NetSimulator() as sim:
                        path = os.path.join(cwd, "run.csv")
                        if held is None:  # a first run makes the file appended to
                            self.assertEqual(run(["--port", sim.url, "log", "a0", "--count", "1", "--csv", "run.csv"], cwd)[0], 0)
                        else:
                            with open(path, "w") as f:
                                f.write(held)
                        result = run(["--port", sim.url, "log", "a0", "--count", "1", "--csv", "run.csv"] + options, cwd)
                        with open(path, "rb") as f:
                            content = f.read().decode()
                        results.append((result[0], normal(result[2], sim.url), content))
                native, exe = results
                self.assertEqual(exe[0], code, exe[1])
                self.assertEqual(exe[0], native[0])
                self.assertEqual([l for l in exe[1].split("\n") if l.startswith("acq:")],
                                 [l for l in native[1].split("\n") if l.startswith("acq:")])
                if rows is None:
                    self.assertEqual(exe[2], held)  # left as it was
                else:
                    lines = exe[2].split("\n")
                    self.assertEqual(lines[0], header)
                    self.assertEqual(len(lines) - 2, rows)
                    self.assertEqual(csv_values(exe[2].encode()), csv_values(native[2].encode()))


class WindowsOwn(unittest.TestCase):
    def test_port_names(self):
        """COM names by the library's rule; the reason given for each port that is no use."""
        cases = [
            # --port, exit code, words in the message
            ("COM7", 1, '"COM7" does not exist'),
            ("com42", 1, '"com42" does not exist'),
            ("COM0", 1, "is not a COM port"),
            ("COM257", 1, "is not a COM port"),
            ("LPT1", 1, "is not a COM port"),
            ("/dev/ttyS0", 1, "is not a COM port"),
            ("socket://127.0.0.1:%d" % closed_port(), 1, "no server at 127.0.0.1"),
            ("telnet://127.0.0.1:23", 1, "not a port URL"),
        ]
        with tempfile.TemporaryDirectory() as cwd:
            for port, code, words in cases:
                with self.subTest(port):
                    rc, out, err = run_exe(["--port", port, "read", "a0"], cwd)
                    self.assertEqual(rc, code, err)
                    self.assertIn(words, err.decode())
                    self.assertEqual(out, b"")

    def test_mapped_com_port(self):
        """COM5 of the prefix on a simulator's pty: read there through ACQDRV_COM1=COM5, and through \\\\.\\COM5."""
        with tempfile.TemporaryDirectory() as cwd, PtySimulator(PORT_LINKS[5]):
            for how, args, extra in (("variable", ["read", "a0", "--csv"], {"ACQDRV_COM1": "COM5"}),
                                     ("device form", ["--port", "\\\\.\\COM5", "read", "a0", "--csv"], {})):
                with self.subTest(how):
                    rc, out, err = run_exe(args, cwd, env_extra=extra)
                    self.assertEqual(rc, 0, err)
                    self.assertIn("a0,Voie 0 (V),1.9607843137254901,V,100,ok", out.decode())

    def test_ports_lists_the_mapped_ports(self):
        with tempfile.TemporaryDirectory() as cwd, PtySimulator(PORT_LINKS[5]):
            rc, out, err = run_exe(["ports"], cwd, env_extra={"ACQDRV_COM2": "COM5"})
            text = out.decode()
            self.assertEqual(rc, 0, err)
            self.assertIn("COM ports of the modules", text)
            self.assertRegex(text, r"COM2 \(ACQDRV2\) -> COM5 \(from ACQDRV_COM2\)")
            self.assertRegex(text, r"COM1 \(ACQDRV1\) -> COM1 \(from the default\)")

    def test_no_write_through_a_link(self):
        """A link to nothing at the CSV's name is refused; the file it points to is never made."""
        with tempfile.TemporaryDirectory() as cwd, NetSimulator() as sim:
            os.symlink(os.path.join(cwd, "elsewhere.csv"), os.path.join(cwd, "run.csv"))
            rc, out, err = run_exe(["--port", sim.url, "log", "a0", "--count", "1", "--csv", "run.csv"], cwd)
            self.assertEqual(rc, 1, err)
            self.assertIn("is a symlink", err.decode())
            self.assertFalse(os.path.exists(os.path.join(cwd, "elsewhere.csv")))

    def test_ctrl_c_keeps_every_whole_row(self):
        """Ctrl-C (Wine turns SIGINT into CTRL_C_EVENT) ends the log at a row's end, exit code 130."""
        with tempfile.TemporaryDirectory() as cwd, NetSimulator() as sim:
            name = "stop_%d.csv" % os.getpid()
            log = subprocess.Popen(["wine", ARGS.acq_exe, "--port", sim.url, "log", "a0", "a2", "--count", "500",
                                    "--interval", "0.1", "--csv", name],
                                   cwd=cwd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                path = os.path.join(cwd, name)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    if os.path.exists(path) and open(path, "rb").read().count(b"\n") >= 4:
                        break
                    time.sleep(0.1)
                # the Windows process itself (Wine's start.exe runs it as a child)
                target = [pid for pid in own_wine_processes(name) if not proc_cmdline(pid).startswith("start.exe")]
                self.assertEqual(len(target), 1, target)
                os.kill(target[0], signal.SIGINT)
                out, err = log.communicate(timeout=30)
            finally:
                if log.poll() is None:
                    log.kill()
                    log.communicate()
            self.assertEqual(log.returncode, 130, err)
            self.assertIn("interrupted", err.decode())
            with open(path, "rb") as f:
                content = f.read()
            self.assertTrue(content.endswith(b"\n"))
            rows = content.split(b"\n")[1:-1]
            self.assertGreaterEqual(len(rows), 3)
            self.assertLess(len(rows), 500)
            for row in rows:
                self.assertEqual(len(row.split(b",")), 4, row)

    def test_demo_on_a_simulator_over_tcp(self):
        """The tour runs against an orphysim that serves over TCP (the demo alone, with the
        orphysim.exe it starts, is tests/win32/sim_wine.py's)."""
        with tempfile.TemporaryDirectory() as cwd, NetSimulator() as sim:
            rc, out, err = run_exe(["--port", sim.url, "demo", "--passes", "1"], cwd)
            text = out.decode()
            self.assertEqual(rc, 0, err)
            self.assertRegex(text, r"\n +1 +[0-9.]+ +1\.961 +0\.000 +0\.784 +5\.000 ")
            self.assertIn("WEP(0) = 1: the library has closed COM1 (%s)" % sim.url, text)
            self.assertIn("Tour done", text)

    def test_french_labels_reach_the_console_in_utf8(self):
        with tempfile.TemporaryDirectory() as cwd, NetSimulator() as sim:
            rc, out, err = run_exe(["--port", sim.url, "read", "b0"], cwd)
        self.assertEqual(rc, 0, err)
        self.assertIn("Entrée binaire 0", out.decode("utf-8"))


def proc_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def thread_places(pid):
    """Where each thread of a process waits, as the kernel tells it: its name,
    the kernel function it sleeps in and the system call it is in."""
    places = []
    try:
        tasks = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError:
        return "pid %d gone" % pid
    for task in tasks:
        fields = []
        for name in ("comm", "wchan", "syscall"):
            try:
                with open("/proc/%d/task/%s/%s" % (pid, task, name)) as f:
                    fields.append(f.read().strip().split(" ")[0] if name == "syscall" else f.read().strip())
            except OSError:
                fields.append("?")
        places.append("%s %s in %s, syscall %s" % (task, fields[0], fields[1], fields[2]))
    return "pid %d: %s" % (pid, ", ".join(places))


def own_wine_processes(word):
    """The processes of this user whose command line holds word (a file name of this run)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and word in proc_cmdline(int(entry)) and os.stat("/proc/" + entry).st_uid == os.getuid():
            found.append(int(entry))
    return found


class ChromiumPage:
    """For a class of cases on a page: the Linux page tests' headless Chromium
    (flags and all) in cls.driver, started once for the class. No browser is
    a failure here, not a skip: the page is half of what such a class checks."""

    @classmethod
    def setUpClass(cls):
        from test_live_page import browser
        try:
            cls.driver, cls.profile = browser("en-GB,en")
        except unittest.SkipTest as missing:
            raise RuntimeError(str(missing)) from None

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)


class CountingResult(unittest.TextTestResult):
    """Counts every row of a table as a case of its own."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.cases = 0
        self.failed_cases = 0

    def startTest(self, test):
        self._rows = 0
        self._failed = False
        super().startTest(test)

    def addSubTest(self, test, subtest, err):
        self._rows += 1
        self.cases += 1
        if err is not None:
            self.failed_cases += 1
        super().addSubTest(test, subtest, err)

    def addFailure(self, test, err):
        self._failed = True
        super().addFailure(test, err)

    def addError(self, test, err):
        self._failed = True
        super().addError(test, err)

    def stopTest(self, test):
        # a test without a table is one case; a table's own failure outside its rows counts too
        if self._rows == 0 or self._failed:
            self.cases += 1
            self.failed_cases += 1 if self._failed else 0
        super().stopTest(test)


def main():
    global ARGS, ENV
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    wine_driver.add_acq_arguments(parser)
    ARGS, rest = parser.parse_known_args()
    ARGS.acq_exe = os.path.abspath(ARGS.acq_exe)
    ARGS.acq = os.path.abspath(ARGS.acq)
    ARGS.orphysim = os.path.abspath(ARGS.orphysim)
    work = ARGS.work = os.path.abspath(ARGS.work)
    port_dir = os.path.join(work, "acq_ports")
    os.makedirs(port_dir, exist_ok=True)
    for n in (1, 2, 5):
        PORT_LINKS[n] = os.path.join(port_dir, "line%d" % n)
        if os.path.lexists(PORT_LINKS[n]):
            os.unlink(PORT_LINKS[n])
    ENV = wine_driver.program_env(work, ARGS.arch)
    wine_driver.prepare_prefix(work, ENV, PORT_LINKS)
    started = time.monotonic()
    runner = unittest.TextTestRunner(verbosity=2, resultclass=CountingResult)
    result = unittest.main(argv=[sys.argv[0]] + rest, testRunner=runner, exit=False).result
    sys.exit(wine_driver.report_cases("acq.exe", ARGS.arch, result, started, ENV))


if __name__ == "__main__":
    main()
