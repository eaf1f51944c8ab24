#!/usr/bin/env python3
"""acq.exe's live view under Wine, beside the native acq's, against the native
simulator over loopback TCP.

`acq.exe --port socket://127.0.0.1:P log ... --serve 127.0.0.1:0` under Wine,
each run against an orphysim of its own on a free loopback port, every input
reading a constant so that two runs read alike. The same run is served by
the native acq and by acq.exe: the run's description, its rows, its stream
of events to the run's end, the CSV link and the page's own files must be
the same, once the parts that name the system or the moment (the simulator's
URL, the times, the token) are set aside; so must the refusals (a Host that
names no loopback host, the controls without their token, a port already
taken). Then the page in Debian's headless Chromium (chromedriver through
python3-selenium), loading acq.exe's page: rows arriving, the plot holding
what the CSV holds, the "done" badge, and the stop button with the token.

--rounds N runs the whole N times and counts the runs of acq.exe that did
not end in time and the wineserver's assertions (its log), for the figures
of a change to how the view waits.

  live_wine.py --acq-exe out/win64/build/build/acq.exe --acq out/win32/native/tools/acq/acq \\
      --orphysim out/win32/native/tools/orphysim/orphysim --work out/win64 --arch win64
"""
import argparse
import csv
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "live"))
import acq_wine  # noqa: E402  (the simulator over TCP, the Wine processes, the counting of cases)
import wine_driver  # noqa: E402  (the prefix)
import live_support  # noqa: E402
from live_support import ServedLog, csv_by_name, wait_for  # noqa: E402

ARGS = None
ENV = None
# acq.exe runs that did not end in time, and where they waited
HANGS = []

# 3 analog inputs and a bit, each a constant
CHANNELS = ["a0", "a2", "a6", "b2"]
NAMES = ["Voie 0 (V)", "Voie 2 (V)", "Voie 6 (V)", "Entrée binaire 2"]
# How long the page may take to show what the server has, on a loaded machine.
PAGE_PATIENCE_S = 30.0
# How long a run of acq.exe may take, Wine's start included.
RUN_PATIENCE_S = 90


class ExeLog(ServedLog):
    """ServedLog with acq.exe under Wine: its Windows process is ended with it."""

    def __init__(self, url, *args, **how):
        super().__init__(url, *args, command=["wine", ARGS.acq_exe], env=ENV, **how)

    def wait(self, timeout=RUN_PATIENCE_S):
        try:
            return super().wait(timeout)
        except subprocess.TimeoutExpired:
            word = os.path.basename(self.folder.name)
            places = [acq_wine.thread_places(pid) for pid in acq_wine.own_wine_processes(word)]
            HANGS.append("; ".join(places) or "no process left")
            raise acq_wine.Hung("acq.exe did not end within %d s; its threads: %s; %s"
                                % (timeout, HANGS[-1], wine_driver.server_state(ARGS.work, ENV))) from None

    def close(self):
        # Wine's loader may leave the Windows process behind it
        word = os.path.basename(self.folder.name)
        super().close()
        for pid in acq_wine.own_wine_processes(word):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class NativeLog(ServedLog):
    def __init__(self, url, *args):
        env = dict(os.environ)
        for name in ("ACQDRV_COM1", "ACQDRV_COM2"):
            env.pop(name, None)
        super().__init__(url, *args, command=[ARGS.acq], env=env)


def served(kind, case, *args, **how):
    """The log of KIND (NativeLog or ExeLog) against a simulator of its own,
    both ended with CASE."""
    sim = acq_wine.NetSimulator()
    case.addCleanup(sim.close)
    log = kind(sim.url, *args, **how)
    case.addCleanup(log.close)
    return sim, log


def request(log, path, method="GET", headers=None, body=None):
    """(status, content type, body) of one request to the view, HEADERS as given (a Host of its own)."""
    req = urllib.request.Request(log.url + path.lstrip("/"), data=body, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=20) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read()


def events_to_the_end(url, timeout=60.0):
    """The stream's events as (event, id, data) up to the run's end state (or the stream's end)."""
    return live_support.read_events(url, timeout=timeout,
                                    until=lambda e: e[0] == "state" and e[2]["state"] in ("done", "stopped", "failed"))


def run_facts(run, sim_url):
    """The run's description without what differs from run to run: its start, its counts, the simulator's port."""
    run = dict(run)
    for key in ("start", "start_unix", "rows", "missing"):
        run.pop(key, None)
    run["port"] = run.get("port", "").replace(sim_url, "URL")
    return run


