"""The live view's page in a real browser: Debian's headless Chromium driven
through chromedriver (python3-selenium), against the built acq logging from
the simulator, everything on 127.0.0.1. The plot grows as rows come, shows
what the CSV holds, follows the device when it goes silent and comes back,
speaks French to a French browser, fits a phone, and its controls do nothing
without the token."""
import csv
import math
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_support import ServedLog, Simulator, wait_for  # noqa: E402

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # pragma: no cover
    webdriver = None

CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")
MOVING = ["--signal", "0=sine:128:100:3", "--signal", "4=ramp:0:255:4", "--bit", "2=1"]
NAMES = ["Voie 0 (V)", "Voie 4 (V)", "Entrée binaire 2"]
DECIMALS = [4, 6, 0]
# How long the page may take to show what the server has, on a loaded machine.
PAGE_PATIENCE_S = 20.0


def browser(language, width=1200, height=900):
    """A headless Chromium that asks for LANGUAGE and talks to nothing but loopback."""
    if webdriver is None or not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        raise unittest.SkipTest("needs chromium, chromium-driver and python3-selenium (scripts/deps.sh installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="acq-live-chromium-")
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-sync",
                     "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
                     "--disable-extensions", "--no-proxy-server", "--user-data-dir=" + profile,
                     "--lang=" + language, "--window-size=%d,%d" % (width, height)]:
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_script_timeout(10)
    return driver, profile


class PageCase(unittest.TestCase):
    LANGUAGE = "en-GB,en"

    @classmethod
    def setUpClass(cls):
        cls.driver, cls.profile = browser(cls.LANGUAGE)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.simulator = Simulator(*MOVING)
        self.addCleanup(self.simulator.close)

    def serve(self, *args, fragment=""):
        log = ServedLog(self.simulator.path, *args)
        self.addCleanup(log.close)
        self.driver.get(log.url + fragment)
        return log

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def page_state(self):
        return self.js("return document.getElementById('state').dataset.state")

    def wait_state(self, state):
        self.assertTrue(wait_for(lambda: self.page_state() == state, PAGE_PATIENCE_S),
                        "the page shows %r, not %r" % (self.page_state(), state))

    def plotted_rows(self):
        """Rows in the chart itself, per graph."""
        return self.js("return (window.acqLive.graphs || []).map(g => g.graph.numRows())")


