#!/usr/bin/env python3
"""acq.exe dashboard under Wine, beside the native acq dashboard, on a real mosquitto.

A mosquitto of the test's own on a free loopback port (tests/mqtt's Broker),
fed by the native `acq log --publish` from a native orphysim served on
another free loopback port. acq.exe's dashboard and the native one follow
the same topic prefix of the same broker: GET /api/benches must give the
same benches with the same rows, run, state and counts once the moments are
set aside (a bench that ends, one killed whose last will shows, a malformed
message); the broker killed and started again is followed by both; Ctrl-C
ends acq.exe's dashboard with the native one's exit code and
last words; mqtts:// is refused (acq.exe's MQTT client has no TLS); and
acq.exe's page in Debian's headless Chromium shows the bench's card with
its last values and its state.

--rounds N runs the whole N times and counts the runs of acq.exe that did
not end in time and the wineserver's assertions (its log), for the figures
of how the dashboard's network thread waits.

  dashboard_wine.py --acq-exe out/win64/build/build/acq.exe --acq out/win32/native/tools/acq/acq \\
      --orphysim out/win32/native/tools/orphysim/orphysim --work out/win64 --arch win64
"""
import argparse
import itertools
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "mqtt"))
sys.path.insert(0, os.path.join(HERE, "..", "live"))
import acq_wine  # noqa: E402  (the simulator over TCP, the Wine processes, the counting of cases)
import wine_driver  # noqa: E402  (the prefix)
from mqtt_support import MOSQUITTO_PUB, BrokerCase, wait_for  # noqa: E402
from test_dashboard import Dashboard  # noqa: E402

ARGS = None
ENV = None
# acq.exe dashboards that did not end in time, and where they waited
HANGS = []
# How long acq.exe may take to start under Wine, and to end once told.
START_PATIENCE_S = 30
END_PATIENCE_S = 30
# How long a dashboard may take to show what the broker has.
SHOWN_PATIENCE_S = 30
_prefixes = itertools.count()


def prefix():
    """A topic prefix of this run alone, by which acq.exe's Windows process is found too."""
    return "class%d_%d" % (os.getpid(), next(_prefixes))


def windows_process(word):
    """acq.exe's own process (not Wine's start.exe) whose command line holds WORD."""
    return [pid for pid in acq_wine.own_wine_processes(word)
            if not acq_wine.proc_cmdline(pid).startswith("start.exe") and "dashboard" in acq_wine.proc_cmdline(pid)]


class Board:
    """One dashboard, "native" or "exe" (acq.exe under Wine), on BROKER's PREFIX."""

    def __init__(self, kind, broker, topics):
        self.kind, self.topics = kind, topics
        if kind == "exe":
            try:
                self.dashboard = Dashboard(broker.url(prefix=topics), program=["wine", ARGS.acq_exe], base_env=ENV,
                                           patience=START_PATIENCE_S)
            except RuntimeError as silent:
                HANGS.append("no address within %d s" % START_PATIENCE_S)
                raise acq_wine.Hung("%s; %s" % (silent, wine_driver.server_state(ARGS.work, ENV))) from None
        else:
            env = dict(os.environ)
            for name in ("ACQDRV_COM1", "ACQDRV_COM2"):
                env.pop(name, None)
            self.dashboard = Dashboard(broker.url(prefix=topics), program=ARGS.acq, base_env=env)
        self.url = self.dashboard.url

    def benches(self):
        return self.dashboard.benches()

    def by_name(self):
        return self.dashboard.by_name()

    def stop(self, number):
        """Signal NUMBER to the dashboard (to acq.exe's own process, as Wine
        turns SIGINT into Ctrl-C); its exit code and standard error."""
        targets = windows_process(self.topics) if self.kind == "exe" else [self.dashboard.process.pid]
        if len(targets) != 1:
            raise AssertionError("%s dashboard: %d processes to signal" % (self.kind, len(targets)))
        os.kill(targets[0], number)
        try:
            self.dashboard.process.wait(timeout=END_PATIENCE_S)
        except subprocess.TimeoutExpired:
            places = "; ".join(acq_wine.thread_places(pid) for pid in windows_process(self.topics)) or "none left"
            HANGS.append(places)
            self.close()
            raise acq_wine.Hung("%s dashboard did not end within %d s of signal %d; its threads: %s; %s"
                                % (self.kind, END_PATIENCE_S, number, places,
                                   wine_driver.server_state(ARGS.work, ENV))) from None
        self.dashboard.close()
        return self.dashboard.process.returncode, self.dashboard.stderr.decode("utf-8").replace("\r\n", "\n")

    def close(self):
        if self.kind == "exe" and self.dashboard.process.poll() is None:
            # Wine ends a Windows process on SIGTERM; one that outlives it waits for good
            for pid in windows_process(self.topics):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                self.dashboard.process.wait(timeout=END_PATIENCE_S)
            except subprocess.TimeoutExpired:
                HANGS.append("; ".join(acq_wine.thread_places(pid) for pid in windows_process(self.topics)))
            for pid in windows_process(self.topics):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.dashboard.close()