def row_values(rows):
    return [(r["i"], r["values"], r["volts"]) for r in rows]


def stderr_lines(text, url, token, sim_url):
    text = text.replace(token, "TOKEN").replace(url, "VIEW/")
    return acq_wine.normal(text.encode("utf-8"), sim_url).splitlines()


class SameAsNative(unittest.TestCase):
    def run_one(self, kind):
        """One served run of 20 rows: what it said while it ran and at its end."""
        sim, log = served(kind, self, *CHANNELS, "--interval", "0.1", "--count", "20")
        self.assertTrue(wait_for(lambda: log.json("/api/run")["rows"] >= 3, PAGE_PATIENCE_S), "no rows came")
        got = {"run": run_facts(log.json("/api/run"), sim.url), "rows": log.rows()}
        stream = {}
        reader = threading.Thread(target=lambda: stream.update(events=events_to_the_end(log.url + "api/stream?from=0")))
        reader.start()
        got["files"] = {path: request(log, path, headers={"Accept-Language": "fr-FR,fr"})
                        for path in ("/", "/app.js", "/style.css", "/dygraph.min.js", "/dygraph.min.css")}
        got["csv"] = request(log, "/run.csv")
        reader.join(RUN_PATIENCE_S)
        # the end says where the rows went: a folder of each run's own
        got["events"] = [(kind, i, dict(data, why=data["why"].replace(log.csv_path, "CSV")) if kind == "state" else data)
                         for kind, i, data in stream.get("events", [])]
        code, stderr = log.wait()
        got["code"] = code
        got["stderr"] = stderr_lines(stderr.replace(log.csv_path, "CSV"), log.url, log.token, sim.url)
        with open(log.csv_path, encoding="utf-8") as f:
            got["written"] = f.read()
        return got

    def test_a_run_served_by_acq_exe_is_the_native_run(self):
        native = self.run_one(NativeLog)
        exe = self.run_one(ExeLog)
        self.assertEqual(exe["code"], 0, exe["stderr"])
        self.assertEqual(exe["code"], native["code"])
        self.assertEqual(exe["run"], native["run"])
        self.assertEqual([c["name"] for c in exe["run"]["channels"]], NAMES)

        # the rows so far, each as the file has it
        written = csv_by_name(exe["written"])
        self.assertEqual(len(written["timestamp"]), 20)
        self.assertEqual([r["i"] for r in exe["rows"]], list(range(len(exe["rows"]))))
        for row in exe["rows"]:
            self.assertEqual(row["time"], written["timestamp"][row["i"]])
            for name, value in zip(NAMES, row["values"]):
                self.assertEqual(value, float(written[name][row["i"]]), (row["i"], name))
        common = min(len(exe["rows"]), len(native["rows"]))
        self.assertEqual(row_values(exe["rows"][:common]), row_values(native["rows"][:common]))

        # the stream: the state first, every row once in order, the end last
        for name, got in (("native", native), ("exe", exe)):
            kinds = [kind for kind, _, _ in got["events"]]
            with self.subTest(name):
                self.assertEqual(kinds[0], "state")
                self.assertEqual(got["events"][-1][0], "state")
                self.assertEqual(got["events"][-1][2]["state"], "done")
                self.assertEqual([int(i) for kind, i, _ in got["events"] if kind == "row"], list(range(20)))
        self.assertEqual([(k, row_values([d])[0] if k == "row" else d) for k, _, d in exe["events"] if k != "note"][-21:],
                         [(k, row_values([d])[0] if k == "row" else d) for k, _, d in native["events"] if k != "note"][-21:])

        # the page's own files: the same bytes, the French page for a French browser
        for path, (status, kind, body) in exe["files"].items():
            with self.subTest(path):
                self.assertEqual((status, kind, body), native["files"][path])
        self.assertIn(b'lang="fr"', exe["files"]["/"][2])
        self.assertIn(b'href="/run.csv"', exe["files"]["/"][2])

        # the CSV link: the file's own first lines, byte for byte
        status, kind, body = exe["csv"]
        self.assertEqual((status, kind), (200, "text/csv; charset=utf-8"))
        served = body.decode("utf-8").splitlines(keepends=True)
        self.assertGreaterEqual(len(served), 4)
        self.assertEqual(served, exe["written"].splitlines(keepends=True)[:len(served)])
        self.assertNotIn("\r", body.decode("utf-8"))
        self.assertEqual(acq_wine.csv_values(body.split(b"\n", 1)[0]), acq_wine.csv_values(native["csv"][2].split(b"\n", 1)[0]))

        # what each said: the view's address, its token, the run's end
        self.assertEqual(exe["stderr"], native["stderr"])
        self.assertIn("log: live view at VIEW/", exe["stderr"])


