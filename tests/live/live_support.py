"""acq log --serve as a child process against the simulator, and what the
tests of its live view need to read it: the URL and token it prints, its
JSON, its stream of events and the CSV files.

Paths come from the environment that CTest sets (ACQ, ORPHYSIM)."""
import csv
import io
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from acq_support import ACQ, Simulator, free_port, wait_for  # noqa: E402,F401

# How long acq may take to print its address, on a loaded machine.
START_PATIENCE_S = 10.0
# Requests to the view never need longer than this on loopback.
REQUEST_TIMEOUT_S = 10.0


class ServedLog:
    """`acq --port PTY log ARGS... --serve 127.0.0.1:0` running, with the
    address and token it printed. The CSV goes to `csv_path`. COMMAND runs
    another acq (["wine", "acq.exe"]) in ENV; SUBCOMMAND and OUTPUT another
    served subcommand ("run", with "--output")."""

    def __init__(self, device, *args, serve="127.0.0.1:0", command=None, env=None, subcommand="log", output="--csv"):
        self.folder = tempfile.TemporaryDirectory(prefix="acq-live-")
        self.csv_path = os.path.join(self.folder.name, "run.csv")
        self.process = subprocess.Popen(
            (command or [ACQ]) + ["--port", device, subcommand, *args, output, self.csv_path, "--serve", serve],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.stderr = b""
        self.url = None
        self.token = None
        deadline = time.monotonic() + START_PATIENCE_S
        while self.token is None and time.monotonic() < deadline:
            if self.process.poll() is not None and not select.select([self.process.stderr], [], [], 0)[0]:
                break
            if select.select([self.process.stderr], [], [], 0.1)[0]:
                chunk = os.read(self.process.stderr.fileno(), 4096)
                if not chunk:
                    break
                self.stderr += chunk
                found = re.search(rb"(http://\S+/)#token=([0-9a-f]{32})", self.stderr)
                if found:
                    self.url, self.token = found.group(1).decode(), found.group(2).decode()
        if self.token is None:
            self.close()
            raise RuntimeError("acq printed no live view address: %r" % self.stderr)

    def wait(self, timeout=60):
        """Waits for acq's end; returns its exit code and all of its standard error."""
        _, rest = self.process.communicate(timeout=timeout)
        self.stderr += rest or b""
        return self.process.returncode, self.stderr.decode("utf-8")

    def get(self, path, headers=None):
        request = urllib.request.Request(self.url + path.lstrip("/"), headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=REQUEST_TIMEOUT_S) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def json(self, path):
        status, body = self.get(path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def post(self, path, body=b"", token=None):
        headers = {"Content-Type": "text/plain; charset=utf-8"}
        if token is not None:
            headers["X-Acq-Token"] = token
        request = urllib.request.Request(self.url + path.lstrip("/"), data=body, headers=headers, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=REQUEST_TIMEOUT_S) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def rows(self):
        """Every row the view holds, through as many pages as it takes."""
        rows, start = [], 0
        while True:
            reply = self.json("/api/rows?from=%d" % start)
            rows += reply["rows"]
            if not reply["rows"]:
                return rows
            start = reply["next"]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process.stderr:
            self.process.stderr.close()
        self.folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def csv_by_name(text):
    """A CSV text as {column name: [cells]}, for comparing the log's file with
    what the view gives whatever columns each has."""
    table = list(csv.reader(io.StringIO(text)))
    return {name: [row[i] for row in table[1:]] for i, name in enumerate(table[0])}


def read_events(url, count=None, headers=None, timeout=20.0, until=None):
    """The first COUNT events of the stream at URL (all, with None), as
    (event, id, data) tuples; with until, up to the first event it is true of."""
    request = urllib.request.Request(url, headers=headers or {})
    events, fields = [], {}
    deadline = time.monotonic() + timeout
    with urllib.request.urlopen(request, timeout=timeout) as stream:
        assert stream.headers["Content-Type"].startswith("text/event-stream"), stream.headers["Content-Type"]
        while (count is None or len(events) < count) and time.monotonic() < deadline:
            line = stream.readline().decode("utf-8")
            if line == "":
                break
            line = line.rstrip("\n")
            if line == "":
                if "data" in fields:
                    events.append((fields.get("event", "message"), fields.get("id"), json.loads(fields["data"])))
                    if until is not None and until(events[-1]):
                        break
                fields = {}
            elif not line.startswith(":") and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value[1:] if value.startswith(" ") else value
    return events
