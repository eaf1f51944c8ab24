"""The live view's HTTP API from the built acq, logging from the simulator on
a pseudo-terminal, asked the way a script would ask it (urllib): the run's
description, its rows against the log's own CSV, the stream of events, the
run's CSV, and the controls with and without the token."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_support import ACQ, ServedLog, Simulator, csv_by_name, read_events, wait_for  # noqa: E402

# Inputs that move, so that every row differs: a sine on input 0, a ramp on 4.
MOVING = ["--signal", "0=sine:128:100:3", "--signal", "4=ramp:0:255:4", "--bit", "2=1"]


class TestLiveApi(unittest.TestCase):
    def setUp(self):
        self.simulator = Simulator(*MOVING)
        self.addCleanup(self.simulator.close)

    def serve(self, *args):
        log = ServedLog(self.simulator.path, *args)
        self.addCleanup(log.close)
        return log

    def test_every_row_served_is_the_row_written(self):
        log = self.serve("0", "4", "b2", "--interval", "0.05", "--count", "30")
        run = wait_for(lambda: (lambda r: r if r["rows"] >= 5 else None)(log.json("/api/run")))
        self.assertEqual(run["module"], "ACQDRV1")
        self.assertIn(self.simulator.path, run["port"])
        self.assertEqual(run["interval"], 0.05)
        self.assertEqual(run["state"], "running")
        self.assertEqual([(c["id"], c["name"], c["unit"], c["low"], c["high"], c["binary"]) for c in run["channels"]],
                         [("a0", "Voie 0 (V)", "V", 0, 5, False), ("a4", "Voie 4 (V)", "V", 0, 0.1, False),
                          ("b2", "Entrée binaire 2", "", 0, 1, True)])
        self.assertRegex(run["start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")

        # rows while it runs, the stream from row 3 on, the CSV so far: all the same rows
        rows = log.rows()
        self.assertGreaterEqual(len(rows), 5)
        self.assertEqual([r["i"] for r in rows], list(range(len(rows))))
        events = read_events(log.url + "api/stream?from=3", 6)
        row_events = [(i, data) for kind, i, data in events if kind == "row"]
        self.assertEqual(events[0][0], "state", "a stream starts with the run's state")
        self.assertEqual([int(i) for i, _ in row_events], list(range(3, 3 + len(row_events))))
        status, served_csv = log.get("/run.csv")
        self.assertEqual(status, 200)

        code, stderr = log.wait(timeout=120)
        self.assertEqual(code, 0, stderr)
        with open(log.csv_path, encoding="utf-8") as f:
            written = csv_by_name(f.read())
        names = ["Voie 0 (V)", "Voie 4 (V)", "Entrée binaire 2"]
        self.assertEqual(len(written["timestamp"]), 30)
        for row in rows + [data for _, data in row_events]:
            i = row["i"]
            self.assertEqual(row["time"], written["timestamp"][i])
            for name, value in zip(names, row["values"]):
                # the JSON number and the CSV text read back as the same double
                self.assertEqual(value, float(written[name][i]), (i, name))
        served = csv_by_name(served_csv.decode("utf-8"))
        self.assertGreaterEqual(len(served["timestamp"]), len(rows))
        for name in ["timestamp"] + names:
            self.assertEqual(served[name], written[name][:len(served[name])], name)
        self.assertEqual(served["elapsed_s"][:len(rows)], ["%.3f" % r["elapsed"] for r in rows])

    def test_a_sensor_shows_its_unit_and_range_with_the_volts_beside(self):
        log = self.serve("0", "4", "--interval", "0.05", "--count", "45", "--sensor", "0=temperature",
                         "--sensor", "4=table:0,0:0.05,50:Pa:Souffle")
        run = wait_for(lambda: (lambda r: r if r["rows"] >= 40 else None)(log.json("/api/run")), timeout=30)
        self.assertEqual([(c["name"], c["unit"], c["low"], c["high"]) for c in run["channels"]],
                         [("Temperature", "°C", -20, 80), ("Souffle", "Pa", 0, 50)])
        rows = log.rows()
        status, served = log.get("/run.csv")
        self.assertEqual(status, 200)
        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)
        self.assertGreaterEqual(len(rows), 40)
        with open(log.csv_path, encoding="utf-8") as f:
            text = f.read()
        raw = text.encode("utf-8")
        self.assertEqual(served, raw[:len(served)])
        written = csv_by_name(text)
        outside = 0
        for row in rows:
            volts0, volts4 = row["volts"]
            # the ramp on input 4 passes 0.05 V halfway: no value past the table, the volts still there
            self.assertAlmostEqual(row["values"][0], 20 * volts0 - 20, places=9)
            if volts4 > 0.05:
                outside += 1
                self.assertIsNone(row["values"][1])
                self.assertEqual(written["Souffle (Pa)"][row["i"]], "")
            else:
                self.assertAlmostEqual(row["values"][1], 1000 * volts4, places=9)
                self.assertEqual(float(written["Souffle (Pa)"][row["i"]]), row["values"][1])
            self.assertEqual(float(written["Temperature (°C)"][row["i"]]), row["values"][0])
        # 40 rows span more than the ramp's 4 s period: both sides of the table's end
        self.assertGreater(outside, 0)
        self.assertLess(outside, len(rows))
        # every empty cell of the file's run is counted, and only those
        empty = written["Souffle (Pa)"].count("")
        self.assertIn("(%d readings outside what the sensor converts: empty cells)" % empty, stderr)

    def test_the_served_csv_is_the_files_own_text_in_either_dialect(self):
        for dialect in ["plain", "french"]:
            with self.subTest(dialect):
                log = self.serve("0", "4", "b2", "--interval", "0.05", "--count", "12", "--csv-dialect", dialect)
                wait_for(lambda: log.json("/api/run")["rows"] >= 3)
                status, served = log.get("/run.csv")
                self.assertEqual(status, 200)
                code, stderr = log.wait()
                self.assertEqual(code, 0, stderr)
                with open(log.csv_path, "rb") as f:
                    written = f.read().splitlines(keepends=True)
                served = served.splitlines(keepends=True)
                self.assertGreaterEqual(len(served), 4, "the header and the rows so far")
                # byte for byte the file's first lines: the same separator, decimal mark and quoting
                self.assertEqual(served, written[:len(served)])
                self.assertEqual(served[0].count(b";") > 0, dialect == "french")

    def test_a_silent_device_shows_as_not_answering_and_then_back(self):
        log = self.serve("0", "--interval", "0.1", "--wait-device")  # the run waits for the device rather than end
        wait_for(lambda: log.json("/api/run")["rows"] >= 3)
        os.kill(self.simulator.process.pid, signal.SIGSTOP)
        try:
            run = wait_for(lambda: (lambda r: r if r["state"] == "not answering" else None)(log.json("/api/run")), 20)
            self.assertTrue(run, "the view never said the device stopped answering")
            self.assertRegex(run["why"], r"^no reply since \d{4}-")
            self.assertGreater(run["missing"], 0)
        finally:
            os.kill(self.simulator.process.pid, signal.SIGCONT)
        run = wait_for(lambda: (lambda r: r if r["state"] == "running" else None)(log.json("/api/run")), 20)
        self.assertTrue(run, "the view never said the device came back")
        rows = log.rows()
        failed = [r["i"] for r in rows if r["values"][0] is None]
        self.assertTrue(failed and failed[-1] < rows[-1]["i"], "rows with a reading follow the failed ones")

    def test_controls_need_the_token_and_change_nothing_without_it(self):
        log = self.serve("0", "--interval", "0.1", "--count", "60")
        wait_for(lambda: log.json("/api/run")["rows"] >= 2)
        cases = [
            ("/api/stop", b"", None, 401, "no token"),
            ("/api/stop", b"", "0" * 32, 403, "a wrong token"),
            ("/api/note", "Température 21 °C".encode(), None, 401, "a note without a token"),
            ("/api/note", b"x", log.token.upper(), 403, "the token in capitals is another token"),
        ]
        for path, body, token, status, why in cases:
            with self.subTest(why):
                self.assertEqual(log.post(path, body, token)[0], status)
        before = log.json("/api/run")["rows"]
        time.sleep(0.5)
        run = log.json("/api/run")
        self.assertEqual(run["state"], "running")
        self.assertGreater(run["rows"], before, "the run goes on")
        self.assertEqual(run["notes"], [])

        status, body = log.post("/api/note", "Température 21 °C".encode(), log.token)
        self.assertEqual(status, 201, body)
        self.assertEqual([n["text"] for n in log.json("/api/run")["notes"]], ["Température 21 °C"])
        self.assertEqual(log.post("/api/stop", b"", log.token)[0], 202)
        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)
        self.assertIn("log: stopped on request", stderr)
        with open(log.csv_path, encoding="utf-8") as f:
            kept = len(f.read().splitlines()) - 1
        self.assertLess(kept, 60, "the run stopped before its count")
        self.assertGreater(kept, before)

    def test_an_address_that_cannot_be_served_stops_the_run_before_it_starts(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            folder = tempfile.TemporaryDirectory(prefix="acq-live-")
            self.addCleanup(folder.cleanup)
            csv_path = os.path.join(folder.name, "never.csv")
            cases = [
                (["--serve", "127.0.0.1:%d" % port], 1, "cannot listen on http://127.0.0.1:%d/" % port, "a port in use"),
                (["--serve", "localhost:"], 2, "--serve", "no port"),
                (["--serve", "[::1]"], 2, "--serve", "an IPv6 host and no port"),
            ]
            for args, code, message, why in cases:
                with self.subTest(why):
                    result = subprocess.run([ACQ, "--port", self.simulator.path, "log", "0", "--count", "2",
                                             "--csv", csv_path, *args], capture_output=True, timeout=30)
                    self.assertEqual(result.returncode, code, result.stderr)
                    self.assertIn(message, result.stderr.decode())
                    self.assertFalse(os.path.exists(csv_path), "no file left behind")
                    self.assertEqual(self.simulator.received(), b"", "the device was never asked")


if __name__ == "__main__":
    unittest.main()