class Bench:
    """The native acq log --publish from a native orphysim over TCP, as bench NAME."""

    def __init__(self, broker, topics, name, *args):
        self.sim = acq_wine.NetSimulator()
        self.folder = tempfile.TemporaryDirectory(prefix="acq-dash-wine-")
        env = dict(os.environ)
        for variable in ("ACQDRV_COM1", "ACQDRV_COM2", "ACQ_MQTT_PASSWORD"):
            env.pop(variable, None)
        self.csv = os.path.join(self.folder.name, "run.csv")
        self.process = subprocess.Popen([ARGS.acq, "--port", self.sim.url, "log", *args, "--csv", self.csv,
                                         "--publish", broker.url(prefix=topics), "--bench", name],
                                        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)

    def wait(self):
        _, err = self.process.communicate(timeout=90)
        return self.process.returncode, err.decode()

    def rows(self):
        with open(self.csv, encoding="utf-8") as f:
            return f.read().splitlines()[1:]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()
        self.sim.close()
        self.folder.cleanup()


def shape(reply):
    """/api/benches without its moments: how long each bench has been silent."""
    reply = json.loads(json.dumps(reply))
    for bench in reply["benches"]:
        bench.pop("silent_s", None)
    return reply


def board_of(reply, name):
    return next(b for b in reply["benches"] if b["name"] == name)


class Dashboards(BrokerCase):
    def boards(self, broker, topics, kinds=("native", "exe")):
        """The native dashboard and acq.exe's on BROKER's TOPICS, ended with the
        test, each subscribed: a dashboard says where it serves before the broker
        has its subscriptions, and rows are not retained. A malformed message,
        retained, reaches each once it is subscribed."""
        subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t", topics + "/odd/rows",
                        "-m", "not json", "-q", "1", "-r"], check=True, timeout=10)
        boards = {}
        for kind in kinds:
            board = Board(kind, broker, topics)
            self.addCleanup(board.close)
            boards[kind] = board
        for kind, board in boards.items():
            if not wait_for(lambda: board.benches()["malformed"] == 1, timeout=SHOWN_PATIENCE_S):
                raise AssertionError("%s dashboard: not subscribed: %r" % (kind, board.benches()))
        return boards

    def bench(self, broker, topics, name, *args):
        bench = Bench(broker, topics, name, *args)
        self.addCleanup(bench.close)
        return bench