EXPERIMENT = """title = { fr = "Essai", en = "A trial" }
interval = 0.1
duration = 1.0

[[channels]]
channel = "a2"
name = { fr = "Tension", en = "Voltage" }
"""


class ServedExperiment(unittest.TestCase):
    def test_run_with_serve(self):
        """acq.exe run FILE --serve: the experiment's title, its channel's name on the view, its rows to the end."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "trial.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(EXPERIMENT)
            # a first argument that starts with / is an option to acq.exe: the file by its Wine drive
            sim, log = served(ExeLog, self, "Z:" + path, "--lang", "en", subcommand="run", output="--output")
            events = events_to_the_end(log.url + "api/stream?from=0")
            run = log.json("/api/run")
            code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)
        self.assertIn("A trial", stderr)
        self.assertEqual([c["name"] for c in run["channels"]], ["Voltage"])
        self.assertEqual((events[-1][0], events[-1][2]["state"]), ("state", "done"))
        with open(log.csv_path, encoding="utf-8") as f:
            written = f.read().splitlines()
        self.assertEqual(len(written) - 1, len([kind for kind, _, _ in events if kind == "row"]))
        self.assertGreaterEqual(len(written) - 1, 2)


def taken_port_case():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    return holder


class Refusals(unittest.TestCase):
    def answers(self, kind):
        sim, log = served(kind, self, "a0", "--interval", "0.1", "--count", "300")
        self.assertTrue(wait_for(lambda: log.json("/api/run")["rows"] >= 1, PAGE_PATIENCE_S), "no rows came")
        port = log.url.rsplit(":", 1)[1].rstrip("/")
        cases = [
            # name, path, method, headers, body
            ("a Host elsewhere", "/api/run", "GET", {"Host": "evil.example:%s" % port}, None),
            ("a Host elsewhere, the page", "/", "GET", {"Host": "evil.example"}, None),
            ("localhost", "/api/run", "GET", {"Host": "localhost:%s" % port}, None),
            ("the IPv6 loopback", "/app.js", "GET", {"Host": "[::1]:%s" % port}, None),
            ("no such file", "/etc/passwd", "GET", {}, None),
            ("a row index that is none", "/api/rows?from=x", "GET", {}, None),
            ("stop without the token", "/api/stop", "POST", {}, b""),
            ("stop with a wrong token", "/api/stop", "POST", {"X-Acq-Token": "0" * 32}, b""),
            ("a note without the token", "/api/note", "POST", {}, "Température".encode()),
            ("a note too long", "/api/note", "POST", {"X-Acq-Token": log.token}, b"x" * 501),
        ]
        got = {}
        for name, path, method, headers, body in cases:
            status, kind, content = request(log, path, method, headers, body)
            if kind == "application/json" and status == 200:
                content = b"200 JSON"  # the run's own description, compared elsewhere
            got[name] = (status, kind, content)
        run = log.json("/api/run")
        got["after"] = (run["state"], run["notes"])
        self.assertEqual(log.post("/api/stop", b"", log.token)[0], 202)
        code, stderr = log.wait()
        got["end"] = (code, "log: stopped on request" in stderr)
        return got

    def test_refused_as_by_the_native_acq(self):
        native = self.answers(NativeLog)
        exe = self.answers(ExeLog)
        for name in native:
            with self.subTest(name):
                self.assertEqual(exe[name], native[name])
        self.assertEqual(exe["a Host elsewhere"][0], 403)
        self.assertEqual(exe["stop without the token"][0], 401)
        self.assertEqual(exe["after"], ("running", []))
        self.assertEqual(exe["end"], (0, True))

    def test_the_ipv6_loopback(self):
        """--serve [::1]:0: served there, and under that address too only a loopback Host is answered."""
        sim, log = served(ExeLog, self, "a0", "--interval", "0.1", "--count", "300", serve="[::1]:0")
        self.assertRegex(log.url, r"^http://\[::1\]:\d+/$")
        self.assertTrue(wait_for(lambda: log.json("/api/run")["rows"] >= 1, PAGE_PATIENCE_S), "no rows came")
        self.assertEqual(request(log, "/api/run", headers={"Host": "evil.example"})[0], 403)
        self.assertEqual(log.post("/api/stop", b"", log.token)[0], 202)
        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)

    def test_an_address_that_cannot_be_served(self):
        """A port another program listens on, an address that is not this machine's: exit 1 before the run."""
        with taken_port_case() as holder:
            port = holder.getsockname()[1]
            cases = [
                ("127.0.0.1:%d" % port, 1, "cannot listen on http://127.0.0.1:%d/" % port),
                ("localhost:", 2, "--serve: give [HOST:]PORT"),
            ]
            for address, code, words in cases:
                with self.subTest(address), acq_wine.NetSimulator() as sim:
                    with tempfile.TemporaryDirectory() as cwd:
                        rc, out, err = acq_wine.run_exe(["--port", sim.url, "log", "a0", "--count", "2",
                                                         "--csv", "never.csv", "--serve", address], cwd)
                        self.assertEqual(rc, code, err)
                        self.assertIn(words, err.decode())
                        self.assertFalse(os.path.exists(os.path.join(cwd, "never.csv")))


