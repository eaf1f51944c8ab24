"""acq log runs that survive, end to end against the simulator on a
pseudo-terminal: a log killed with SIGKILL and resumed into its own file,
the simulator killed and started again under a waiting log, and the wall
clock moved under a log by Debian's faketime; each time the rows, the gap
and the event record beside the CSV are checked. The rate at which the files
are synced is counted in the system calls that strace sees."""
import csv
import datetime
import glob
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq_support import ACQ, Simulator, acq, wait_for  # noqa: E402

# 5 V on input 0, 128/255 of 5 V on input 1
FIXED = ["--value", "0=255", "--value", "1=128"]
GAP_MARK = "# gap from "
SVG = "{http://www.w3.org/2000/svg}"
# how far a row may be taken after its grid point: the pause before a
# reading, and a busy machine
GRID_SLACK_S = 0.08

DIALECTS = {
    "plain": {"delimiter": ",", "decimal": "."},
    "french": {"delimiter": ";", "decimal": ","},
}


def read_csv(path, dialect="plain"):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, delimiter=DIALECTS[dialect]["delimiter"]))


def number(text, dialect="plain"):
    return float(text.replace(DIALECTS[dialect]["decimal"], "."))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def instant(iso):
    return datetime.datetime.fromisoformat(iso).timestamp()


def data_rows(path, dialect="plain"):
    """The rows of a run's CSV that hold readings, gap markers left out."""
    if not os.path.exists(path):
        return []
    return [row for row in read_csv(path, dialect)[1:] if not row[0].startswith(GAP_MARK)]


