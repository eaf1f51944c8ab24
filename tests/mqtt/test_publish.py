"""acq log --publish from the built acq, logging from the simulator, against
a real mosquitto of the test's own on 127.0.0.1: the rows that arrive against
the log's own CSV, the retained run and state, a password asked by the
broker, the last will of a killed acq, a broker killed and restarted in the
middle of a run, no broker at all, and URLs that are not ones."""
import csv
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_support import (ACQ, Broker, BrokerCase, Simulator, Subscriber, free_port, retained,  # noqa: E402
                          subscribed, wait_for)

MOVING = ["--signal", "0=sine:128:100:3", "--signal", "4=ramp:0:255:4", "--bit", "2=1"]


def csv_rows(path):
    with open(path, encoding="utf-8") as f:
        table = list(csv.reader(f))
    return table[0], table[1:]


class Log:
    """acq --port PTY log ARGS... --publish URL --csv FILE, running."""

    def __init__(self, device, url, *args, env=None):
        self.folder = tempfile.TemporaryDirectory(prefix="acq-pub-")
        self.csv_path = os.path.join(self.folder.name, "run.csv")
        environment = dict(os.environ)
        environment.pop("ACQ_MQTT_PASSWORD", None)
        environment.update(env or {})
        self.process = subprocess.Popen([ACQ, "--port", device, "log", *args, "--csv", self.csv_path,
                                         "--publish", url], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=environment)

    def rows_written(self):
        try:
            return len(csv_rows(self.csv_path)[1])
        except (OSError, IndexError):
            return 0

    def wait(self, timeout=90):
        _, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, err.decode("utf-8")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        self.folder.cleanup()