def open_stream(port):
    """A viewer's stream on a raw socket: the socket, once its reply's status line came."""
    viewer = socket.create_connection(("127.0.0.1", port), timeout=20)
    viewer.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    return viewer


def read_until(viewer, words, timeout=20.0):
    """What the socket gave until WORDS came (or it ended, or TIMEOUT passed)."""
    got = b""
    deadline = time.monotonic() + timeout
    while words not in got and time.monotonic() < deadline:
        chunk = viewer.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


class ManyViewers(unittest.TestCase):
    def test_a_class_of_viewers_and_one_too_many(self):
        """48 streams at once, each written by a thread of its own, each getting rows; the 49th is
        told to come back (503); once they have gone, a stream is served again."""
        sim, log = served(ExeLog, self, "a0", "--interval", "0.1", "--count", "900")
        self.assertTrue(wait_for(lambda: log.json("/api/run")["rows"] >= 1, PAGE_PATIENCE_S), "no rows came")
        port = int(log.url.rsplit(":", 1)[1].rstrip("/"))
        viewers = [open_stream(port) for _ in range(48)]
        try:
            for n, viewer in enumerate(viewers):
                self.assertIn(b"event: state", read_until(viewer, b"event: state"), n)
            status, kind, body = request(log, "/api/stream")
            self.assertEqual((status, json.loads(body)), (503, {"error": "too many viewers"}))
            for n, viewer in enumerate(viewers):
                self.assertIn(b"event: row", read_until(viewer, b"event: row"), n)
        finally:
            for viewer in viewers:
                viewer.close()
        # each thread learns of its viewer's end at its next write
        def served_again():
            viewer = open_stream(port)
            try:
                return read_until(viewer, b"\r\n", 10).startswith(b"HTTP/1.1 200")
            finally:
                viewer.close()
        self.assertTrue(wait_for(served_again, 20), "no stream served once the viewers left")
        self.assertEqual(log.post("/api/stop", b"", log.token)[0], 202)
        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)


def row_files():
    """The live view's files of rows in the prefix's folders for temporary files."""
    users = os.path.join(ENV["WINEPREFIX"], "drive_c", "users", "*")
    return sorted(glob.glob(os.path.join(users, "Temp", "acq-live-*.tmp")) +
                  glob.glob(os.path.join(users, "AppData", "Local", "Temp", "acq-live-*.tmp")))


class FileOfRows(unittest.TestCase):
    def test_the_file_of_rows_goes_with_acq_exe(self):
        """In the user's folder for temporary files while the view runs; gone when acq.exe
        ends, by its count or killed (the system deletes it with its last handle)."""
        self.assertEqual(row_files(), [], "files of rows left from before")
        for how in ("count", "killed"):
            with self.subTest(how):
                sim, log = served(ExeLog, self, "a0", "--interval", "0.1", "--count", "15" if how == "count" else "600")
                self.assertTrue(wait_for(lambda: log.json("/api/run")["rows"] >= 2, PAGE_PATIENCE_S), "no rows came")
                during = row_files()
                self.assertEqual(len(during), 1, during)
                self.assertGreater(os.path.getsize(during[0]), 0)
                if how == "count":
                    code, stderr = log.wait()
                    self.assertEqual(code, 0, stderr)
                else:
                    word = os.path.basename(log.folder.name)
                    target = [pid for pid in acq_wine.own_wine_processes(word)
                              if not acq_wine.proc_cmdline(pid).startswith("start.exe")]
                    self.assertEqual(len(target), 1, target)
                    os.kill(target[0], signal.SIGKILL)
                    log.process.wait(RUN_PATIENCE_S)
                    self.assertIsNotNone(log.process.poll())
                self.assertTrue(wait_for(lambda: row_files() == [], 10), row_files())


