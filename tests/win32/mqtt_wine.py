#!/usr/bin/env python3
"""acq.exe log --publish under Wine, beside the native acq, to a real mosquitto.

Each run logs from a native orphysim served on a free loopback TCP port and
publishes to a mosquitto of the test's own on another free loopback port
(tests/mqtt's Broker and Subscriber). acq.exe and the native acq log the same
constant inputs, and what each publishes must be the same once the parts
that name this run (times, the simulator's URL, the CSV's name) are set
aside: the rows, the retained run and state, the last will of a killed acq,
what a broker away mid-run leaves, the password from a file or the
environment, the bounded queue. mqtts:// is refused by acq.exe, whose MQTT
client has no TLS, before the port is looked at.

The prefix is that of acq_wine.py (wine_driver.py's).

  mqtt_wine.py --acq-exe out/win64/build/build/acq.exe --acq out/win32/native/tools/acq/acq \\
      --orphysim out/win32/native/tools/orphysim/orphysim --work out/win64 --arch win64
"""
import argparse
import csv
import io
import itertools
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "mqtt"))
import acq_wine  # noqa: E402  (the simulator over TCP, acq.exe's runs and its hangs)
import wine_driver  # noqa: E402  (the prefix)
from mqtt_support import Broker, BrokerCase, Subscriber, retained, subscribed, wait_for  # noqa: E402

ARGS = None
# Longest wait for a run that ends by itself.
RUN_TIMEOUT_S = 90
_names = itertools.count()


