"""acq dashboard from the built acq against a real mosquitto of the test's
own on 127.0.0.1: 30 simulated benches at 10 rows a second (mosquitto_pub),
a real bench (acq log --publish on the simulator) joining and killed, the
broker killed and restarted, malformed messages; and the page in headless
Chromium, in English and in French."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_support import ACQ, MOSQUITTO_PUB, Broker, BrokerCase, Simulator, make_certificates, wait_for  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "live"))
try:
    from test_live_page import browser  # noqa: E402
except ImportError:  # pragma: no cover
    browser = None

BENCHES = 30
ROWS_PER_S = 10
CHANNELS = [{"id": "a0", "name": "Voie 0 (V)", "unit": "V", "low": 0, "high": 5, "binary": False, "decimals": 4},
            {"id": "b2", "name": "Entr\u00e9e binaire 2", "unit": "", "low": 0, "high": 1, "binary": True, "decimals": 0}]


def value_of(bench, i):
    return round((bench * 0.1 + i * 0.01) % 5, 4)


class Dashboard:
    """acq dashboard URL --serve 127.0.0.1:0, with the address it printed;
    PROGRAM is acq's path, or the command that runs it (["wine", "acq.exe"]),
    in BASE_ENV (this one's by default) with ENV added."""

    def __init__(self, url, *args, env=None, program=ACQ, base_env=None, patience=10):
        environment = dict(os.environ if base_env is None else base_env)
        environment.pop("ACQ_MQTT_PASSWORD", None)
        environment.update(env or {})
        command = [program] if isinstance(program, str) else list(program)
        self.process = subprocess.Popen(command + ["dashboard", url, "--serve", "127.0.0.1:0", *args],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment)
        self.stderr = b""
        self.url = None
        deadline = time.monotonic() + patience
        while self.url is None and time.monotonic() < deadline and self.process.poll() is None:
            if select.select([self.process.stderr], [], [], 0.1)[0]:
                chunk = os.read(self.process.stderr.fileno(), 4096)
                if not chunk:
                    break
                self.stderr += chunk
                found = re.search(rb" at (http://\S+/)", self.stderr)
                if found:
                    self.url = found.group(1).decode()
        if self.url is None:
            self.close()
            raise RuntimeError("the dashboard printed no address: %r" % self.stderr)

    def benches(self, start=0):
        with urllib.request.urlopen(self.url + "api/benches?from=%d" % start, timeout=10) as reply:
            self.assertable = reply.headers["Content-Type"]
            return json.loads(reply.read())

    def by_name(self):
        return {b["name"]: b for b in self.benches()["benches"]}

    def close(self):
        if self.process.stderr.closed:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr += self.process.stderr.read()
        self.process.stderr.close()


class SimulatedBenches:
    """BENCHES benches publishing as acq does: a retained run and state each,
    and ROWS_PER_S rows a second through one mosquitto_pub -l per bench."""

    def __init__(self, broker, count=BENCHES, prefix="lab"):
        self.broker, self.count, self.prefix = broker, count, prefix
        self.sent = [0] * count
        for b in range(count):
            run = {"module": "ACQDRV1", "port": "COM1", "start": "2026-12-26T10:00:00.000+01:00", "start_unix": 0,
                   "interval": 1 / ROWS_PER_S, "state": "running", "why": "", "channels": CHANNELS, "rows": 0}
            self.pub("%s/p%02d/run" % (prefix, b), json.dumps(run), retain=True)
            self.pub("%s/p%02d/state" % (prefix, b), json.dumps({"state": "running", "why": ""}), retain=True)
        self.feeds = [subprocess.Popen([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                                        "-t", "%s/p%02d/rows" % (prefix, b), "-l", *self.tls()], stdin=subprocess.PIPE)
                      for b in range(count)]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def tls(self):
        return ["--cafile", self.broker.ca] if getattr(self.broker, "ca", None) else []

    def pub(self, topic, payload, retain=False):
        command = [MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(self.broker.port), "-q", "1", "-t", topic, "-m", payload,
                   *self.tls()]
        subprocess.run(command + (["-r"] if retain else []), check=True, timeout=10)

    def run(self):
        start = time.monotonic()
        tick = 0
        while not self.stop.is_set():
            for b, feed in enumerate(self.feeds):
                i = self.sent[b]
                row = {"i": i, "time": "t", "elapsed": round(i / ROWS_PER_S, 3), "values": [value_of(b, i), i % 2]}
                feed.stdin.write((json.dumps(row, separators=(",", ":")) + "\n").encode())
                feed.stdin.flush()
                self.sent[b] += 1
            tick += 1
            delay = start + tick / ROWS_PER_S - time.monotonic()
            if delay > 0:
                self.stop.wait(delay)

    def close(self):
        self.stop.set()
        self.thread.join()
        for feed in self.feeds:
            feed.stdin.close()
            feed.wait(timeout=10)


class TestDashboard(BrokerCase, unittest.TestCase):
    def dashboard(self, broker, *args):
        dashboard = Dashboard(broker.url(), *args)
        self.addCleanup(dashboard.close)
        return dashboard

    def test_thirty_benches_at_ten_rows_a_second_every_row_shown(self):
        broker = self.broker()
        dashboard = self.dashboard(broker)
        benches = SimulatedBenches(broker)
        self.addCleanup(benches.close)
        got = {}
        start = 0
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            reply = dashboard.benches(start)
            for item in reply["rows"]:
                got.setdefault(item["bench"], []).append(item["row"]["i"])
            start = reply["next"]
            time.sleep(0.3)
        benches.close()
        time.sleep(1)
        reply = dashboard.benches(start)
        for item in reply["rows"]:
            got.setdefault(item["bench"], []).append(item["row"]["i"])
        self.assertEqual(reply["malformed"], 0)
        shown = {b["name"]: b for b in reply["benches"]}
        self.assertEqual(sorted(shown), ["p%02d" % b for b in range(BENCHES)])
        for b in range(BENCHES):
            name = "p%02d" % b
            # each row once, in order, none missing
            self.assertEqual(got[name], list(range(benches.sent[b])), name)
            self.assertEqual(shown[name]["rows"], benches.sent[b])
            self.assertEqual(shown[name]["last"]["values"], [value_of(b, benches.sent[b] - 1), (benches.sent[b] - 1) % 2])
            self.assertEqual(shown[name]["run"]["channels"][1]["name"], "Entr\u00e9e binaire 2")
            self.assertEqual(shown[name]["state"], "running")
        self.assertGreater(min(benches.sent), 3 * ROWS_PER_S)
        # the benches fall silent: after 5 s each shows as not answering
        self.assertTrue(wait_for(lambda: all(b["state"] == "not answering" for b in dashboard.benches()["benches"]),
                                 timeout=10))

    def test_malformed_messages_are_counted_and_nothing_else_changes(self):
        broker = self.broker()
        dashboard = self.dashboard(broker)
        benches = SimulatedBenches(broker, count=1)
        self.addCleanup(benches.close)
        self.assertTrue(wait_for(lambda: dashboard.by_name().get("p00", {}).get("rows", 0) > 0))
        bad = [
            ("lab/p00/rows", '{"i":0,"values":[1.5'),
            ("lab/p00/rows", "\xff\xfe not even text"),
            ("lab/p00/rows", '{"i":"zero","values":[1]}'),
            ("lab/p00/state", '{"state":"on fire"}'),
            ("lab/p00/run", '{"channels":"none"}'),
            ("lab/evil/rows", "[" * 5000 + "]" * 5000),
            ("lab/evil/rows", '{"i":1,"values":[' + "1," * 40000 + "1]}"),
            ("lab/evil/state", "null"),
        ]
        for topic, payload in bad:
            benches.pub(topic, payload)
        self.assertTrue(wait_for(lambda: dashboard.benches()["malformed"] == len(bad), timeout=10),
                        dashboard.benches()["malformed"])
        benches.close()
        shown = dashboard.by_name()
        self.assertEqual(sorted(shown), ["p00"])
        self.assertEqual(shown["p00"]["state"], "running")
        self.assertIsNone(dashboard.process.poll())

    def test_a_real_bench_joins_is_killed_and_shows_as_gone(self):
        broker = self.broker()
        dashboard = self.dashboard(broker)
        simulator = Simulator("--signal", "0=sine:128:100:3")
        self.addCleanup(simulator.close)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        log = subprocess.Popen([ACQ, "--port", simulator.path, "log", "0", "--interval", "0.1", "--csv",
                                os.path.join(folder.name, "run.csv"), "--publish", broker.url(), "--bench", "real"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: log.poll() is None and (log.kill(), log.wait()))
        self.assertTrue(wait_for(lambda: dashboard.by_name().get("real", {}).get("rows", 0) >= 3, timeout=20))
        bench = dashboard.by_name()["real"]
        self.assertEqual((bench["state"], bench["run"]["channels"][0]["id"]), ("running", "a0"))
        log.send_signal(signal.SIGKILL)
        log.wait()
        self.assertTrue(wait_for(lambda: dashboard.by_name()["real"]["state"] == "gone", timeout=15))
        with open(os.path.join(folder.name, "run.csv")) as f:
            written = f.read().splitlines()[1:]
        # the last row the dashboard shows is one the log wrote
        last = dashboard.by_name()["real"]["last"]
        self.assertIn(last["time"], [line.split(",")[0] for line in written])

    def test_the_broker_killed_and_restarted_the_benches_come_back(self):
        broker = self.broker()
        dashboard = self.dashboard(broker)
        benches = SimulatedBenches(broker, count=3)
        self.assertTrue(wait_for(lambda: len(dashboard.by_name()) == 3))
        self.assertTrue(dashboard.benches()["broker"])
        benches.close()
        broker.kill()
        # the page keeps what the broker last said, and says the broker is away
        self.assertTrue(wait_for(lambda: dashboard.benches()["broker"] is False, timeout=10))
        self.assertEqual(len(dashboard.by_name()), 3)
        broker.start()
        again = SimulatedBenches(broker, count=4, prefix="lab")
        self.addCleanup(again.close)
        self.assertTrue(wait_for(lambda: len(dashboard.by_name()) == 4 and
                                 dashboard.by_name()["p03"]["rows"] > 0, timeout=20))
        self.assertTrue(dashboard.benches()["broker"])
        self.assertEqual(dashboard.process.poll(), None)

    def test_a_broker_that_asks_for_a_password(self):
        broker = self.broker(users={"prof": "pr0f", "bench": "b3nch"})
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        secret = os.path.join(folder.name, "prof")
        with open(secret, "w") as f:
            f.write("pr0f\n")
        run = {"start": "s", "interval": 0.1, "channels": CHANNELS}
        login = ["-u", "bench", "-P", "b3nch"]
        for topic, payload in [("lab/p00/run", json.dumps(run)), ("lab/p00/state", '{"state":"running","why":""}')]:
            subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-r", "-t", topic,
                            "-m", payload, *login], check=True, timeout=10)
        cases = [
            # (URL's user, extra arguments, environment, whether the bench shows)
            ("prof", ["--password-file", secret], {}, True),
            ("prof", [], {"ACQ_MQTT_PASSWORD": "pr0f"}, True),
            ("prof", [], {"ACQ_MQTT_PASSWORD": "wrong"}, False),
            (None, [], {}, False),
        ]
        for user, extra, env, shows in cases:
            with self.subTest(user=user, extra=extra, env=env):
                dashboard = Dashboard(broker.url(user=user), *extra, env=env)
                try:
                    if shows:
                        self.assertTrue(wait_for(lambda: "p00" in dashboard.by_name(), timeout=10))
                        self.assertTrue(dashboard.benches()["broker"])
                    else:
                        time.sleep(3)
                        reply = dashboard.benches()
                        self.assertEqual((reply["broker"], reply["benches"]), (False, []))
                finally:
                    dashboard.close()
                # a refusal is said once, however often the dashboard tries again
                self.assertEqual(dashboard.stderr.count(b"the broker refused"), 0 if shows else 1, dashboard.stderr)

    def test_over_tls_with_a_ca_file(self):
        broker = self.broker(tls=True)
        benches = SimulatedBenches(broker, count=2)
        self.addCleanup(benches.close)
        stranger = tempfile.TemporaryDirectory()
        self.addCleanup(stranger.cleanup)
        # a CA of its own that signed nothing the broker shows
        other_ca = make_certificates(stranger.name)
        cases = [
            # (URL's scheme and host, extra arguments, whether the benches show)
            ("mqtts", "127.0.0.1", ["--ca-file", broker.ca], True),
            ("mqtts", "localhost", ["--ca-file", broker.ca], True),
            ("mqtts", "127.0.0.1", ["--ca-file", other_ca], False),
            # the system's store does not know the test's CA
            ("mqtts", "127.0.0.1", [], False),
            ("mqtt", "127.0.0.1", [], False),
        ]
        for scheme, host, extra, shows in cases:
            with self.subTest(scheme=scheme, host=host, extra=extra):
                dashboard = Dashboard(broker.url(scheme=scheme, host=host), *extra)
                try:
                    if shows:
                        # rows too, not only the retained messages of the connection's first moment
                        seen = lambda: dashboard.by_name()
                        self.assertTrue(wait_for(lambda: len(seen()) == 2 and
                                                 all(b["rows"] > 20 for b in seen().values()), timeout=15))
                        self.assertTrue(dashboard.benches()["broker"])
                    else:
                        time.sleep(3)
                        reply = dashboard.benches()
                        self.assertEqual((reply["broker"], reply["benches"], reply["rows"]), (False, [], []))
                    self.assertIsNone(dashboard.process.poll())
                finally:
                    dashboard.close()
        # a CA file for a broker without TLS is a mistake said before anything starts
        result = subprocess.run([ACQ, "dashboard", broker.url(), "--ca-file", broker.ca], capture_output=True,
                                text=True, timeout=20)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("--ca-file is for an mqtts:// broker", result.stderr)

    def test_only_its_own_files_under_a_loopback_name(self):
        broker = self.broker()
        dashboard = self.dashboard(broker)
        cases = [
            # (path, Host header, status)
            ("/", None, 200),
            ("/dashboard.js", None, 200),
            ("/dygraph.min.js", None, 200),
            ("/api/benches?from=x", None, 400),
            ("/api/benches?from=-1", None, 400),
            ("/../../etc/passwd", None, 404),
            ("/dashboard.js/", None, 404),
            ("/app.js", None, 404),
            ("/", "evil.example:80", 403),
            ("/api/benches", "evil.example", 403),
            ("/api/benches", "localhost:1", 200),
            ("/api/benches", "[::1]:1", 200),
        ]
        for path, host, status in cases:
            with self.subTest(path=path, host=host):
                headers = {"Host": host} if host else {}
                request = urllib.request.Request(dashboard.url.rstrip("/") + path, headers=headers)
                try:
                    with urllib.request.urlopen(request, timeout=10) as reply:
                        got = reply.status
                except urllib.error.HTTPError as error:
                    got = error.code
                self.assertEqual(got, status)

    def test_a_port_another_dashboard_serves_is_refused(self):
        """The port is the first dashboard's alone: a second one on it ends at once, exit code 1."""
        broker = self.broker()
        first = self.dashboard(broker)
        port = int(first.url.rsplit(":", 1)[1].rstrip("/"))
        result = subprocess.run([ACQ, "dashboard", broker.url(), "--serve", "127.0.0.1:%d" % port],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("--serve cannot listen on http://127.0.0.1:%d/" % port, result.stderr)
        self.assertIsNone(first.process.poll())

    def test_what_the_dashboard_is_not_given_it_refuses(self):
        cases = [
            (["dashboard", "http://127.0.0.1/lab"], "mqtt://"),
            (["dashboard", "mqtt://127.0.0.1/"], "no topic prefix"),
            (["dashboard", "mqtt://127.0.0.1/lab", "--serve", "localhost:"], "[HOST:]PORT"),
            (["dashboard"], "URL"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                result = subprocess.run([ACQ, *args], capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)


class TestDashboardPage(unittest.TestCase):
    def setUp(self):
        if browser is None:
            raise unittest.SkipTest("needs the live view's browser set-up")
        self.broker = Broker()
        self.addCleanup(self.broker.close)
        self.board = Dashboard(self.broker.url())
        self.addCleanup(self.board.close)

    def open(self, language):
        driver, profile = browser(language)
        self.addCleanup(lambda: (driver.quit(), shutil.rmtree(profile, ignore_errors=True)))
        driver.get(self.board.url)
        return driver

    def test_a_card_per_bench_with_its_values_and_state_and_one_opens_large(self):
        benches = SimulatedBenches(self.broker)
        self.addCleanup(benches.close)
        driver = self.open("en-GB,en")
        js = driver.execute_script
        self.assertTrue(wait_for(lambda: js("return document.querySelectorAll('.bench').length") == BENCHES, timeout=20))
        # every plot grows
        self.assertTrue(wait_for(lambda: js(
            "return [...window.acqDashboard.benches.values()].every(b => b.graph && b.graph.numRows() > 10)"), timeout=20))
        benches.close()
        time.sleep(1.5)
        shown = js("return [...document.querySelectorAll('.bench')].map(e => [e.dataset.bench, e.dataset.state, "
                   "[...e.querySelectorAll('.now b')].map(b => b.textContent)])")
        self.assertEqual([s[0] for s in shown], ["p%02d" % b for b in range(BENCHES)])
        for name, state, values in shown:
            b = int(name[1:])
            i = benches.sent[b] - 1
            self.assertEqual(values, ["%.4f" % value_of(b, i), str(i % 2)], name)
            self.assertEqual(state, "running")
        small = js("return document.querySelector('[data-bench=\"p07\"] .graph').offsetHeight")
        driver.find_element("css selector", '[data-bench="p07"]').click()
        self.assertTrue(wait_for(lambda: js("return document.querySelector('[data-bench=\"p07\"]').classList.contains('large')")))
        large = js("return document.querySelector('[data-bench=\"p07\"] .graph').offsetHeight")
        self.assertGreater(large, 2 * small)
        # silent benches turn to not answering on the page too
        self.assertTrue(wait_for(lambda: js("return [...document.querySelectorAll('.bench')]"
                                            ".every(e => e.dataset.state === 'not answering')"), timeout=15))

    def test_in_french_with_the_last_will(self):
        benches = SimulatedBenches(self.broker, count=1)
        self.addCleanup(benches.close)
        run = {"start": "2026-12-26T10:00:00.000+01:00", "interval": 0.1, "channels": CHANNELS}
        benches.pub("lab/z9/run", json.dumps(run), retain=True)
        benches.pub("lab/z9/state", json.dumps({"state": "gone", "why": "acq left"}), retain=True)
        driver = self.open("fr-FR,fr")
        js = driver.execute_script
        self.assertTrue(wait_for(lambda: js("return document.querySelectorAll('.bench').length") == 2, timeout=20))
        self.assertEqual(js("return document.documentElement.lang"), "fr")
        self.assertTrue(wait_for(lambda: js("return document.querySelector('[data-bench=\"p00\"] .now b').textContent"
                                            ".includes(',')"), timeout=10))
        self.assertEqual(js("return document.querySelector('h1').textContent"), "Postes")
        self.assertEqual(js("return [...document.querySelectorAll('[data-bench=\"p00\"] .now span')].map(s => s.textContent)"),
                         ["Voie 0 (V)", "Entr\u00e9e binaire 2"])
        badges = js("return [...document.querySelectorAll('.bench')].map(e => [e.dataset.state, "
                    "e.querySelector('.badge').textContent, e.querySelector('.why').textContent])")
        self.assertEqual(badges, [["running", "en cours", ""], ["gone", "disparu", "acq left"]])

if __name__ == "__main__":
    unittest.main()
