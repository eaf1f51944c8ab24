"""A class of benches through a loopback mosquitto, measured in one run:

  1. the time from a reading to its arrival at a client of the dashboard's
     long poll, asking as the served page asks (median, p99):
       - for a real bench, acq log --publish on the simulator paced at
         9600 baud, from the end of the row's reading (the simulator's last
         reply byte, from its traffic log) and from the row's time stamp (the
         start of its reading, which itself takes the library's 0.1 s pause
         and the reply);
       - for 30 simulated benches at 10 rows a second, each at its own
         moment, from the row's hand-over to their MQTT client;
  2. the dashboard's CPU share meanwhile (its /proc utime + stime), and with
     --before ACQ that of another acq's dashboard side by side, on the same
     broker and rows in the same seconds;
  3. a bench across a 10 s broker outage: rows on disk, rows queued, rows
     delivered after it.

    /usr/bin/python3 bench/mqtt_bench.py [--check] [--before OLD_ACQ] ACQ ORPHYSIM

--check exits with 1 when a target is missed.
"""
import argparse
import bisect
import datetime
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
parser.add_argument("--check", action="store_true", help="exit with 1 when a target is missed")
parser.add_argument("--before", metavar="ACQ", help="another acq whose dashboard is measured beside")
parser.add_argument("acq", nargs="?", default="acq")
parser.add_argument("orphysim", nargs="?", default="orphysim")
ARGS = parser.parse_args()
os.environ["ACQ"] = os.path.abspath(ARGS.acq)
os.environ["ORPHYSIM"] = os.path.abspath(ARGS.orphysim)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "mqtt"))
from mqtt_support import ACQ, Broker, Simulator  # noqa: E402
from test_dashboard import Dashboard, SimulatedBenches  # noqa: E402

# Targets.
MOST_P99_MS = 100.0
MOST_CPU_PERCENT = 2.0
MEASURE_S = 15.0
# The real bench alone first, for the time of a row that comes while nothing else does.
ALONE_S = 5.0
OUTAGE_S = 10.0
READING_BAUD = "9600"
# No reading ends sooner after its start: the library pauses 0.1 s before each command.
SHORTEST_READING_S = 0.05


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wake_ups(pid):
    """Context switches of every thread of PID so far."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except OSError:
            pass
    return total


def page_gap(url):
    """The pause the served page makes between two polls, in seconds: 0 for
    a page that asks again at once."""
    with urllib.request.urlopen(url + "dashboard.js", timeout=10) as reply:
        found = re.search(r"const POLL_MS = (\d+);", reply.read().decode())
    return int(found.group(1)) / 1000.0 if found else 0.0


class LongPoller(threading.Thread):
    """Asks /api/benches?wait=1&runs=0 again and again on one kept-alive
    connection, as the page does, and notes each row's arrival on the wall
    clock."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.gap, self.stop, self.arrivals, self.polls = url, page_gap(url), threading.Event(), [], 0

    def run(self):
        start = 0
        where = urllib.parse.urlsplit(self.url)
        connection = http.client.HTTPConnection(where.hostname, where.port, timeout=10)
        while not self.stop.is_set():
            connection.request("GET", "/api/benches?wait=1&runs=0&from=%d" % start)
            body = connection.getresponse().read()
            now = time.time()
            self.polls += 1
            answer = json.loads(body)
            for item in answer["rows"]:
                self.arrivals.append((item["bench"], item["row"], now))
            start = answer["next"]
            if self.gap:
                time.sleep(self.gap)


class StampedBenches(SimulatedBenches):
    """The simulated benches, each at its own moment of the tenth of a second
    as benches that were started apart, every row carrying the wall-clock
    time it was handed to its MQTT client."""

    def run(self):
        start = time.monotonic()
        step = 0
        while not self.stop.is_set():
            b = step % self.count
            i = self.sent[b]
            row = {"i": i, "time": "t", "elapsed": round(i / 10, 3), "values": [1.0, 0], "sent": time.time()}
            self.feeds[b].stdin.write((json.dumps(row, separators=(",", ":")) + "\n").encode())
            self.feeds[b].stdin.flush()
            self.sent[b] += 1
            step += 1
            delay = start + step / (10.0 * self.count) - time.monotonic()
            if delay > 0:
                self.stop.wait(delay)


