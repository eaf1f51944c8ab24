"""The time from a row's hand-over to the live view to its arrival in a
browser's stream: acq_live_bench feeds the view from its fake device on the
log's fastest grid (a row every 0.1 s), and Debian's headless Chromium,
on the view's own page, listens to /api/stream with an EventSource and
notes the wall clock of each row's event. Both clocks are this machine's.

    /usr/bin/python3 bench/live_browser_latency.py out/build/bench/acq_live_bench [ROWS]
"""
import os
import shutil
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

# Target: p99 at most this, on loopback.
MOST_P99_MS = 50.0


def main():
    bench = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    feeder = subprocess.Popen([bench, "--feed-for-browser", str(rows)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    url = feeder.stdout.readline().strip()
    profile = tempfile.mkdtemp(prefix="acq-live-bench-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-sync",
                     "--disable-background-networking", "--disable-component-update", "--no-proxy-server",
                     "--user-data-dir=" + profile]:
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        driver.execute_script(
            "window.arrivals = [];"
            "const s = new EventSource('/api/stream?from=0');"
            "s.addEventListener('row', e => window.arrivals.push([Number(e.lastEventId), performance.timeOrigin + performance.now()]));"
            "window.opened = new Promise(r => s.addEventListener('state', r));")
        driver.set_script_timeout(10)
        driver.execute_async_script("window.opened.then(arguments[0])")
        feeder.stdin.write("go\n")
        feeder.stdin.flush()
        handed = {}
        for line in feeder.stdout:
            i, ms = line.split()
            handed[int(i)] = float(ms)
        feeder.wait(timeout=30)
        arrivals = driver.execute_script("return window.arrivals")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    latencies = sorted(at - handed[i] for i, at in arrivals if i in handed)
    if len(latencies) != rows:
        print("the browser had %d of %d rows" % (len(latencies), rows))
        return 1
    median = latencies[len(latencies) // 2]
    p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]
    print("browser stream latency, hand-over to Chromium's EventSource, %d rows at 10 rows/s: "
          "median %.2f ms, p99 %.2f ms, max %.2f ms (target p99 <= %.0f ms)" % (rows, median, p99, latencies[-1], MOST_P99_MS))
    return 0 if p99 <= MOST_P99_MS else 1


if __name__ == "__main__":
    sys.exit(main())
