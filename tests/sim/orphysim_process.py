"""orphysim as a child process serving on a free loopback TCP port, steered
through its control lines on stdin: the one helper of every Python test that
starts it (the native simulator, or orphysim.exe under Wine).

    with ListeningSimulator([ORPHYSIM], "rfc2217://127.0.0.1:0", ["--value", "6=128"]) as sim:
        sim.url, sim.port, sim.command("outputs")

Every wait is bounded: a simulator that does not answer raises NoAnswer with
what it printed so far, and close() ends it for good."""
import os
import select
import subprocess
import time


class NoAnswer(AssertionError):
    """The simulator printed no whole line in time."""


class ListeningSimulator:
    """orphysim --exit-on-eof --listen LISTEN OPTIONS..., started by command
    (["path/orphysim"], or ["wine", "orphysim.exe"]). Closing its input ends it."""

    def __init__(self, command, listen="socket://127.0.0.1:0", options=(), env=None, stderr=subprocess.DEVNULL,
                 start_timeout=30.0, answer_timeout=10.0):
        self.answer_timeout = answer_timeout
        self._pending = b""
        self.process = subprocess.Popen(list(command) + ["--exit-on-eof", "--listen", listen] + list(options),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)
        try:
            first = self.read_line(start_timeout)
        except NoAnswer:
            self.close()
            raise
        if not first.startswith("LISTEN "):
            self.close()
            raise AssertionError("no LISTEN line but %r" % first)
        self.url = first.split(" ", 1)[1]
        self.port = int(self.url.rsplit(":", 1)[1])

    def read_line(self, timeout=None):
        """The next line the simulator prints, without its line end."""
        wait = self.answer_timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        fd = self.process.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise NoAnswer("no line within %.0f s; it printed %r" % (wait, self._pending))
            chunk = os.read(fd, 4096)
            if not chunk:
                raise NoAnswer("it ended (status %r) after printing %r" % (self.process.poll(), self._pending))
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode("utf-8", "replace").rstrip("\r")

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def command(self, line):
        """Sends one control line and returns its answer line."""
        self.send(line)
        return self.read_line()

    def close(self, timeout=10.0):
        """Ends its input (it exits, with --exit-on-eof), or kills it after timeout; returns its status."""
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