class TestPageInEnglish(PageCase):
    def test_the_plot_grows_and_shows_what_the_csv_holds(self):
        log = self.serve("0", "4", "b2", "--interval", "0.05", "--count", "24")
        self.assertTrue(wait_for(lambda: min(self.plotted_rows() or [0]) >= 3, PAGE_PATIENCE_S))
        first = min(self.plotted_rows())
        self.assertTrue(wait_for(lambda: min(self.plotted_rows()) >= first + 3, PAGE_PATIENCE_S), "the plot did not grow")
        self.assertEqual(len(self.plotted_rows()), 3, "stacked: one graph per channel")

        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)
        self.wait_state("done")
        with open(log.csv_path, encoding="utf-8") as f:
            table = list(csv.DictReader(f))
        self.assertEqual(len(table), 24)
        self.assertTrue(wait_for(lambda: self.plotted_rows() == [24, 24, 24], PAGE_PATIENCE_S), self.plotted_rows())

        # each graph's own points, as the chart library holds them, are the CSV's values
        plotted = self.js("return window.acqLive.graphs.map(g => "
                          "Array.from({length: g.graph.numRows()}, (_, r) => g.graph.getValue(r, 1)))")
        for column, name in enumerate(NAMES):
            self.assertEqual(plotted[column], [float(row[name]) for row in table], name)
        self.assertEqual(self.js("return window.acqLive.graphs.map(g => g.graph.getOption('stepPlot', g.graph.getLabels()[1]))"),
                         [False, False, True], "binary inputs drawn as steps")
        self.assertEqual(self.js("return window.acqLive.graphs.map(g => g.graph.getOption('valueRange'))")[1][1] < 0.2, True,
                         "input 4 on its own 0.1 V range")

        # the large values are the last row's, with each input's decimals
        shown = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#values .tile .number")]
        self.assertEqual(shown, ["%.*f" % (d, float(table[-1][n])) for n, d in zip(NAMES, DECIMALS)])
        self.assertEqual([e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#values .tile .name")], NAMES)
        self.assertEqual(self.driver.find_element(By.ID, "rows").text, "24")
        self.assertEqual(self.driver.find_element(By.ID, "missing").text, "0")
        self.assertEqual(self.driver.find_element(By.ID, "state").text, "done")

        # on one axis: one graph with every channel, the same points
        self.driver.find_element(By.CSS_SELECTOR, 'input[value="one"]').click()
        one = self.js("const g = window.acqLive.graphs; return [g.length, g[0].graph.getLabels().slice(1), "
                      "Array.from({length: g[0].graph.numRows()}, (_, r) => g[0].graph.getValue(r, 3))]")
        self.assertEqual(one[0], 1)
        self.assertEqual(one[1], NAMES)
        self.assertEqual(one[2], [float(row[NAMES[2]]) for row in table])

    def test_the_state_follows_a_device_that_goes_silent_and_comes_back(self):
        log = self.serve("0", "--interval", "0.1", "--wait-device")  # the run waits for the device rather than end
        self.wait_state("running")
        self.assertTrue(wait_for(lambda: min(self.plotted_rows() or [0]) >= 2, PAGE_PATIENCE_S))
        os.kill(self.simulator.process.pid, signal.SIGSTOP)
        try:
            self.wait_state("not answering")
            self.assertEqual(self.driver.find_element(By.ID, "state").text, "device not answering")
            self.assertRegex(self.driver.find_element(By.ID, "why").text, r"^no reply since ")
        finally:
            os.kill(self.simulator.process.pid, signal.SIGCONT)
        self.wait_state("running")
        self.assertNotEqual(self.driver.find_element(By.ID, "missing").text, "0")
        # a gap in the line where the readings failed, not a made-up value
        values = self.js("return window.acqLive.data.map(r => r[1])")
        self.assertIn(None, values)
        self.assertIsNotNone(values[-1])
        log.post("/api/stop", b"", log.token)

    def test_controls_without_the_token_change_nothing(self):
        log = self.serve("0", "--interval", "0.1", "--count", "100")
        self.wait_state("running")
        self.assertFalse(self.driver.find_element(By.ID, "controls").is_displayed(), "no token: no controls")
        # a script on the page that tries anyway
        status = self.driver.execute_async_script(
            "const done = arguments[0];"
            "fetch('/api/stop', {method: 'POST', body: ''}).then(r => done(r.status), e => done(String(e)));")
        self.assertEqual(status, 401)

        # a wrong token in the address: the controls show, and are refused
        self.driver.get(log.url + "#token=" + "0" * 32)
        self.wait_state("running")
        self.driver.find_element(By.ID, "note").send_keys("essai")
        self.driver.find_element(By.CSS_SELECTOR, "#noteForm button").click()
        self.driver.execute_script("window.confirm = () => true")
        self.driver.find_element(By.ID, "stop").click()
        self.assertTrue(wait_for(lambda: "token" in self.driver.find_element(By.ID, "controlAnswer").text, PAGE_PATIENCE_S))
        rows = log.json("/api/run")["rows"]
        time.sleep(0.5)
        run = log.json("/api/run")
        self.assertEqual((run["state"], run["notes"]), ("running", []))
        self.assertGreater(run["rows"], rows)
        self.assertIsNone(log.process.poll(), "acq still runs")

        # the printed address, token and all: a note shows on every page, the stop ends the run
        self.driver.get(log.url + "#token=" + log.token)
        self.wait_state("running")
        self.driver.find_element(By.ID, "note").send_keys("pH 7,01 ajouté")
        self.driver.find_element(By.CSS_SELECTOR, "#noteForm button").click()
        self.assertTrue(wait_for(lambda: "pH 7,01 ajouté" in self.driver.find_element(By.ID, "notes").text, PAGE_PATIENCE_S))
        self.driver.execute_script("window.confirm = () => true")
        self.driver.find_element(By.ID, "stop").click()
        self.wait_state("stopped")
        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)
        self.assertIn("log: stopped on request", stderr)


class TestPageInFrench(PageCase):
    LANGUAGE = "fr-FR,fr"

    def test_a_french_browser_gets_french_texts_and_decimal_commas(self):
        # a run that lasts until the test stops it: a short one can end before a loaded machine shows the page
        log = self.serve("4", "b2", "--interval", "0.05")
        self.wait_state("running")
        self.assertEqual(self.js("return document.documentElement.lang"), "fr")
        self.assertEqual(self.driver.find_element(By.ID, "state").text, "en cours")
        facts = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#facts dt")]
        self.assertEqual(facts, ["Début", "Intervalle", "Lignes", "Lectures manquantes"])
        self.assertEqual([e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#values .tile .name")],
                         ["Voie 4 (V)", "Entrée binaire 2"])
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, 'a[href="/run.csv"]').text, "CSV de la mesure")
        log.post("/api/stop", b"", log.token)
        code, stderr = log.wait()
        self.assertEqual(code, 0, stderr)
        self.wait_state("stopped")
        self.assertEqual(self.driver.find_element(By.ID, "state").text, "arrêtée")
        with open(log.csv_path, encoding="utf-8") as f:
            last = list(csv.DictReader(f))[-1]
        shown = self.driver.find_element(By.CSS_SELECTOR, "#values .tile .number").text
        self.assertEqual(shown, ("%.6f" % float(last["Voie 4 (V)"])).replace(".", ","))


class TestPageOnAPhone(PageCase):
    def setUp(self):
        super().setUp()
        self.driver.set_window_size(390, 844)

    def test_a_phone_screen_holds_the_page_without_sideways_scrolling(self):
        self.serve("0", "1", "2", "3", "b0", "b1", "--interval", "0.05", "--count", "8")
        self.assertTrue(wait_for(lambda: min(self.plotted_rows() or [0]) >= 2, PAGE_PATIENCE_S))
        width = self.js("return window.innerWidth")
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), width)
        for tile in self.driver.find_elements(By.CSS_SELECTOR, "#values .tile"):
            self.assertLessEqual(tile.rect["x"] + tile.rect["width"], width + 0.5)
        size = self.js("return parseFloat(getComputedStyle(document.querySelector('.tile .value')).fontSize)")
        self.assertGreaterEqual(size, 28, "a value is read from a distance")
        for graph in self.driver.find_elements(By.CSS_SELECTOR, "#plot .graph"):
            self.assertLessEqual(graph.rect["width"], width)
            self.assertGreater(graph.rect["height"], 80)


if __name__ == "__main__":
    unittest.main()