class Log:
    """One acq logging in the background, "native" or "exe" (acq.exe under
    Wine), its CSV under a name of this run alone (by which acq.exe's Windows
    process is found) in a folder of its own."""

    def __init__(self, kind, sim, url, *args, env_extra=None, files=None):
        self.kind = kind
        self.folder = tempfile.TemporaryDirectory(prefix="acq-mqtt-wine-")
        for name, content in (files or {}).items():
            with open(os.path.join(self.folder.name, name), "w", newline="") as f:
                f.write(content)
        self.name = "run_%d_%d.csv" % (os.getpid(), next(_names))
        self.csv_path = os.path.join(self.folder.name, self.name)
        argv = ["--port", sim.url, "log", *args, "--csv", self.name, "--publish", url]
        if kind == "exe":
            command = ["wine", ARGS.acq_exe] + argv
            env = dict(acq_wine.ENV)
        else:
            command = [ARGS.acq] + argv
            env = dict(os.environ)
            for name in ("ACQDRV_COM1", "ACQDRV_COM2"):
                env.pop(name, None)
        env.pop("ACQ_MQTT_PASSWORD", None)
        env.update(env_extra or {})
        self.process = subprocess.Popen(command, cwd=self.folder.name, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def rows(self):
        """The CSV's rows written so far, whole lines only."""
        try:
            with open(self.csv_path, "rb") as f:
                text = f.read().decode("utf-8")
        except OSError:
            return []
        return list(csv.reader(io.StringIO(text[:text.rfind("\n") + 1])))[1:]

    def windows_process(self):
        """acq.exe's own process (Wine's start.exe runs it as a child)."""
        return [pid for pid in acq_wine.own_wine_processes(self.name)
                if not acq_wine.proc_cmdline(pid).startswith("start.exe")]

    def kill(self):
        """Ends acq at once, as a pulled plug does: no word to the broker."""
        targets = self.windows_process() if self.kind == "exe" else [self.process.pid]
        for pid in targets:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return len(targets)

    def wait(self, timeout=RUN_TIMEOUT_S):
        try:
            _, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            places = "; ".join(acq_wine.thread_places(pid) for pid in self.windows_process()) or "none left"
            self.kill()
            self.process.kill()
            _, err = self.process.communicate()
            raise acq_wine.Hung("%s log did not end within %d s; standard error %r; its threads: %s; %s"
                                % (self.kind, timeout, err[-400:], places,
                                   wine_driver.server_state(ARGS.work, acq_wine.ENV))) from None
        return self.process.returncode, err.decode("utf-8").replace("\r\n", "\n")

    def close(self):
        if self.process.poll() is None:
            self.kill()
            self.process.kill()
            self.process.communicate()
        self.process.stderr.close()
        self.folder.cleanup()


def tally(err):
    """acq's last word on its rows: "log: 6 of 6 rows published...", its
    file's name set aside."""
    said = [line for line in err.splitlines() if "rows published" in line]
    return said[-1] if said else None


def run_shape(run, sim_url, csv_name):
    """The retained run's description without what names this run."""
    shape = dict(run)
    for field in ("start", "start_unix"):
        shape.pop(field)
    shape["port"] = shape["port"].replace(sim_url, "URL")
    shape["why"] = shape["why"].replace(csv_name, "FILE")
    return shape


def state_shape(state, csv_name):
    return {"state": state["state"], "why": state["why"].replace(csv_name, "FILE")}


class PublishedAsByTheNativeAcq(BrokerCase, unittest.TestCase):
    def simulator(self):
        sim = acq_wine.NetSimulator()
        self.addCleanup(sim.close)
        return sim

    def log(self, kind, sim, url, *args, **kwargs):
        log = Log(kind, sim, url, *args, **kwargs)
        self.addCleanup(log.close)
        return log

    def test_rows_run_and_state(self):
        """Every row as its CSV has it, the retained run and state, the states in their order."""
        args = ["a0", "a2", "b2", "--sensor", "0=temperature", "--interval", "0.1", "--count", "6"]
        seen = {}
        for kind in ("native", "exe"):
            with self.subTest(kind):
                broker = self.broker()
                watcher = self.subscriber(broker)
                subscribed(broker, watcher)
                sim = self.simulator()
                log = self.log(kind, sim, broker.url(), *args, "--bench", "bench-7")
                code, err = log.wait()
                self.assertEqual(code, 0, err)
                rows = wait_for(lambda: len(watcher.on("rows")) >= 6 and watcher.on("rows"), timeout=10)
                self.assertTrue(rows, watcher.messages)
                written = log.rows()
                self.assertEqual([r["i"] for r in rows], list(range(6)))
                for row, line in zip(rows, written):
                    self.assertEqual(row["time"], line[0])
                    self.assertAlmostEqual(row["elapsed"], float(line[1]), places=3)
                    self.assertEqual(row["values"], [float(cell) for cell in line[2:]])
                kept = retained(broker, "lab/#")
                self.assertEqual(sorted(kept), ["lab/bench-7/run", "lab/bench-7/state"])
                seen[kind] = {
                    "code": code,
                    "tally": tally(err),
                    "rows": [{k: v for k, v in r.items() if k not in ("time", "elapsed")} for r in rows],
                    "run": run_shape(kept["lab/bench-7/run"], sim.url, log.name),
                    "state": state_shape(kept["lab/bench-7/state"], log.name),
                    "states": [state_shape(s, log.name) for s in watcher.on("state")],
                    "topics": sorted({t for _, t, _ in watcher.messages if "/probe-" not in t}),
                }
        self.assertEqual(seen["native"]["tally"], "log: 6 of 6 rows published")
        self.assertEqual(seen["exe"]["run"]["state"], "done")
        self.assertEqual(seen["exe"]["run"]["channels"][2]["name"], "Entr\u00e9e binaire 2")
        # a0 through its sensor, the volts beside
        first = seen["exe"]["rows"][0]
        self.assertAlmostEqual(first["values"][0], 20 * first["volts"][0] - 20, places=9)
        for part in seen["native"]:
            with self.subTest(part):
                self.assertEqual(seen["exe"][part], seen["native"][part])

    def test_a_killed_acq_shows_as_gone(self):
        """The broker publishes the last will when acq dies without a word."""
        gone = {}
        for kind in ("native", "exe"):
            with self.subTest(kind):
                broker = self.broker()
                watcher = self.subscriber(broker)
                subscribed(broker, watcher)
                log = self.log(kind, self.simulator(), broker.url(), "a0", "--interval", "0.1", "--bench", "dies")
                self.assertTrue(wait_for(lambda: len(watcher.on("rows")) >= 3, timeout=30), log.kind)
                self.assertEqual(retained(broker, "lab/dies/state")["lab/dies/state"]["state"], "running")
                self.assertEqual(log.kill(), 1)
                self.assertTrue(wait_for(lambda: any(s["state"] == "gone" for s in watcher.on("state")),
                                         timeout=30), watcher.messages)
                gone[kind] = retained(broker, "lab/dies/state")["lab/dies/state"]
        self.assertEqual(gone["exe"], gone["native"])
        self.assertEqual(gone["exe"]["state"], "gone")

    def test_a_broker_stopped_and_restarted_mid_run_loses_no_row(self):
        """The broker killed after 3 rows and started again on its port once the
        log has gone on without it: every row on disk and, once back, at the broker."""
        for kind in ("native", "exe"):
            with self.subTest(kind):
                broker = Broker(persistent=True)
                try:
                    self.outage(kind, broker)
                finally:
                    broker.close()

    def outage(self, kind, broker):
        session = ["-c", "-i", "acq-wine-%d-%s" % (os.getpid(), kind)]
        before = Subscriber(broker, extra=session)
        self.addCleanup(before.close)
        subscribed(broker, before)
        time.sleep(1.5)  # the broker saves the subscriber's session
        log = self.log(kind, self.simulator(), broker.url(), "a0", "--interval", "0.1", "--count", "40",
                       "--bench", "away")
        self.assertTrue(wait_for(lambda: len(before.on("rows")) >= 3, timeout=30))
        broker.kill()
        before.close()
        away_from = len(log.rows())
        # the log goes on while the broker is away
        self.assertTrue(wait_for(lambda: len(log.rows()) >= away_from + 8, timeout=30))
        broker.start()
        after = Subscriber(broker, extra=session)
        self.addCleanup(after.close)
        code, err = log.wait()
        self.assertEqual(code, 0, err)
        self.assertEqual(len(log.rows()), 40)
        self.assertEqual(tally(err), "log: 40 of 40 rows published")
        seen = {r["i"] for r in before.on("rows")}
        wait_for(lambda: len(seen | {r["i"] for r in after.on("rows")}) >= 40, timeout=10)
        seen |= {r["i"] for r in after.on("rows")}
        self.assertEqual(seen, set(range(40)))

    def test_a_broker_that_comes_late(self):
        """No broker at the start, one on the URL's port after 5 rows: the rows taken
        before wait and go once it is there, every row published."""
        said = {}
        for kind in ("native", "exe"):
            with self.subTest(kind):
                port = acq_wine.closed_port()
                log = self.log(kind, self.simulator(), "mqtt://127.0.0.1:%d/lab" % port, "a0", "--interval", "0.1",
                               "--count", "30", "--bench", "late")
                self.assertTrue(wait_for(lambda: len(log.rows()) >= 5, timeout=30))
                broker = self.broker(port=port)
                code, err = log.wait()
                self.assertEqual(code, 0, err)
                self.assertEqual(len(log.rows()), 30)
                said[kind] = tally(err)
                kept = retained(broker, "lab/#")
                self.assertEqual((kept["lab/late/run"]["rows"], kept["lab/late/state"]["state"]), (30, "done"))
        self.assertEqual(said["exe"], said["native"])
        self.assertEqual(said["exe"], "log: 30 of 30 rows published")

    def test_a_broker_that_asks_for_a_password(self):
        """The password from ACQ_MQTT_PASSWORD or --password-file (whose first line wins,
        a Windows line end cut); a wrong one publishes nothing and the log is whole."""
        password = "s3cret:@/x"
        broker = self.broker(users={"eve": password})
        watcher = self.subscriber(broker, user="eve", password=password)
        subscribed(broker, watcher, user="eve", password=password)
        cases = [
            # bench, --password-file's content (None: no file), environment, rows the broker takes
            ("by-variable", None, {"ACQ_MQTT_PASSWORD": password}, 3),
            ("by-file", password + "\r\nnot this\n", {"ACQ_MQTT_PASSWORD": "guess"}, 3),
            ("wrong-file", "guess\n", {}, 0),
        ]
        for bench, line, env, taken in cases:
            with self.subTest(bench):
                said = {}
                for kind in ("native", "exe"):
                    extra = [] if line is None else ["--password-file", "password.txt"]
                    log = self.log(kind, self.simulator(), broker.url(user="eve"), "a0",
                                   "--interval", "0.1", "--count", "3", "--bench", bench + "-" + kind, *extra,
                                   env_extra=env, files={} if line is None else {"password.txt": line})
                    code, err = log.wait()
                    self.assertEqual(code, 0, err)
                    self.assertEqual(len(log.rows()), 3)
                    self.assertNotIn("s3cret", err)
                    said[kind] = tally(err)
                    topic = "lab/%s-%s/rows" % (bench, kind)
                    wait_for(lambda: len([m for m in watcher.poll() if m[1] == topic]) >= taken, timeout=5)
                    self.assertEqual(len([m for m in watcher.messages if m[1] == topic]), taken)
                self.assertEqual(said["exe"], said["native"])
                self.assertTrue(said["exe"].startswith("log: %d of 3 rows published" % taken), said["exe"])

    def test_the_queue_s_bound_with_no_broker(self):
        """No broker at all: the log is whole, the queue keeps its bound, the rest is counted."""
        said = {}
        for kind in ("native", "exe"):
            with self.subTest(kind):
                url = "mqtt://127.0.0.1:%d/lab" % acq_wine.closed_port()
                log = self.log(kind, self.simulator(), url, "a0", "--interval", "0.1", "--count", "10",
                               "--publish-queue", "4")
                code, err = log.wait()
                self.assertEqual(code, 0, err)
                self.assertEqual(len(log.rows()), 10)
                said[kind] = tally(err)
        self.assertEqual(said["exe"], said["native"])
        self.assertIn("0 of 10 rows published; 10 could not be (6 beyond the queue of 4 rows", said["exe"])


class WindowsOwn(unittest.TestCase):
    def test_mqtts_is_refused_before_the_port_is_looked_at(self):
        """acq.exe's MQTT client has no TLS: mqtts:// ends the run at once, exit code 1
        as for the features acq.exe lacks, with nothing written."""
        cases = [
            # the URL, the other options
            ("mqtts://127.0.0.1:%d/lab", []),
            ("mqtts://eve@127.0.0.1:%d/lab", ["--ca-file", "ca.pem"]),
        ]
        with tempfile.TemporaryDirectory() as cwd:
            for url, extra in cases:
                with self.subTest(url):
                    rc, out, err = acq_wine.run_exe(
                        ["--port", "socket://127.0.0.1:%d" % acq_wine.closed_port(), "log", "a0", "--csv", "run.csv",
                         "--publish", url % acq_wine.closed_port(), *extra], cwd)
                    text = err.decode()
                    self.assertEqual(rc, 1, text)
                    self.assertIn("log --publish mqtts:// needs TLS", text)
                    self.assertNotIn("no server", text)
                    self.assertEqual(os.listdir(cwd), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    wine_driver.add_acq_arguments(parser)
    ARGS, rest = parser.parse_known_args()
    for name in ("acq_exe", "acq", "orphysim", "work"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    acq_wine.ARGS = ARGS
    env = wine_driver.program_env(ARGS.work, ARGS.arch)
    acq_wine.ENV = env
    port_dir = os.path.join(ARGS.work, "acq_ports")
    os.makedirs(port_dir, exist_ok=True)
    wine_driver.prepare_prefix(ARGS.work, env, {n: os.path.join(port_dir, "line%d" % n) for n in (1, 2, 5)})
    started = time.monotonic()
    runner = unittest.TextTestRunner(verbosity=2, resultclass=acq_wine.CountingResult)
    result = unittest.main(argv=[sys.argv[0]] + rest, testRunner=runner, exit=False).result
    sys.exit(wine_driver.report_cases("acq.exe --publish", ARGS.arch, result, started, env))


if __name__ == "__main__":
    main()