class InChromium(acq_wine.ChromiumPage, unittest.TestCase):
    def js(self, script):
        return self.driver.execute_script(script)

    def page_state(self):
        return self.js("return document.getElementById('state').dataset.state")

    def plotted_rows(self):
        return self.js("return (window.acqLive.graphs || []).map(g => g.graph.numRows())")

    def test_rows_arrive_and_the_run_ends_done(self):
        sim, log = served(ExeLog, self, *CHANNELS, "--interval", "0.1", "--count", "30")
        self.driver.get(log.url)
        self.assertTrue(wait_for(lambda: min(self.plotted_rows() or [0]) >= 3, PAGE_PATIENCE_S), "no rows plotted")
        first = min(self.plotted_rows())
        self.assertTrue(wait_for(lambda: min(self.plotted_rows()) >= first + 3, PAGE_PATIENCE_S), "the plot did not grow")
        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)
        self.assertTrue(wait_for(lambda: self.page_state() == "done", PAGE_PATIENCE_S), self.page_state())
        self.assertEqual(self.driver.find_element("id", "state").text, "done")
        with open(log.csv_path, encoding="utf-8") as f:
            table = list(csv.DictReader(f))
        self.assertEqual(len(table), 30)
        # the end may come in the same write as the last rows, and be shown first
        self.assertTrue(wait_for(lambda: self.plotted_rows() == [30] * len(CHANNELS), PAGE_PATIENCE_S), self.plotted_rows())
        plotted = self.js("return window.acqLive.graphs.map(g => "
                          "Array.from({length: g.graph.numRows()}, (_, r) => g.graph.getValue(r, 1)))")
        for column, name in enumerate(NAMES):
            self.assertEqual(plotted[column], [float(row[name]) for row in table], name)
        self.assertEqual(self.driver.find_element("id", "rows").text, "30")

    def test_the_stop_button_with_the_token(self):
        sim, log = served(ExeLog, self, "a0", "--interval", "0.1", "--count", "600")
        self.driver.get(log.url + "#token=" + log.token)
        self.assertTrue(wait_for(lambda: self.page_state() == "running", PAGE_PATIENCE_S), self.page_state())
        self.assertTrue(self.driver.find_element("id", "controls").is_displayed())
        self.driver.execute_script("window.confirm = () => true")
        self.driver.find_element("id", "stop").click()
        self.assertTrue(wait_for(lambda: self.page_state() == "stopped", PAGE_PATIENCE_S), self.page_state())
        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)
        self.assertIn("log: stopped on request", stderr)
        with open(log.csv_path, encoding="utf-8") as f:
            self.assertLess(len(f.read().splitlines()) - 1, 600)


def main():
    global ARGS, ENV
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    wine_driver.add_acq_arguments(parser)
    parser.add_argument("--rounds", type=int, default=1, help="runs of the whole, for the figures of hangs")
    ARGS, rest = parser.parse_known_args()
    ARGS.acq_exe = os.path.abspath(ARGS.acq_exe)
    ARGS.acq = os.path.abspath(ARGS.acq)
    ARGS.orphysim = os.path.abspath(ARGS.orphysim)
    ARGS.work = os.path.abspath(ARGS.work)
    os.makedirs(ARGS.work, exist_ok=True)
    ENV = wine_driver.program_env(ARGS.work, ARGS.arch)
    acq_wine.ARGS, acq_wine.ENV = ARGS, ENV
    # Wine starts a program in a second or two, more on a loaded machine
    live_support.START_PATIENCE_S = 30.0
    wine_driver.prepare_prefix(ARGS.work, ENV, {})
    sys.exit(wine_driver.run_rounds("live view", ARGS, ENV, rest, HANGS, acq_wine.CountingResult))


if __name__ == "__main__":
    main()