class TestPublish(BrokerCase, unittest.TestCase):
    def setUp(self):
        self.simulator = Simulator(*MOVING)
        self.addCleanup(self.simulator.close)

    def log(self, url, *args, env=None):
        log = Log(self.simulator.path, url, *args, env=env)
        self.addCleanup(log.close)
        return log

    def assertRowsMatchCsv(self, rows, csv_path, channels):
        header, written = csv_rows(csv_path)
        self.assertEqual(len(header), 2 + channels)
        by_index = {row["i"]: row for row in rows}
        self.assertEqual(sorted(by_index), list(range(len(written))))
        for i, line in enumerate(written):
            row = by_index[i]
            self.assertEqual(row["time"], line[0])
            self.assertAlmostEqual(row["elapsed"], float(line[1]), places=3)
            self.assertEqual([None if cell == "" else float(cell) for cell in line[2:]], row["values"], i)

    def test_every_row_published_is_the_row_written_and_run_and_state_stay(self):
        broker = self.broker()
        watcher = self.subscriber(broker)
        subscribed(broker, watcher)
        code, err = self.log(broker.url(), "0", "4", "b2", "--interval", "0.1", "--count", "12",
                             "--bench", "bench-7").wait()
        self.assertEqual(code, 0, err)
        self.assertIn("12 of 12 rows published", err)
        rows = wait_for(lambda: len(watcher.on("rows")) >= 12 and watcher.on("rows"))
        self.assertTrue(all(t.startswith("lab/bench-7/") for _, t, _ in watcher.messages if "probe" not in t))
        kept = retained(broker, "lab/#")
        self.assertEqual(sorted(kept), ["lab/bench-7/run", "lab/bench-7/state"])
        self.assertEqual(kept["lab/bench-7/state"]["state"], "done")
        run = kept["lab/bench-7/run"]
        self.assertEqual([c["id"] for c in run["channels"]], ["a0", "a4", "b2"])
        self.assertEqual(run["channels"][2]["name"], "Entr\u00e9e binaire 2")
        self.assertEqual((run["rows"], run["state"], run["interval"]), (12, "done", 0.1))
        # the rows themselves are not kept: a late subscriber gets no old row
        self.assertFalse(any(t.endswith("/rows") for t in kept))

    def test_rows_arrive_as_the_csv_has_them(self):
        broker = self.broker()
        watcher = self.subscriber(broker)
        subscribed(broker, watcher)
        log = self.log(broker.url("lab"), "0", "4", "b2", "--interval", "0.1", "--count", "15", "--bench", "b1")
        code, err = log.wait()
        self.assertEqual(code, 0, err)
        rows = wait_for(lambda: len(watcher.on("rows")) >= 15 and watcher.on("rows"))
        self.assertTrue(rows, watcher.messages)
        self.assertRowsMatchCsv(rows, log.csv_path, 3)
        # the state went through running to done, in that order
        states = [s["state"] for s in watcher.on("state")]
        self.assertEqual(states[0], "running")
        self.assertEqual(states[-1], "done")

    def test_with_the_live_view_too_both_get_every_row(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "live"))
        from live_support import ServedLog
        broker = self.broker()
        watcher = self.subscriber(broker)
        subscribed(broker, watcher)
        log = ServedLog(self.simulator.path, "0", "b2", "--interval", "0.1", "--count", "20",
                        "--publish", broker.url(), "--bench", "both")
        self.addCleanup(log.close)
        # while the run goes, the view's rows are the rows published
        self.assertTrue(wait_for(lambda: log.json("/api/run")["rows"] >= 5, timeout=30))
        served = log.rows()
        code, err = log.wait()
        self.assertEqual(code, 0, err)
        self.assertIn("20 of 20 rows published", err)
        published = wait_for(lambda: len(watcher.on("rows")) >= 20 and watcher.on("rows"))
        self.assertGreaterEqual(len(served), 5)
        self.assertEqual(published[:len(served)], served)

    def test_a_broker_that_asks_for_a_password(self):
        broker = self.broker(users={"eve": "s3cret:@/x"})
        watcher = self.subscriber(broker, user="eve", password="s3cret:@/x")
        subscribed(broker, watcher, user="eve", password="s3cret:@/x")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        right_file = os.path.join(folder.name, "right")
        with open(right_file, "w") as f:
            f.write("s3cret:@/x\n")
        wrong_file = os.path.join(folder.name, "wrong")
        with open(wrong_file, "w") as f:
            f.write("guess\n")
        cases = [
            # (bench, URL's login, extra arguments, environment, rows the broker takes)
            ("by-url", ("eve", "s3cret%3A%40%2Fx"), [], {}, 4),
            ("by-variable", ("eve", None), [], {"ACQ_MQTT_PASSWORD": "s3cret:@/x"}, 4),
            ("by-file", ("eve", None), ["--password-file", right_file], {}, 4),
            ("file-over-variable", ("eve", None), ["--password-file", right_file], {"ACQ_MQTT_PASSWORD": "guess"}, 4),
            ("wrong-file", ("eve", None), ["--password-file", wrong_file], {}, 0),
            ("wrong-variable", ("eve", None), [], {"ACQ_MQTT_PASSWORD": "guess"}, 0),
            ("no-password", ("eve", None), [], {}, 0),
            ("anonymous", (None, None), [], {}, 0),
        ]
        for bench, (user, password), extra, env, delivered in cases:
            with self.subTest(bench=bench):
                log = self.log(broker.url(user=user, password=password), "0", "--interval", "0.1", "--count", "4",
                               "--bench", bench, *extra, env=env)
                code, err = log.wait()
                # the log on disk is whole whatever the broker says
                self.assertEqual(code, 0, err)
                self.assertEqual(log.rows_written(), 4)
                self.assertIn("%d of 4 rows published" % delivered, err)
                self.assertNotIn("s3cret", err)
                got = wait_for(lambda: len([r for r in watcher.poll() if r[1] == "lab/%s/rows" % bench]) >= delivered,
                               timeout=5)
                self.assertTrue(got)
                self.assertEqual(len({r[2] for r in watcher.messages if r[1] == "lab/%s/rows" % bench}), delivered)

    def test_over_tls_with_the_broker_s_own_ca(self):
        broker = self.broker(tls=True)
        watcher = self.subscriber(broker)
        subscribed(broker, watcher)
        cases = [
            # (bench, URL's scheme and host, extra arguments, rows the broker takes)
            ("by-ca-file", "mqtts", "127.0.0.1", ["--ca-file", broker.ca], 3),
            ("by-name", "mqtts", "localhost", ["--ca-file", broker.ca], 3),
            # the system's store does not know the test's CA: nothing goes, the log is whole
            ("system-store", "mqtts", "127.0.0.1", [], 0),
            ("plain-to-tls", "mqtt", "127.0.0.1", [], 0),
        ]
        for bench, scheme, host, extra, delivered in cases:
            with self.subTest(bench=bench):
                log = self.log(broker.url(scheme=scheme, host=host), "0", "--interval", "0.1", "--count", "3",
                               "--bench", bench, *extra)
                code, err = log.wait()
                self.assertEqual(code, 0, err)
                self.assertEqual(log.rows_written(), 3)
                self.assertIn("%d of 3 rows published" % delivered, err)
                wait_for(lambda: len([m for m in watcher.poll() if m[1] == "lab/%s/rows" % bench]) >= delivered, timeout=5)
                self.assertEqual(len([m for m in watcher.messages if m[1] == "lab/%s/rows" % bench]), delivered)
        log = self.log(broker.url(), "0", "--count", "2", "--ca-file", broker.ca)
        code, err = log.wait()
        self.assertEqual(code, 2, err)
        self.assertIn("--ca-file is for an mqtts:// broker", err)

    def test_a_killed_acq_shows_as_gone(self):
        broker = self.broker()
        watcher = self.subscriber(broker)
        subscribed(broker, watcher)
        log = self.log(broker.url(), "0", "--interval", "0.1", "--bench", "dies")
        self.assertTrue(wait_for(lambda: len(watcher.on("rows")) >= 3))
        self.assertEqual(retained(broker, "lab/dies/state")["lab/dies/state"]["state"], "running")
        log.process.send_signal(signal.SIGKILL)
        log.process.wait()
        self.assertTrue(wait_for(lambda: any(s["state"] == "gone" for s in watcher.on("state"))), watcher.messages)
        self.assertEqual(retained(broker, "lab/dies/state")["lab/dies/state"]["state"], "gone")

    def test_a_broker_killed_and_restarted_mid_run(self):
        cases = [
            # (queue rows, whether every row reaches the broker)
            (10000, True),
            (3, False),
        ]
        for queue, whole in cases:
            with self.subTest(queue=queue):
                broker = Broker(persistent=True)
                try:
                    self.outage(broker, queue, whole)
                finally:
                    broker.close()

    def outage(self, broker, queue, whole):
        session = ["-c", "-i", "acq-test-%d-%d" % (os.getpid(), queue)]
        before = Subscriber(broker, extra=session)
        subscribed(broker, before)
        time.sleep(1.5)  # the broker saves the subscriber's session
        log = self.log(broker.url(), "0", "--interval", "0.1", "--count", "40", "--bench", "b",
                       "--publish-queue", str(queue))
        self.assertTrue(wait_for(lambda: len(before.on("rows")) >= 3))
        broker.kill()
        before.poll(0.2)
        before.close()
        away_from = log.rows_written()
        # the log goes on while the broker is away
        self.assertTrue(wait_for(lambda: log.rows_written() >= away_from + 8, timeout=30))
        broker.start()
        after = Subscriber(broker, extra=session)
        self.addCleanup(after.close)
        code, err = log.wait()
        self.assertEqual(code, 0, err)
        self.assertEqual(log.rows_written(), 40)
        seen = {r["i"] for r in before.on("rows")}
        wait_for(lambda: len(seen | {r["i"] for r in after.on("rows")}) >= 40, timeout=10)
        seen |= {r["i"] for r in after.on("rows")}
        if whole:
            self.assertIn("40 of 40 rows published", err)
            self.assertEqual(seen, set(range(40)))
        else:
            said = [line for line in err.splitlines() if "rows published" in line]
            self.assertEqual(len(said), 1, err)
            delivered = int(said[0].split("log: ")[1].split(" of ")[0])
            self.assertLess(delivered, 40)
            self.assertIn("%d could not be" % (40 - delivered), said[0])
            self.assertIn("beyond the queue of 3 rows", said[0])
            # what the broker took arrived, and the rows after the outage came again
            self.assertGreaterEqual(len(seen), delivered)
            self.assertIn(39, seen)
        after.close()

    def test_a_broker_that_comes_after_the_start(self):
        port = free_port()
        log = self.log("mqtt://127.0.0.1:%d/lab" % port, "0", "--interval", "0.1", "--count", "30", "--bench", "late")
        self.assertTrue(wait_for(lambda: log.rows_written() >= 5))
        broker = self.broker(port=port)
        code, err = log.wait()
        self.assertEqual(code, 0, err)
        self.assertIn("30 of 30 rows published", err)
        kept = retained(broker, "lab/#")
        self.assertEqual((kept["lab/late/run"]["rows"], kept["lab/late/state"]["state"]), (30, "done"))

    def test_no_broker_at_all_holds_nothing_up(self):
        url = "mqtt://127.0.0.1:%d/lab" % free_port()
        log = self.log(url, "0", "--interval", "0.1", "--count", "10", "--publish-queue", "4")
        code, err = log.wait()
        self.assertEqual(code, 0, err)
        self.assertEqual(log.rows_written(), 10)
        self.assertIn("0 of 10 rows published; 10 could not be (6 beyond the queue of 4 rows", err)
        self.assertIn("4 still queued at the end", err)

    def test_what_is_not_a_broker_url_stops_the_run_before_it_starts(self):
        port = free_port()
        cases = [
            ("http://127.0.0.1:%d/lab" % port, "mqtt://"),
            ("mqtt://127.0.0.1:%d" % port, "no topic prefix"),
            ("mqtt://127.0.0.1:%d/" % port, "no topic prefix"),
            ("mqtt://127.0.0.1:%d/lab/#" % port, "wildcard"),
            ("mqtt://127.0.0.1:%d/lab/+/x" % port, "wildcard"),
            ("mqtt://127.0.0.1:0/lab", "1..65535"),
            ("mqtt://127.0.0.1:70000/lab", "1..65535"),
            ("mqtt://127.0.0.1:x1/lab", "not a number"),
            ("mqtt://[::1/lab", "closing ]"),
            ("mqtt://:%d/lab" % port, "no broker"),
            ("mqtt://:pw@127.0.0.1/lab", "user"),
            ("mqtt://eve:%%zz@127.0.0.1/lab", "escaped"),
            ("mqtt://bad host/lab", "character"),
        ]
        for url, said in cases:
            with self.subTest(url=url):
                log = self.log(url, "0", "--count", "2")
                code, err = log.wait()
                self.assertEqual(code, 2, err)
                self.assertIn(said, err)
                self.assertFalse(os.path.exists(log.csv_path), "a refused URL left a file")
        for extra in (["--bench", "b"], ["--password-file", "f"], ["--ca-file", "c"], ["--publish-queue", "5"]):
            with self.subTest(without_publish=extra):
                result = subprocess.run([ACQ, "--port", self.simulator.path, "log", "0", "--count", "1", *extra],
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("goes with --publish", result.stderr)
        for bench in ["a/b", "a+b", "#", "x" * 65]:
            with self.subTest(bench=bench):
                log = self.log("mqtt://127.0.0.1:%d/lab" % port, "0", "--count", "2", "--bench", bench)
                code, err = log.wait()
                self.assertEqual(code, 2, err)
                self.assertFalse(os.path.exists(log.csv_path))


if __name__ == "__main__":
    unittest.main()
