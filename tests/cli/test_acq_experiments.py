"""acq log with sensors and with start and stop conditions, end to end
against the simulator on a pseudo-terminal: the converted values and their
units in the CSV and the plot, and the rows around a start on a ramp whose
crossing time is known."""
import csv
import datetime
import os
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq_support import ACQ, SimulatorCase, acq  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"


def csv_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


class Case(SimulatorCase):
    """With the time the test started, which the ramp's phase counts from."""

    def setUp(self):
        self.started = datetime.datetime.now().astimezone()
        super().setUp()


class TestSensors(Case):
    # 5 V on input 0; 128/255 V on input 6 (its range is 1 V)
    OPTIONS = ["--value", "0=255", "--value", "6=128"]

    def test_values_in_their_units_with_the_volts_beside(self):
        path, plot = self.file("run.csv"), self.file("run.svg")
        result = self.run_acq("log", "0", "6", "--count", "3", "--interval", "0.1", "--csv", path, "--plot", plot,
                              "--sensor", "0=temperature", "--sensor", "6=table:0,0:0.4,10:lx:Lumière",
                              "--csv-volts")
        rows = csv_rows(path)
        self.assertEqual(rows[0], ["timestamp", "elapsed_s", "Temperature (°C)", "Voie 0 (V)", "Lumière (lx)",
                                   "Voie 6 (V)"])
        self.assertEqual(len(rows), 4)
        for row in rows[1:]:
            self.assertEqual(float(row[2]), 80.0, row)  # 20 U - 20 at 5 V
            self.assertEqual(float(row[3]), 5.0, row)
            # 0.502 V is past the table's last point: an empty cell, its volts kept
            self.assertEqual(row[4], "", row)
            self.assertAlmostEqual(float(row[5]), 128 / 255, places=12)
        self.assertIn("3 readings outside what the sensor converts: empty cells", result.stderr)
        self.assertIn("Temperature (°C) 80.00", result.stderr)

        panels = ElementTree.parse(plot).getroot().findall(SVG + "g")
        labels = [panel.find(SVG + "text").text for panel in panels]
        # the plot's labels give their units in brackets
        self.assertEqual(labels[0], "Temperature [°C]")
        self.assertEqual(labels[1], "Lumière [lx]")

    def test_without_csv_volts_one_column_per_channel(self):
        path = self.file("run.csv")
        self.run_acq("log", "0", "--count", "1", "--interval", "0", "--csv", path,
                     "--sensor", "0=linear:0.5,0:4.5,100:kPa:Pression")
        rows = csv_rows(path)
        self.assertEqual(rows[0], ["timestamp", "elapsed_s", "Pression (kPa)"])
        self.assertEqual(float(rows[1][2]), 112.5)

    def test_wrong_sensors_are_refused_before_a_row(self):
        cases = [
            (["0", "--sensor", "0=thermometer"], "is no sensor"),
            (["0", "--sensor", "1=light"], "a1 is not a channel of this log"),
            (["0", "b1", "--sensor", "b1=light"], "a sensor goes on one analog input"),
            (["0", "--sensor", "0=light", "--sensor", "a0=pressure"], "a0 has a sensor already"),
            (["0", "--sensor", "temperature"], "give CHANNEL=SENSOR"),
        ]
        for args, part in cases:
            with self.subTest(args=args):
                path = self.file("refused.csv")
                result = self.run_acq("log", *args, "--count", "1", "--csv", path, code=2)
                self.assertIn(part, result.stderr)
                self.assertFalse(os.path.exists(path), "a refused run leaves no file")