class SameAsNative(Dashboards, unittest.TestCase):
    def test_benches_with_their_rows_as_the_native_dashboard_shows_them(self):
        """A bench that ends, one killed (its last will), a malformed message (the
        retained one of boards()): the same /api/benches from both, and the rows the
        log wrote."""
        broker = self.broker()
        topics = prefix()
        boards = self.boards(broker, topics)
        done = self.bench(broker, topics, "bench-7", "a0", "a2", "b2", "--interval", "0.1", "--count", "12")
        dies = self.bench(broker, topics, "dies", "a0", "--interval", "0.1")
        code, err = done.wait()
        self.assertEqual(code, 0, err)
        for kind, board in boards.items():
            self.assertTrue(wait_for(lambda: board.by_name().get("dies", {}).get("rows", 0) >= 3,
                                     timeout=SHOWN_PATIENCE_S), kind)
        dies.process.send_signal(signal.SIGKILL)
        dies.process.wait()
        for kind, board in boards.items():
            with self.subTest(kind):
                def settled():
                    shown = board.by_name()
                    return (shown.get("bench-7", {}).get("state") == "done" and shown["bench-7"]["rows"] == 12
                            and shown.get("dies", {}).get("state") == "gone")
                self.assertTrue(wait_for(settled, timeout=SHOWN_PATIENCE_S), board.benches())
        seen = {kind: shape(board.benches()) for kind, board in boards.items()}
        exe = seen["exe"]
        self.assertTrue(exe["broker"])
        self.assertEqual(exe["malformed"], 1)
        self.assertEqual(sorted(b["name"] for b in exe["benches"]), ["bench-7", "dies"])
        written = done.rows()
        rows = [r["row"] for r in exe["rows"] if r["bench"] == "bench-7"]
        self.assertEqual([r["i"] for r in rows], list(range(12)))
        self.assertEqual([r["time"] for r in rows], [line.split(",")[0] for line in written])
        self.assertEqual(board_of(exe, "bench-7")["run"]["channels"][2]["name"], "Entr\u00e9e binaire 2")
        self.assertEqual(board_of(exe, "dies")["state"], "gone")
        for part in ("broker", "malformed", "benches", "rows", "next"):
            with self.subTest(part):
                self.assertEqual(exe[part], seen["native"][part])

    def test_the_broker_killed_and_started_again(self):
        """Both say the broker is away and keep what it last said, and follow it once it is back."""
        broker = self.broker()
        topics = prefix()
        boards = self.boards(broker, topics)
        before = self.bench(broker, topics, "before", "a0", "--interval", "0.1", "--count", "5")
        self.assertEqual(before.wait()[0], 0)
        for kind, board in boards.items():
            self.assertTrue(wait_for(lambda: board.by_name().get("before", {}).get("state") == "done",
                                     timeout=SHOWN_PATIENCE_S), kind)
        broker.kill()
        for kind, board in boards.items():
            with self.subTest(kind + ", away"):
                self.assertTrue(wait_for(lambda: board.benches()["broker"] is False, timeout=SHOWN_PATIENCE_S))
                self.assertEqual(board.by_name()["before"]["rows"], 5)
        broker.start()
        # rows are not retained: the bench starts once both are subscribed again
        for kind, board in boards.items():
            self.assertTrue(wait_for(lambda: board.benches()["broker"], timeout=SHOWN_PATIENCE_S), kind)
        after = self.bench(broker, topics, "after", "a0", "--interval", "0.1", "--count", "5")
        self.assertEqual(after.wait()[0], 0)
        for kind, board in boards.items():
            with self.subTest(kind + ", back"):
                self.assertTrue(wait_for(lambda: board.by_name().get("after", {}).get("state") == "done",
                                         timeout=SHOWN_PATIENCE_S), board.benches())
                self.assertTrue(board.benches()["broker"])
                self.assertEqual(board.by_name()["after"]["rows"], 5)

    def test_ctrl_c_ends_it_as_on_linux(self):
        """SIGINT to the native dashboard, Ctrl-C to acq.exe's (Wine turns SIGINT into
        CTRL_C_EVENT): the same exit code, 130, and the same last words. (Wine ends a
        Windows process on SIGTERM without a console event: Ctrl-Break and closing the
        console, acq.exe's 143, cannot be given from here.)"""
        broker = self.broker()
        topics = prefix()
        boards = self.boards(broker, topics)
        bench = self.bench(broker, topics, "one", "a0", "--interval", "0.1", "--count", "3")
        self.assertEqual(bench.wait()[0], 0)
        said = {}
        for kind, board in boards.items():
            self.assertTrue(wait_for(lambda: board.by_name().get("one", {}).get("state") == "done",
                                     timeout=SHOWN_PATIENCE_S), kind)
            got, err = board.stop(signal.SIGINT)
            said[kind] = (got, err.splitlines()[-2:])
        self.assertEqual(said["native"], (130, ["dashboard: 1 benches seen, 1 malformed messages ignored",
                                                "acq: interrupted (Interrupt)"]))
        self.assertEqual(said["exe"], said["native"])

    def test_a_port_another_dashboard_serves_is_refused(self):
        """A second dashboard on the port of the first ends at once with exit code 1,
        the first serving on."""
        broker = self.broker()
        topics = prefix()
        boards = self.boards(broker, topics)
        said = {}
        for kind, board in boards.items():
            port = int(board.url.rsplit(":", 1)[1].rstrip("/"))
            args = ["dashboard", broker.url(prefix=topics), "--serve", "127.0.0.1:%d" % port]
            with tempfile.TemporaryDirectory() as cwd:
                if kind == "exe":
                    code, _, err = acq_wine.run_exe(args, cwd, timeout=START_PATIENCE_S + END_PATIENCE_S)
                else:
                    code, _, err = acq_wine.run_native(args, cwd, timeout=END_PATIENCE_S)
            text = err.decode().replace("\r\n", "\n")
            self.assertIn("--serve cannot listen on http://127.0.0.1:%d/" % port, text)
            said[kind] = code
            self.assertEqual(board.benches()["malformed"], 1, kind)
        self.assertEqual(said, {"native": 1, "exe": 1})