class ReadingEnds:
    """When the simulator sent the last byte of each reply, on the wall clock,
    from its traffic log: a control line's note ties its clock to ours."""

    def __init__(self, log_path, simulator):
        self.log_path = log_path
        before = time.monotonic()
        simulator.command("fault none")
        after = time.monotonic()
        self.tie = ((before + after) / 2, after - before)
        self.wall = time.time() - time.monotonic()

    def ends(self):
        noted, sent = None, []
        with open(self.log_path) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 4 and fields[1:4] == ["--", "control:", "fault"]:
                    noted = float(fields[0])
                elif len(fields) >= 3 and fields[1] == "TX" and "0D" in fields[2:-1]:
                    sent.append(float(fields[0]))
        origin = self.tie[0] - noted
        return [origin + t + self.wall for t in sent]


def measure_benches(broker, programs):
    """Latency and CPU for each (label, acq) dashboard at once, on the same broker and rows."""
    folder = tempfile.TemporaryDirectory()
    sim_log = os.path.join(folder.name, "simulator.log")
    simulator = Simulator("--signal", "0=sine:128:100:3", "--pace", READING_BAUD, "--log", sim_log)
    boards, pollers = [], []
    try:
        for _, program in programs:
            boards.append(Dashboard(broker.url(), program=program))
            pollers.append(LongPoller(boards[-1].url))
            pollers[-1].start()
        clock = ReadingEnds(sim_log, simulator)
        # a plain MQTT client notes when each of the real bench's rows left acq and crossed the broker
        direct = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                                   "-t", "lab/real/rows", "-F", "%U %p"], stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        log = subprocess.Popen([ACQ, "--port", simulator.path, "log", "0", "--interval", "0.1", "--duration",
                                str(ALONE_S + MEASURE_S + 3), "--csv", os.path.join(folder.name, "real.csv"),
                                "--publish", broker.url(), "--bench", "real"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # first the real bench alone on the broker, then the class beside it
        time.sleep(1)
        alone = (time.time(), time.time() + ALONE_S)
        time.sleep(ALONE_S)
        benches = StampedBenches(broker)
        time.sleep(2)
        before = [(cpu_seconds(b.process.pid), wake_ups(b.process.pid), [p.polls for p in pollers][k])
                  for k, b in enumerate(boards)]
        wall_before = time.monotonic()
        time.sleep(MEASURE_S)
        wall = time.monotonic() - wall_before
        usage = []
        for k, b in enumerate(boards):
            cpu0, wakes0, polls0 = before[k]
            usage.append(((cpu_seconds(b.process.pid) - cpu0) / wall * 100,
                          (wake_ups(b.process.pid) - wakes0) / wall, (pollers[k].polls - polls0) / wall))
        benches.close()
        log.wait(timeout=60)
        time.sleep(1)
        for poller in pollers:
            poller.stop.set()
            poller.join(timeout=5)
        direct.terminate()
        crossed = {}
        for line in direct.communicate(timeout=10)[0].splitlines():
            at, payload = line.split(" ", 1)
            crossed[json.loads(payload)["i"]] = float(at)
        ends = clock.ends()
        results = []
        for k, poller in enumerate(pollers):
            got = {"from_start": [], "from_end": [], "end_to_subscriber": [], "simulated": [], "alone": []}
            for bench, row, at in poller.arrivals:
                if bench == "real":
                    taken = datetime.datetime.fromisoformat(row["time"]).timestamp()
                    # the reading ends with the first reply CR after the library's pause before its
                    # command: the one just after the stamp (kept to the ms) is the previous reading's
                    after = bisect.bisect_left(ends, taken + SHORTEST_READING_S)
                    if after == len(ends):
                        continue
                    if alone[0] <= taken < alone[1]:
                        got["alone"].append((at - ends[after]) * 1000)
                        continue
                    if taken < alone[1]:
                        continue
                    got["from_start"].append((at - taken) * 1000)
                    got["from_end"].append((at - ends[after]) * 1000)
                    if row["i"] in crossed:
                        got["end_to_subscriber"].append((crossed[row["i"]] - ends[after]) * 1000)
                elif "sent" in row:
                    got["simulated"].append((at - row["sent"]) * 1000)
            results.append((programs[k][0], got, usage[k], poller.gap))
        return results, sum(benches.sent), clock.tie[1] * 1000
    finally:
        for board in boards:
            board.close()
        simulator.close()
        folder.cleanup()


def measure_outage():
    broker = Broker()
    simulator = Simulator("--signal", "0=sine:128:100:3")
    folder = tempfile.TemporaryDirectory()
    csv_path = os.path.join(folder.name, "run.csv")

    def written():
        try:
            with open(csv_path) as f:
                return max(0, sum(1 for _ in f) - 1)
        except OSError:
            return 0
    try:
        log = subprocess.Popen([ACQ, "--port", simulator.path, "log", "0", "--interval", "0.1", "--duration",
                                str(OUTAGE_S + 8), "--csv", csv_path, "--publish", broker.url(), "--bench", "outage"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(3)
        broker.kill()
        down = written()
        time.sleep(OUTAGE_S)
        queued = written() - down
        broker.start()
        back = time.monotonic()
        _, err = log.communicate(timeout=60)
        said = re.search(r"(\d+) of (\d+) rows published", err.decode())
        return written(), queued, int(said.group(1)), int(said.group(2)), time.monotonic() - back
    finally:
        broker.close()
        simulator.close()
        folder.cleanup()


def main():
    programs = [("this acq", ACQ)]
    if ARGS.before:
        programs.append(("before", os.path.abspath(ARGS.before)))
    broker = Broker()
    try:
        results, sent, tie_ms = measure_benches(broker, programs)
    finally:
        broker.close()
    on_disk, queued, delivered, rows, _ = measure_outage()

    print("A real bench (acq log 0 --interval 0.1 --publish on the simulator paced at %s baud) alone for %.0f s, then "
          "beside 30 benches at 10 rows/s each at its own moment for %.0f s, through a loopback mosquitto:" %
          (READING_BAUD, ALONE_S, MEASURE_S))
    for label, got, (cpu, wakes, polls), gap in results:
        print("- the dashboard of %s (its page asks %s):" % (label, "again at once" if gap == 0 else
                                                           "again %.0f ms after each reply" % (gap * 1000)))
        print("  real bench, from the end of the row's reading to the dashboard's client: %4d rows, "
              "median %6.1f ms, p99 %6.1f ms (target p99 <= %.0f ms)" %
              (len(got["from_end"]), percentile(got["from_end"], 50), percentile(got["from_end"], 99), MOST_P99_MS))
        print("  real bench, from the row's time stamp (the start of its reading):           "
              "median %6.1f ms, p99 %6.1f ms" % (percentile(got["from_start"], 50), percentile(got["from_start"], 99)))
        print("  of which the end of the reading to a plain MQTT subscriber (acq's hand-over and the broker): "
              "median %5.1f ms, p99 %5.1f ms" %
              (percentile(got["end_to_subscriber"], 50), percentile(got["end_to_subscriber"], 99)))
        print("  real bench alone on the broker, from the end of its reading:               %4d rows, "
              "median %6.1f ms, p99 %6.1f ms" % (len(got["alone"]), percentile(got["alone"], 50),
                                                 percentile(got["alone"], 99)))
        print("  30 benches, from a row's hand-over to its MQTT client to the dashboard's client: %6d rows of %d, "
              "median %6.1f ms, p99 %6.1f ms" % (len(got["simulated"]), sent, percentile(got["simulated"], 50),
                                                 percentile(got["simulated"], 99)))
        print("  CPU %.2f %% of a CPU (target <= %.0f %%), %.0f wake-ups/s, %.1f polls/s" %
              (cpu, MOST_CPU_PERCENT, wakes, polls))
    print("(the simulator's clock tied to ours within %.2f ms)" % tie_ms)
    print("10 s broker outage: %d rows on disk of %d taken (%d lost), %d queued while away, %d of %d delivered after" %
          (on_disk, rows, rows - on_disk, queued, delivered, rows))
    _, got, (cpu, _, _), _ = results[0]
    missed = []
    if not percentile(got["from_end"], 99) <= MOST_P99_MS:
        missed.append("real bench p99 from the end of its reading")
    if not percentile(got["simulated"], 99) <= MOST_P99_MS:
        missed.append("30 benches p99")
    if len(got["simulated"]) != sent:
        missed.append("rows of the 30 benches missing on the dashboard")
    if not cpu <= MOST_CPU_PERCENT:
        missed.append("CPU")
    if on_disk != rows or delivered != rows:
        missed.append("outage rows")
    print("targets: " + ("all met" if not missed else "missed: " + ", ".join(missed)))
    return 1 if ARGS.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