class TestCalibrate(Case):
    # 51/255 of 5 V on input 0 at the first condition, then 204/255
    OPTIONS = ["--value", "0=51"]

    def calibrate(self, *args):
        return subprocess.Popen([ACQ, "--port", self.sim.path, "calibrate", *args], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")

    def test_two_conditions_give_the_sensor_that_log_takes(self):
        process = self.calibrate("0", "0", "100", "--unit", "°C", "--name", "Temperature", "--samples", "3")
        self.assertIn("bring input 0's sensor to 0 °C", process.stderr.readline())
        process.stdin.write("\n")
        process.stdin.flush()
        self.assertIn("0 °C reads 1.0000 V", process.stderr.readline())
        self.assertTrue(self.sim.command("signal 0 const:204").startswith("OK"))
        self.assertIn("to 100 °C", process.stderr.readline())
        out, err = process.communicate("\n", timeout=30)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(out, "0=linear:1,0:4,100:°C:Temperature\n")
        # what it printed is a sensor for log: 4 V is 100 °C
        path = self.file("run.csv")
        self.run_acq("log", "0", "--count", "1", "--interval", "0", "--sensor", out.strip(), "--csv", path)
        rows = csv_rows(path)
        self.assertEqual(rows[0][2], "Temperature (°C)")
        self.assertEqual(float(rows[1][2]), 100.0)

    def test_conditions_that_read_the_same_write_nothing(self):
        process = self.calibrate("0", "0", "100", "--unit", "°C", "--samples", "2")
        out, err = process.communicate("\n\n", timeout=30)
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(out, "")
        self.assertIn("both conditions read 1 V", err)

    def test_no_enter_writes_nothing(self):
        process = self.calibrate("0", "0", "100", "--unit", "°C")
        out, err = process.communicate("", timeout=30)
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(out, "")
        self.assertIn("no Enter came", err)


class TestTriggers(Case):
    # 0 V to 5 V over 4 s on input 0, then back to 0 V: 2.5 V is crossed 2 s
    # after the simulator started, and every 4 s after that
    PERIOD = 4.0
    OPTIONS = ["--signal", "0=ramp:0:255:4"]

    def ramp_volts(self, stamp):
        t = (stamp - self.started).total_seconds() % self.PERIOD
        return 5 * t / self.PERIOD

    def test_rising_start_with_pre_trigger_rows(self):
        path = self.file("run.csv")
        result = self.run_acq("log", "0", "--interval", "0.1", "--start-on", "rise:0:2.5", "--pre", "5",
                              "--count", "10", "--csv", path)
        rows = csv_rows(path)[1:]
        self.assertEqual(len(rows), 15, rows)
        values = [float(r[2]) for r in rows]
        # exactly 5 rows at or below the level, then the first reading past it
        self.assertTrue(all(v <= 2.5 for v in values[:5]), values)
        self.assertGreater(values[5], 2.5)
        self.assertEqual(values, sorted(values), "one stretch of the ramp, no row lost or added")
        # the rows before follow each other at the interval: none was skipped
        elapsed = [float(r[1]) for r in rows]
        self.assertEqual(elapsed[0], 0.0)
        steps = [b - a for a, b in zip(elapsed, elapsed[1:])]
        self.assertTrue(all(0.05 < s < 0.2 for s in steps), steps)
        # the first row of the run comes right after the ramp's crossing
        stamps = [datetime.datetime.fromisoformat(r[0]) for r in rows]
        crossing = self.started + datetime.timedelta(seconds=self.PERIOD / 2)
        while stamps[5] - crossing > datetime.timedelta(seconds=self.PERIOD / 2):
            crossing += datetime.timedelta(seconds=self.PERIOD)
        late = (stamps[5] - crossing).total_seconds()
        print("crossing at %s, first row at %s (%.3f s after), previous row %.4f V, first row %.4f V"
              % (crossing.time(), stamps[5].time(), late, values[4], values[5]), file=sys.stderr)
        # a reading is taken at the device up to 0.1 s after its row's time stamp
        self.assertGreater(late, -0.15)
        self.assertLess(late, 0.35)
        self.assertIn("log: started at " + rows[5][0] + " on rise:0:2.5, with 5 rows from before", result.stderr)

    def test_stop_on_the_ramp_falling_back(self):
        path = self.file("run.csv")
        result = self.run_acq("log", "0", "--interval", "0.1", "--start-on", "rise:0:2.5", "--stop-on", "fall:0:1",
                              "--csv", path, timeout=30)
        values = [float(r[2]) for r in csv_rows(path)[1:]]
        self.assertGreater(values[0], 2.5)
        # the last row is the first below 1 V: the ramp's fall, kept
        self.assertLess(values[-1], 1.0)
        self.assertTrue(all(v >= 1.0 for v in values[:-1]), values)
        self.assertIn("log: done on its stop condition", result.stderr)

    def test_delay_start_keeps_no_more_rows_than_were_read(self):
        path = self.file("run.csv")
        result = self.run_acq("log", "0", "--interval", "0.1", "--start-on", "after:0.5", "--pre", "50",
                              "--count", "2", "--csv", path)
        rows = csv_rows(path)[1:]
        elapsed = [float(r[1]) for r in rows]
        # every row before the start is kept (fewer than 50), the first kept is the launch's first
        before = len(rows) - 2
        self.assertGreaterEqual(before, 2, rows)
        self.assertIn("with %d rows from before" % before, result.stderr)
        # the start is the first row 0.5 s or more after the launch; the one before it is earlier
        self.assertLess(elapsed[before - 1], 0.5)
        self.assertGreaterEqual(elapsed[before], 0.49)
        self.assertLess(elapsed[before], 0.65)

    def test_start_on_a_binary_inputs_edge(self):
        path = self.file("run.csv")
        process = subprocess.Popen([ACQ, "--port", self.sim.path, "log", "0", "b3", "--interval", "0.1",
                                    "--start-on", "up:b3", "--pre", "4", "--count", "3", "--csv", path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # the input is 0 from the start: the edge comes when the test turns it on
        time.sleep(1.5)
        self.assertIsNone(process.poll(), "the run waits for its edge")
        self.assertFalse(os.path.exists(path) and csv_rows(path)[1:], "no row before the start")
        self.assertTrue(self.sim.command("bit 3 1").startswith("OK"))
        _, stderr = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, stderr)
        states = [r[3] for r in csv_rows(path)[1:]]
        self.assertEqual(states, ["0"] * 4 + ["1"] * 3)

    def test_duration_and_a_stop_delay_count_from_the_start_not_from_the_rows_before(self):
        for args in (["--duration", "0.5"], ["--stop-on", "after:0.45"]):
            with self.subTest(args=args):
                path = self.file("run.csv")
                self.run_acq("log", "0", "--interval", "0.1", "--start-on", "after:0.6", "--pre", "4", *args,
                             "--csv", path, "--force")
                elapsed = [float(r[1]) for r in csv_rows(path)[1:]]
                # 4 rows before the start, then 0.5 s of rows after it (5, or 6 with the stop row kept);
                # counted from the rows before, only 2 or 3 would follow the start
                self.assertIn(len(elapsed) - 4, (5, 6), elapsed)
                self.assertGreaterEqual(elapsed[-1] - elapsed[4], 0.4)

    def test_wrong_conditions_are_refused(self):
        cases = [
            (["--start-on", "rise:3:2.5"], "a3 is not a channel of this log"),
            (["--start-on", "sometime"], "is no condition"),
            (["--stop-on", "up:b7"], "not a binary input"),
        ]
        for args, part in cases:
            with self.subTest(args=args):
                result = self.run_acq("log", "0", "--count", "1", *args, code=2)
                self.assertIn(part, result.stderr)


if __name__ == "__main__":
    unittest.main()