class WindowsOwn(unittest.TestCase):
    def test_mqtts_is_refused_before_anything_starts(self):
        """acq.exe's MQTT client has no TLS: mqtts:// ends the dashboard at once, exit
        code 1 as for the features acq.exe lacks, with nothing served."""
        cases = [
            # the URL, the other options
            ("mqtts://127.0.0.1:%d/lab", []),
            ("mqtts://eve@127.0.0.1:%d/lab", ["--ca-file", "ca.pem"]),
        ]
        with tempfile.TemporaryDirectory() as cwd:
            for url, extra in cases:
                with self.subTest(url):
                    rc, out, err = acq_wine.run_exe(["dashboard", url % acq_wine.closed_port(), "--serve", "127.0.0.1:0",
                                                     *extra], cwd, timeout=START_PATIENCE_S + END_PATIENCE_S)
                    text = err.decode()
                    self.assertEqual(rc, 1, text)
                    self.assertIn("dashboard mqtts:// needs TLS", text)
                    self.assertNotIn("http://", text)


class InChromium(acq_wine.ChromiumPage, Dashboards, unittest.TestCase):
    def test_the_bench_s_card_with_its_values_and_state(self):
        broker = self.broker()
        topics = prefix()
        board = self.boards(broker, topics, kinds=("exe",))["exe"]
        bench = self.bench(broker, topics, "bench-3", "a0", "b2", "--interval", "0.1", "--count", "8")
        self.assertEqual(bench.wait()[0], 0)
        self.assertTrue(wait_for(lambda: board.by_name().get("bench-3", {}).get("state") == "done",
                                 timeout=SHOWN_PATIENCE_S), board.benches())
        last = board.by_name()["bench-3"]["last"]
        self.driver.get(board.url)
        js = self.driver.execute_script
        self.assertTrue(wait_for(lambda: js("return document.querySelectorAll('.bench').length") == 1,
                                 timeout=SHOWN_PATIENCE_S))
        card = '[data-bench="bench-3"]'
        self.assertTrue(wait_for(lambda: js("return document.querySelector('%s').dataset.state" % card) == "done",
                                 timeout=SHOWN_PATIENCE_S))
        self.assertTrue(wait_for(lambda: js("return window.acqDashboard.benches.get('bench-3').graph"
                                            " && window.acqDashboard.benches.get('bench-3').graph.numRows()") == 8,
                                 timeout=SHOWN_PATIENCE_S))
        shown = js("return [...document.querySelectorAll('%s .now span')].map(s => s.textContent)" % card)
        self.assertEqual(shown, ["Voie 0 (V)", "Entr\u00e9e binaire 2"])
        values = js("return [...document.querySelectorAll('%s .now b')].map(b => b.textContent)" % card)
        self.assertEqual(values, ["%.4f" % last["values"][0], str(int(last["values"][1]))])
        self.assertEqual(js("return document.querySelector('%s .badge').textContent" % card), "done")


def main():
    global ARGS, ENV
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    wine_driver.add_acq_arguments(parser)
    parser.add_argument("--rounds", type=int, default=1, help="runs of the whole, for the figures of hangs")
    ARGS, rest = parser.parse_known_args()
    for name in ("acq_exe", "acq", "orphysim", "work"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    os.makedirs(ARGS.work, exist_ok=True)
    ENV = wine_driver.program_env(ARGS.work, ARGS.arch)
    acq_wine.ARGS, acq_wine.ENV = ARGS, ENV
    wine_driver.prepare_prefix(ARGS.work, ENV, {})
    sys.exit(wine_driver.run_rounds("dashboard", ARGS, ENV, rest, HANGS, acq_wine.CountingResult))


if __name__ == "__main__":
    main()
