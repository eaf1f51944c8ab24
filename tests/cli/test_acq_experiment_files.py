"""acq run and acq check with experiment files, end to end against the
simulator on a pseudo-terminal: each shipped example with a known outcome
(the discharge's time constant, the cooling curve's start and stop, the
survey's rows and units), the command line's choices over the file's, and
the checker's words for a wrong field."""
import csv
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq_support import ACQ, Simulator  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "experiments")


def example(name):
    return os.path.abspath(os.path.join(EXAMPLES, name))


def csv_rows(path, delimiter=","):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, delimiter=delimiter))


def environment(lang):
    env = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
    if lang:
        env["LANG"] = lang
    return env


class Case(unittest.TestCase):
    OPTIONS = []

    def setUp(self):
        self.sim = Simulator(*self.OPTIONS)
        self.addCleanup(self.sim.close)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def file(self, name):
        return os.path.join(self.tmp.name, name)

    def start(self, *args, lang="C.UTF-8", port=True):
        """acq in the test's folder, where a file's own output lands."""
        return subprocess.Popen([ACQ, *(("--port", self.sim.path) if port else ()), *args], cwd=self.tmp.name,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment(lang))

    def finish(self, process, code=0, timeout=60):
        out, err = process.communicate(timeout=timeout)
        out, err = out.decode("utf-8"), err.decode("utf-8")
        self.assertEqual(process.returncode, code, "stdout:\n%s\nstderr:\n%s" % (out, err))
        return out, err

    def run_acq(self, *args, code=0, lang="C.UTF-8", port=True):
        return self.finish(self.start(*args, lang=lang, port=port), code)

    def wait_for_readings(self):
        """Until acq has loaded the library and asked for a reading."""
        deadline = time.monotonic() + 10
        while not self.sim.received():
            self.assertLess(time.monotonic(), deadline, "acq never read the device")
            time.sleep(0.05)

    def write(self, name, text):
        path = self.file(name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path


class TestExperimentDischarge(Case):
    # the capacitor charged: 5 V on input 0 until the test lets it go
    OPTIONS = ["--value", "0=255"]
    TAU = 1.0

    def test_time_constant_from_the_rows_after_the_switch(self):
        process = self.start("run", example("capacitor_discharge.toml"))
        self.wait_for_readings()
        # a few rows at 5 V for the rows from before, then the discharge
        time.sleep(0.8)
        self.assertTrue(self.sim.command("signal 0 exp:255:0:%g" % self.TAU).startswith("OK"))
        _, err = self.finish(process)
        rows = csv_rows(self.file("discharge.csv"))
        self.assertEqual(rows[0], ["timestamp", "elapsed_s", "Capacitor voltage (V)"])
        volts = [float(r[2]) for r in rows[1:]]
        elapsed = [float(r[1]) for r in rows[1:]]
        # 5 rows from before at the charge, then the first reading under 4.5 V
        self.assertTrue(all(v >= 4.5 for v in volts[:5]), volts[:6])
        self.assertLess(volts[5], 4.5)
        self.assertIn("with 5 rows from before", err)
        # 5 s from the start's row on, at 0.1 s a row
        self.assertGreaterEqual(elapsed[-1] - elapsed[5], 4.8)
        # ln U falls by 1 every tau: a line through the readings well above one count
        points = [(t, math.log(v)) for t, v in zip(elapsed[5:], volts[5:]) if v > 0.3]
        self.assertGreater(len(points), 15, points)
        n = len(points)
        mean_t = sum(t for t, _ in points) / n
        mean_y = sum(y for _, y in points) / n
        slope = sum((t - mean_t) * (y - mean_y) for t, y in points) / sum((t - mean_t) ** 2 for t, _ in points)
        tau = -1 / slope
        print("discharge: tau %.3f s from %d rows (the simulator's %.3f s)" % (tau, n, self.TAU), file=sys.stderr)
        self.assertAlmostEqual(tau, self.TAU, delta=0.1 * self.TAU)
        self.assertTrue(os.path.exists(self.file("discharge.svg")), "the file's plot")
        # the texts come before the run, in the reader's language
        self.assertTrue(err.startswith("A capacitor's discharge\n"), err)
        self.assertIn("Flip the switch", err)


class TestExperimentCooling(Case):
    # the probe in hot water: 242/255 of 5 V, 74.9 degC with the temperature preset
    OPTIONS = ["--value", "0=242"]

    def test_starts_below_60_and_stops_below_30_in_french(self):
        process = self.start("run", example("cooling_curve.toml"), lang="fr_FR.UTF-8")
        self.wait_for_readings()
        time.sleep(2.5)
        # taken out: towards the room's 20 degC (102 counts), 3 s a time constant
        self.assertTrue(self.sim.command("signal 0 exp:242:102:3").startswith("OK"))
        _, err = self.finish(process)
        rows = csv_rows(self.file("cooling.csv"))
        self.assertEqual(rows[0], ["timestamp", "elapsed_s", "Température (°C)"])
        degrees = [float(r[2]) for r in rows[1:]]
        before = [i for i, d in enumerate(degrees) if d >= 60]
        # the rows from before are all above 60 degC, the first one after is below
        self.assertGreaterEqual(len(before), 2, degrees)
        self.assertEqual(before, list(range(len(before))), degrees)
        self.assertLess(degrees[len(before)], 60)
        # the stop's row is the first under 30 degC, and it is kept
        self.assertLess(degrees[-1], 30)
        self.assertTrue(all(d >= 30 for d in degrees[:-1]), degrees)
        self.assertEqual(degrees, sorted(degrees, reverse=True), "one cooling, no row lost or added")
        self.assertIn("log: done on its stop condition", err)
        self.assertTrue(err.startswith("Courbe de refroidissement\n"), err)
        self.assertTrue(os.path.exists(self.file("cooling.svg")))


class TestExperimentSurvey(Case):
    # 128 and 64 of 255 over 5 V; the lamps on
    OPTIONS = ["--value", "0=128", "--value", "1=64", "--bit", "0=1"]

    def test_rows_and_units_in_a_french_spreadsheet(self):
        self.run_acq("run", example("light_survey.toml"), "--lang", "fr", "--output", "groupe2.csv")
        self.assertFalse(os.path.exists(self.file("survey.csv")), "--output wins over the file's output")
        rows = csv_rows(self.file("groupe2.csv"), delimiter=";")
        self.assertEqual(rows[0], ["timestamp", "elapsed_s", "Éclairement fenêtre (lx)", "Éclairement fond (lx)",
                                   "Entrée binaire 0"])
        self.assertEqual(len(rows) - 1, 10)
        for row in rows[1:]:
            # 2000 lx a volt; a decimal comma for the French spreadsheet
            self.assertAlmostEqual(float(row[2].replace(",", ".")), 128 / 255 * 5 * 2000, places=6)
            self.assertAlmostEqual(float(row[3].replace(",", ".")), 64 / 255 * 5 * 2000, places=6)
            self.assertEqual(row[4], "1")

    def test_with_the_live_view(self):
        process = self.start("run", example("light_survey.toml"), "--serve", "127.0.0.1:0", "--lang", "en")
        url = None
        while url is None:
            line = process.stderr.readline().decode("utf-8")
            self.assertTrue(line, "acq ended before it served the view")
            found = re.match(r"log: live view at (http://127\.0\.0\.1:\d+/)$", line.strip())
            url = found.group(1) if found else None
        # the file's channels, named in the chosen language, as the view's API gives them
        deadline = time.monotonic() + 20
        channels = []
        while not channels:
            self.assertLess(time.monotonic(), deadline, "the view never showed the run")
            # straight to loopback, whatever proxy the environment names
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(url + "api/run", timeout=5) as reply:
                channels = json.load(reply).get("channels") or []
            time.sleep(0.1)
        self.assertEqual([(c["name"], c["unit"]) for c in channels],
                         [("Light by the window", "lx"), ("Light at the back", "lx"), ("Entrée binaire 0", "")])
        self.finish(process)
        rows = csv_rows(self.file("survey.csv"), delimiter=";")
        self.assertEqual(rows[0][2:4], ["Light by the window (lx)", "Light at the back (lx)"])


class TestExperimentCommandLine(Case):
    OPTIONS = ["--value", "0=51"]
    FIXED = ('title = "Bench 4"\nmodule = "ACQDRV2"\nport = "/nonexistent/bench4"\ncount = 2\ninterval = 0\n'
             'output = "bench4.csv"\n[[channels]]\nchannel = 0\n')

    def test_the_files_port_and_module_unless_the_command_line_names_them(self):
        path = self.write("bench4.toml", self.FIXED)
        # the file's own: its module's port is mapped to its device
        _, err = self.run_acq("run", path, code=1, port=False)
        self.assertIn('COM2: "/nonexistent/bench4"', err)
        self.assertFalse(os.path.exists(self.file("bench4.csv")), "nothing measured, nothing left")
        # --port and --module win
        self.run_acq("--module", "ACQDRV1", "run", path)
        rows = csv_rows(self.file("bench4.csv"))
        self.assertEqual(len(rows), 3)
        self.assertEqual(float(rows[1][2]), 1.0)
        # a second run keeps the first one's file unless told
        _, err = self.run_acq("run", path, code=1)
        self.assertIn("bench4.csv", err)
        self.run_acq("run", path, "--force")

    def test_check_says_the_field_and_runs_nothing(self):
        good = self.write("good.toml", self.FIXED)
        out, err = self.run_acq("check", good, port=False)
        self.assertEqual(out, good + ': "Bench 4": a0, every 0 s, 2 rows, to bench4.csv\n')
        self.assertEqual(err, "")
        bad = self.write("cooling.toml", 'title = "x"\n[[channels]]\nchannel = 0\n[[channels]]\nchannel = 1\n'
                                         'sensor = { preset = "temp" }\n')
        for command in ("check", "run"):
            with self.subTest(command=command):
                out, err = self.run_acq(command, bad, code=2)
                self.assertEqual(err, bad + ':6:21: channels[1].sensor.preset: unknown preset "temp"; '
                                            'presets: temperature, light, pressure\n')
                self.assertEqual(out, "")
        self.assertEqual(self.sim.received(), b"", "a wrong file reaches no device")
        _, err = self.run_acq("check", self.file("missing.toml"), code=2)
        self.assertEqual(err, self.file("missing.toml") + ": cannot be read\n")


class TestExperimentPeerParser(Case):
    """Python's own TOML reader (tomllib, Python 3.11 and later) as a second
    opinion on what the files say."""

    def setUp(self):
        try:
            import tomllib
        except ImportError:
            self.skipTest("no tomllib before Python 3.11")
        self.tomllib = tomllib
        super().setUp()

    def test_the_shipped_examples_read_the_same(self):
        for name in sorted(os.listdir(EXAMPLES)):
            with self.subTest(name=name):
                with open(example(name), "rb") as f:
                    data = self.tomllib.load(f)
                out, _ = self.run_acq("check", example(name), "--lang", "fr", port=False)
                interval = float(data.get("interval", 1))
                self.assertTrue(out.startswith('%s: "%s": ' % (example(name), data["title"]["fr"])), out)
                self.assertIn("every %s s" % ("%d" % interval if interval.is_integer() else repr(interval)), out)
                for channel in data["channels"]:
                    word = str(channel["channel"])
                    self.assertIn(word if word.startswith(("a", "b")) else "a" + word, out)

    def test_texts_with_accents_and_line_ending_backslashes(self):
        text = ('title = { fr = "Résistance à chaud", en = "Hot resistance" }\n'
                'description = """\\\n    Étape 1 : élever \\\n    à 80 °C…"""\n'
                "instructions = '''Attendre « stable ».'''\n"
                'count = 1\ninterval = 0\noutput = "r.csv"\n[[channels]]\nchannel = 0\n'
                'name = "Tension à chaud"\n')
        path = self.write("chaud.toml", text)
        with open(path, "rb") as f:
            data = self.tomllib.load(f)
        self.assertEqual(data["description"], "Étape 1 : élever à 80 °C…")
        _, err = self.run_acq("run", path, "--lang", "fr")
        self.assertTrue(err.startswith("%s\n\n%s\n\n%s\n" % (data["title"]["fr"], data["description"],
                                                             data["instructions"])), err)
        self.assertEqual(csv_rows(self.file("r.csv"))[0][2], data["channels"][0]["name"] + " (V)")


if __name__ == "__main__":
    unittest.main()