def start_log(port, *args, env=None):
    return subprocess.Popen([ACQ, "--port", port, "log", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def events_of(path, dialect="plain"):
    rows = read_csv(path, dialect)
    assert rows[0] == ["timestamp", "elapsed_s", "monotonic_s", "event", "detail"], rows[0]
    return [{"wall": instant(r[0]), "elapsed": number(r[1], dialect), "monotonic": number(r[2], dialect),
             "event": r[3], "detail": r[4]} for r in rows[1:]]


def events_path(path):
    return path[:-len(".csv")] + ".events.csv"


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def file(self, name):
        return os.path.join(self.tmp.name, name)

    def stop(self, process):
        if process.poll() is None:
            process.kill()
        process.communicate()


class TestResume(Case):
    # two readings take a quarter of a second with their pauses: rows of half
    # a second keep to their grid
    INTERVAL = 0.5
    COUNT = 24

    def setUp(self):
        super().setUp()
        self.sim = Simulator(*FIXED)
        self.addCleanup(self.sim.close)

    def test_killed_run_resumed_on_its_grid(self):
        for dialect in ("plain", "french"):
            with self.subTest(dialect=dialect):
                self.killed_and_resumed(dialect)

    def killed_and_resumed(self, dialect):
        path, plot = self.file("run-%s.csv" % dialect), self.file("run-%s.svg" % dialect)
        args = ["0", "1", "--interval", str(self.INTERVAL), "--count", str(self.COUNT), "--csv", path,
                "--csv-dialect", dialect, "--plot", plot]
        process = start_log(self.sim.path, *args)
        self.addCleanup(self.stop, process)
        self.assertTrue(wait_for(lambda: len(data_rows(path, dialect)) >= 6))
        process.send_signal(signal.SIGKILL)
        process.communicate()
        self.assertEqual(process.returncode, -signal.SIGKILL)
        with open(path, "rb") as f:
            before = f.read()
        self.assertTrue(before.endswith(b"\n"), "a row is one write: a kill does not tear it")
        held = data_rows(path, dialect)
        # a power cut in the middle of a write leaves a torn row, as the next write would have begun;
        # the event record's last line torn the same way
        torn = before.splitlines(keepends=True)[-1][:23]
        with open(path, "ab") as f:
            f.write(torn)
        record_before = read_bytes(events_path(path))
        with open(events_path(path), "ab") as f:
            f.write(record_before.splitlines(keepends=True)[-1][:17])
        time.sleep(1.2)

        restarted = time.time()
        result = acq("--port", self.sim.path, "log", *args, "--resume")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(path, "rb") as f:
            after = f.read()
        self.assertTrue(after.startswith(before), "the rows before the stop are kept byte for byte")
        self.assertIn("log: plot written to %s" % plot, result.stderr)
        svg = ElementTree.parse(plot).getroot()
        self.assertEqual(svg.tag, SVG + "svg", "the killed run's empty plot is drawn anew")
        rows = read_csv(path, dialect)
        header, rest = rows[0], rows[1:]
        self.assertEqual(len(header), 4)
        gaps = [i for i, row in enumerate(rest) if row[0].startswith(GAP_MARK)]
        self.assertEqual(gaps, [len(held)], "one gap row, right after the rows kept; the torn line is gone")
        gap = rest[gaps[0]]
        self.assertEqual(len(gap), 4)
        self.assertEqual(gap[2:], ["", ""], "the gap row has no reading")
        last_before, restart_time = gap[0][len(GAP_MARK):].split(" to ")
        self.assertEqual(last_before, held[-1][0], "the gap says when the last row was taken")
        self.assertAlmostEqual(instant(restart_time), restarted, delta=2.0)

        resumed = rest[gaps[0] + 1:]
        self.assertEqual(len(held) + len(resumed), self.COUNT, "--count counts the rows of the whole run")
        start = instant(rest[0][0]) - number(rest[0][1], dialect)
        held_elapsed = [number(row[1], dialect) for row in held]
        elapsed = [number(row[1], dialect) for row in resumed]
        gap_elapsed = number(gap[1], dialect)
        self.assertAlmostEqual(gap_elapsed, instant(restart_time) - start, delta=0.002,
                               msg="the gap row's elapsed is the restart on the run's own clock")
        self.assertGreater(gap_elapsed - held_elapsed[-1], 1.2)
        points = [round(e / self.INTERVAL) for e in elapsed]
        grid_error = max(e - p * self.INTERVAL for e, p in zip(elapsed, points))
        held_error = max(e - round(e / self.INTERVAL) * self.INTERVAL for e in held_elapsed)
        self.assertGreaterEqual(min(e - p * self.INTERVAL for e, p in zip(elapsed, points)), -0.001)
        self.assertLess(grid_error, GRID_SLACK_S, "rows on the run's grid: %r" % elapsed)
        self.assertEqual(points, list(range(points[0], points[0] + len(points))), "no point skipped after the restart")
        first_point = points[0] * self.INTERVAL
        self.assertGreaterEqual(first_point, gap_elapsed - 0.001, "the first point not before the restart")
        self.assertLess(first_point - gap_elapsed, self.INTERVAL, "and the next one after it: the missed ones skipped")
        for row, e in zip(resumed, elapsed):
            self.assertAlmostEqual(instant(row[0]) - start, e, delta=0.01, msg="the wall clock and the run's clock agree")
            self.assertEqual(number(row[2], dialect), 5.0)
        missed = points[0] - round(held_elapsed[-1] / self.INTERVAL) - 1
        panel = svg.find(SVG + "g")
        traces = panel.findall(SVG + "polyline")
        self.assertEqual(sum(len(t.get("points").split()) for t in traces) + len(panel.findall(SVG + "circle")),
                         self.COUNT, "the plot is of the whole run")
        self.assertEqual(len(traces), 2, "broken at the gap")
        self.assertIn("%d rows over" % self.COUNT, svg.find(SVG + "title").text if svg.find(SVG + "title") is not None
                      else ElementTree.tostring(svg, encoding="unicode"))

        self.assertTrue(read_bytes(events_path(path)).startswith(record_before), "the record's torn line is cut")
        events = events_of(events_path(path), dialect)
        self.assertEqual([e["event"] for e in events], ["start", "resume", "stop"],
                         "a killed run says no stop: the resume follows its start")
        self.assertEqual(events[0]["elapsed"], 0.0)
        self.assertEqual(events[0]["wall"], instant(rest[0][0]), "the start is the first row's")
        self.assertAlmostEqual(events[1]["elapsed"], gap_elapsed, delta=0.0011)
        self.assertEqual(events[1]["wall"], instant(restart_time))
        self.assertIn("gap from %s to %s, %d grid points missed, a torn last line of %d bytes cut"
                      % (last_before, restart_time, missed, len(torn)), events[1]["detail"])
        self.assertTrue(events[2]["detail"].startswith("done, %d rows written to %s" % (len(resumed), path)),
                        events[2]["detail"])
        self.assertLess(events[1]["elapsed"], events[2]["elapsed"])
        print("\nresume (%s): %d rows before, a torn line of %d bytes cut, a gap of %.3f s (%d grid points missed), "
              "%d rows after; largest grid error %.1f ms after the resume, %.1f ms before it"
              % (dialect, len(held), len(torn), elapsed[0] - held_elapsed[-1], missed, len(resumed),
                 1000 * grid_error, 1000 * held_error), file=sys.stderr)

    def test_refused_resumes_leave_the_files_as_they_were(self):
        path = self.file("run.csv")
        result = acq("--port", self.sim.path, "log", "0", "--interval", "0", "--count", "3", "--csv", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(path, "ab") as f:
            f.write(b"2026-12-26T1")
        plot = self.file("run.svg")
        with open(plot, "w") as f:
            f.write("<svg xmlns='http://www.w3.org/2000/svg'/>")
        files = (path, events_path(path), plot)
        held = [read_bytes(name) for name in files]
        cases = [
            (["0", "--csv", self.file("none.csv")], 2, "none.csv is not there"),
            (["0", "--csv", path, "--append"], 2, "--append and --resume cannot be given together"),
            (["0", "--csv", path, "--force"], 2, "--force and --resume cannot be given together"),
            (["0", "--csv", "-"], 2, "--resume continues the run in a file"),
            (["0", "1", "--csv", path], 1, "holds another run"),
            (["0", "--csv", path, "--csv-dialect", "french"], 1, "holds another run"),
            (["0", "--csv", path, "--sensor", "0=temperature"], 1, "holds another run"),
            (["0", "--csv", path, "--count", "3"], 1, "holds 3 rows already, all that --count asks"),
        ]
        for args, code, said in cases:
            with self.subTest(args=args):
                result = acq("--port", self.sim.path, "log", *args, "--interval", "0.1", "--plot", plot, "--resume")
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertEqual([read_bytes(name) for name in files], held, "nothing touched")
                self.assertFalse(os.path.exists(self.file("none.csv")))
                self.assertFalse(os.path.exists(self.file("none.events.csv")))
        # a device that does not answer: the resume never begins, and the torn line waits for the next try
        self.assertTrue(self.sim.command("fault silent").startswith("OK"))
        result = acq("--port", self.sim.path, "log", "0", "--csv", path, "--count", "5", "--resume")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("no reply from the device", result.stderr)
        self.assertEqual([read_bytes(name) for name in files], held, "nothing touched")

    def test_a_file_that_holds_no_row_starts_anew(self):
        """A run killed before its first row leaves its empty file: a resume fills it."""
        path = self.file("empty.csv")
        open(path, "wb").close()
        result = acq("--port", self.sim.path, "log", "0", "--interval", "0", "--count", "2", "--csv", path,
                     "--resume")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = read_csv(path)
        self.assertEqual(rows[0], ["timestamp", "elapsed_s", "Voie 0 (V)"])
        self.assertEqual(len(rows), 3)
        self.assertEqual(rows[1][1], "0.000")
        events = events_of(events_path(path))
        self.assertEqual([e["event"] for e in events], ["resume", "start", "stop"])
        self.assertEqual(events[0]["detail"], "the file held no row: the run starts anew")


class TestConditionsRecorded(Case):
    def test_start_and_stop_conditions_met(self):
        path = self.file("run.csv")
        with Simulator(*FIXED) as sim:
            result = acq("--port", sim.path, "log", "0", "--interval", "0.25", "--start-on", "after:1", "--pre", "2",
                         "--stop-on", "after:1", "--csv", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = data_rows(path)
        events = events_of(events_path(path))
        self.assertEqual([(e["event"], e["detail"]) for e in events], [
            ("start", "with 2 rows from before"),
            ("trigger", "start condition met: after:1"),
            ("trigger", "stop condition met: after:1"),
            ("stop", "done on its stop condition, %d rows written to %s" % (len(rows), path)),
        ])
        start, began, ended, stop = events
        self.assertEqual((start["wall"], "%.3f" % start["elapsed"]), (instant(rows[0][0]), rows[0][1]),
                         "the start is the first row kept")
        self.assertEqual((began["wall"], "%.3f" % began["elapsed"]), (instant(rows[2][0]), rows[2][1]),
                         "the start condition met with the row after the two kept from before")
        self.assertEqual((ended["wall"], "%.3f" % ended["elapsed"]), (instant(rows[-1][0]), rows[-1][1]),
                         "the stop condition met with the last row")
        self.assertAlmostEqual(ended["elapsed"] - began["elapsed"], 1.0, delta=0.26)
        for e in events:
            self.assertAlmostEqual(e["monotonic"] - start["monotonic"], e["elapsed"], delta=0.0011)


class TestDeviceRestarted(Case):
    def test_simulator_killed_and_started_again(self):
        link = self.file("orphy")
        path = self.file("run.csv")
        sim = Simulator(*FIXED, "--link", link)
        self.addCleanup(lambda: sim.close())
        process = start_log(link, "0", "--interval", "0.25", "--count", "60", "--wait-device", "--csv", path)
        self.addCleanup(self.stop, process)
        self.assertTrue(wait_for(lambda: len(data_rows(path)) >= 4))
        # the device dies: its pty hangs up for good. The link goes first: the
        # pty's number is free then, and another program's pty may get it
        os.unlink(link)
        sim.process.kill()
        sim.process.wait()
        sim.close()
        self.assertTrue(wait_for(lambda: "device lost" in read_bytes(events_path(path)).decode(), timeout=30))
        # a new simulator takes the link over, on a pty of its own
        sim = Simulator(*FIXED, "--link", link)
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err)
        rows = data_rows(path)
        self.assertEqual(len(rows), 60)
        values = [row[2] for row in rows]
        gap = [i for i, value in enumerate(values) if value == ""]
        self.assertTrue(gap)
        self.assertEqual(gap, list(range(gap[0], gap[-1] + 1)), "one stretch without readings")

        events = events_of(events_path(path))
        self.assertEqual([e["event"] for e in events], ["start", "device lost", "device back", "stop"])
        lost, back = events[1], events[2]
        self.assertEqual(lost["detail"], "no reply since " + rows[gap[0]][0])
        self.assertGreaterEqual(lost["elapsed"], float(rows[gap[0]][1]) + 5, "taken as gone after 5 s of silence")
        # the row after the one that found it gone may start and answer within the same millisecond
        self.assertLessEqual(lost["elapsed"], back["elapsed"])
        self.assertEqual("%.3f" % back["elapsed"], rows[gap[-1] + 1][1], "back with the first row that answered")
        self.assertEqual(back["wall"], instant(rows[gap[-1] + 1][0]))
        for e in events:
            self.assertAlmostEqual(e["monotonic"] - events[0]["monotonic"], e["elapsed"], delta=0.0011)


STRACE = "/usr/bin/strace"


def syncs_of(trace):
    """{path: fsync calls} from an strace log of openat, close and fsync,
    each descriptor followed from its open to its close."""
    import re
    opened, counts = {}, {}
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            found = re.search(r'openat\(AT_FDCWD, "([^"]*)", .*\) = (\d+)$', line)
            if found:
                opened[found.group(2)] = found.group(1)
                continue
            found = re.search(r"close\((\d+)\)", line)
            if found:
                opened.pop(found.group(1), None)
                continue
            found = re.search(r"fsync\((\d+)\)\s+= 0$", line)
            if found:
                path = opened.get(found.group(1), "?")
                counts[path] = counts.get(path, 0) + 1
    return counts


class TestSync(Case):
    """The rate at which the files reach the disk, counted in the system
    calls that strace sees acq make."""

    def setUp(self):
        super().setUp()
        if not os.access(STRACE, os.X_OK):
            raise unittest.SkipTest("strace is not installed (scripts/deps.sh installs it)")
        probe = subprocess.run([STRACE, "-qq", "-o", os.devnull, "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("strace may not trace here: " + probe.stderr.strip())
        self.sim = Simulator(*FIXED)
        self.addCleanup(self.sim.close)

    def test_the_files_are_synced_at_the_rate_asked(self):
        # 25 rows as fast as a reading goes (a tenth of a second and a little more)
        cases = [
            (["--sync", "every-row"], 0, "each row, and once more at the end"),
            (["--sync", "1"], 1.0, "after the first row past each second since the last, and at the end"),
            ([], 1.0, "the default is a second"),
            (["--sync", "0.5"], 0.5, "twice a second"),
        ]
        for options, rate, why in cases:
            with self.subTest(why=why):
                path = self.file("run%d.csv" % len(os.listdir(self.tmp.name)))
                trace = path + ".trace"
                result = subprocess.run([STRACE, "-f", "-qq", "-e", "trace=openat,close,fsync", "-o", trace, ACQ,
                                         "--port", self.sim.path, "log", "0", "--interval", "0.1", "--count", "25",
                                         "--csv", path, *options], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                syncs = syncs_of(trace)
                if rate == 0:
                    fewest = most = 25 + 1
                else:
                    # each sync comes with the first row at least RATE after the one before
                    # (a row takes under 0.3 s even on a loaded machine)
                    span = float(read_csv(path)[-1][1])
                    fewest, most = int(span // (rate + 0.3)) + 1, int((span + 0.3) // rate) + 1
                self.assertGreaterEqual(syncs.get(path, 0), fewest, syncs)
                self.assertLessEqual(syncs.get(path, 0), most, syncs)
                self.assertEqual(syncs.get(events_path(path), 0), 2, "each event as it is written: start, stop")
                self.assertEqual(syncs.get(self.tmp.name, 0), 2, "each new file's folder entry, once")

    def test_a_wrong_rate_is_refused(self):
        for rate in ("-1", "fast", "86401", ""):
            with self.subTest(rate=rate):
                result = acq("--port", self.sim.path, "log", "0", "--count", "1", "--sync", rate,
                             "--csv", self.file("never.csv"))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertFalse(os.path.exists(self.file("never.csv")))


def libfaketime():
    found = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    return found[0] if found and os.path.exists("/usr/bin/faketime") else None


class TestWallClockMoved(Case):
    """The wall clock changed under a running log, by libfaketime in front of
    the system's clock (only the wall clock: the monotonic clock stays the
    system's, as when the time is set or stepped by NTP)."""

    def setUp(self):
        super().setUp()
        if libfaketime() is None:
            raise unittest.SkipTest("faketime is not installed (scripts/deps.sh installs it)")
        self.sim = Simulator(*FIXED)
        self.addCleanup(self.sim.close)

    def test_events_keep_the_monotonic_clock_while_the_wall_clock_moves(self):
        # a step set while the run goes on is read from a file, which the
        # faketime command's fixed -f offset would override: its library is
        # preloaded as the command does, with the file
        clock = self.file("faketime")
        with open(clock, "w") as f:
            f.write("+0\n")
        stepped = dict(os.environ, LD_PRELOAD=libfaketime(), FAKETIME_TIMESTAMP_FILE=clock, FAKETIME_NO_CACHE="1",
                       FAKETIME_DONT_FAKE_MONOTONIC="1")
        rate = dict(os.environ, FAKETIME_DONT_FAKE_MONOTONIC="1")
        cases = [
            ("set back an hour", stepped, [], lambda wall, mono: wall - mono, -3600.0),
            ("running twice as fast", rate, ["faketime", "-f", "+0 x2"], lambda wall, mono: wall / mono, 2.0),
        ]
        for why, env, wrapper, compare, expected in cases:
            with self.subTest(why=why):
                with open(clock, "w") as f:
                    f.write("+0\n")
                path = self.file(why.replace(" ", "-") + ".csv")
                # half a second between rows: room for a loaded machine's slow reading,
                # which would start the next row late and move the grid
                process = subprocess.Popen(wrapper + [ACQ, "--port", self.sim.path, "log", "0", "--interval", "0.5",
                                                      "--count", "12", "--csv", path],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                self.addCleanup(self.stop, process)
                self.assertTrue(wait_for(lambda: len(data_rows(path)) >= 3))
                with open(clock, "w") as f:
                    f.write("-3600\n")
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 0, err)
                rows = data_rows(path)
                self.assertEqual(len(rows), 12)
                elapsed = [float(row[1]) for row in rows]
                self.assertTrue(all(abs(e - i * 0.5) < GRID_SLACK_S for i, e in enumerate(elapsed)),
                                "the rows keep their grid: %r" % elapsed)
                events = events_of(events_path(path))
                self.assertEqual([e["event"] for e in events], ["start", "stop"])
                start, stop = events
                mono = stop["monotonic"] - start["monotonic"]
                self.assertAlmostEqual(mono, stop["elapsed"] - start["elapsed"], delta=0.0011,
                                       msg="the monotonic clock runs with the run's own")
                self.assertGreater(mono, 5.0)
                wall = stop["wall"] - start["wall"]
                self.assertAlmostEqual(compare(wall, mono), expected, delta=0.1 * abs(expected) if expected == 2.0
                                       else 0.2, msg="the wall clock moved: %.3f s against %.3f s" % (wall, mono))
                stamps = [instant(row[0]) for row in rows]
                self.assertAlmostEqual(compare(stamps[-1] - stamps[0], elapsed[-1] - elapsed[0]), expected,
                                       delta=0.2 if expected != 2.0 else 0.2)

    def test_a_resume_under_a_clock_set_back_goes_on_after_the_last_row(self):
        path = self.file("run.csv")
        # an interval that leaves the resumed acq time to start (load the
        # library, open the port) before the grid point after the last row,
        # even on a loaded machine
        args = ["log", "0", "--interval", "0.5", "--count", "12", "--csv", path]
        process = start_log(self.sim.path, *args[1:])
        self.addCleanup(self.stop, process)
        self.assertTrue(wait_for(lambda: len(data_rows(path)) >= 4))
        process.send_signal(signal.SIGKILL)
        process.communicate()
        held = data_rows(path)
        # the clock now reads an hour earlier than when the rows were taken
        result = subprocess.run(["faketime", "-f", "-1h", ACQ, "--port", self.sim.path, *args, "--resume"],
                                capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, FAKETIME_DONT_FAKE_MONOTONIC="1"))
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = read_csv(path)[1:]
        gap = rows[len(held)]
        self.assertTrue(gap[0].startswith(GAP_MARK + held[-1][0] + " to "), gap)
        self.assertEqual(gap[1], held[-1][1], "the gap is not known: it is put at the last row")
        resumed = rows[len(held) + 1:]
        self.assertEqual(len(held) + len(resumed), 12)
        self.assertAlmostEqual(float(resumed[0][1]), float(held[-1][1]) + 0.5, delta=GRID_SLACK_S,
                               msg="the next grid point after the last row, not an hour later")
        self.assertLess(instant(resumed[0][0]), instant(held[-1][0]) - 3500, "the rows keep the clock's own time")
        resume = events_of(events_path(path))[1]
        self.assertEqual(resume["event"], "resume")
        self.assertRegex(resume["detail"], r"0 grid points missed; the wall clock reads 3\d{3}\.\d{3} s earlier than "
                                           r"the last row: the gap is not known, the rows go on after it$")


if __name__ == "__main__":
    unittest.main()
