"""The README as a newcomer follows it, so that it cannot drift from the
programs: a copy of the checkout without any build, the README's first
command (bash scripts/demo.sh) run there, the PATH line the demo prints, then
the README's example session typed line by line into an interactive bash on
a terminal. Each command must succeed and show the lines the README shows
(numbers, addresses and the checkout's path may differ); the README's Python
block runs against the session's simulator before the session stops it.

Environment (set by CTest): SOURCE_DIR; CMAKE_BUILD_PARALLEL_LEVEL is 4 unless set."""
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import fcntl

SOURCE_DIR = os.environ["SOURCE_DIR"]
README = os.path.join(SOURCE_DIR, "README.md")
# The path the README shows for the checkout.
README_CHECKOUT = "/home/me/acqdrv"
PROMPT = "<<readme rc=%d>>"
PROMPT_PATTERN = re.compile(r"<<readme rc=(\d+)>>")
# Longest time one command of the session may take (the compile of the example is the slowest).
COMMAND_TIMEOUT = 120.0
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def fenced_block(text, heading, language):
    """The first ```language block after the line `heading`."""
    start = text.index("\n" + heading + "\n")
    match = re.compile(r"^```%s\n(.*?)^```" % language, re.M | re.S).search(text, start)
    if not match:
        raise AssertionError("no ```%s block after %r in the README" % (language, heading))
    return match.group(1)


def session_steps(block):
    """[(command, [expected output lines])] from a console block."""
    steps = []
    for line in block.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    return steps


def normalise(line, checkout):
    line = line.replace(checkout, README_CHECKOUT)
    line = re.sub(r"0x[0-9a-f]+", "0x#", line)
    line = re.sub(r"\d+(\.\d+)?", "#", line)
    return " ".join(line.split())


def screen_lines(text):
    """What a terminal shows: escapes dropped, a carriage return rewrites its line."""
    lines = []
    for line in ANSI.sub("", text).split("\n"):
        lines.append(line.rstrip("\r").split("\r")[-1])
    return lines


def missing_lines(expected, actual, checkout):
    """The README lines (other than "...") not found, in order, in the output."""
    shown = [normalise(line, checkout) for line in actual]
    k = 0
    for wanted in expected:
        if wanted.strip() == "...":
            continue
        target = normalise(wanted, checkout)
        while k < len(shown) and shown[k] != target:
            k += 1
        if k == len(shown):
            return wanted
        k += 1
    return None


class Terminal:
    """An interactive bash on a pseudo-terminal, typed at line by line."""

    def __init__(self, cwd, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        self.pending = ""
        self.type("stty -echo; PS1='%s\\n'" % (PROMPT.replace("%d", "$?")))
        self.until_prompt(drop=True)

    def type(self, line):
        os.write(self.fd, (line + "\n").encode())

    def read_some(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.fd], [], [], left)[0]:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            return False
        self.pending += chunk.decode("utf-8", "replace")
        return True

    def until_prompt(self, drop=False, expected=(), checkout=""):
        """(exit status, output lines) of the command typed last: read up to
        its prompt, and on while lines that the README shows have yet to come
        (a background job may write after the prompt)."""
        deadline = time.monotonic() + COMMAND_TIMEOUT
        status, output = None, ""
        while True:
            match = PROMPT_PATTERN.search(self.pending)
            if match and status is None:
                status = int(match.group(1))
                output += self.pending[:match.start()]
                self.pending = self.pending[match.end():]
            if status is not None:
                if drop or missing_lines(expected, screen_lines(output + self.pending), checkout) is None:
                    output += self.pending
                    self.pending = ""
                    return status, screen_lines(output)
            if not self.read_some(deadline):
                return status, screen_lines(output + self.pending)

    def close(self):
        try:
            self.type("exit")
            deadline = time.monotonic() + 5
            while self.read_some(deadline):
                pass
        finally:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            os.close(self.fd)


class TestReadme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(README, encoding="utf-8") as f:
            cls.readme = f.read()
        cls.tmp = tempfile.mkdtemp(prefix="acqdrv-readme-")
        # the checkout as a newcomer gets it: the sources, no build
        cls.checkout = os.path.join(cls.tmp, "acqdrv")
        shutil.copytree(SOURCE_DIR, cls.checkout, symlinks=True,
                        ignore=shutil.ignore_patterns("out", ".git", "__pycache__"))
        cls.env = dict(os.environ)
        cls.env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        for name in ("ACQDRV_COM1", "ACQDRV_COM2", "ACQDRV_LIBRARY_PATH", "PKG_CONFIG_PATH", "PYTHONPATH",
                     "LD_LIBRARY_PATH"):
            cls.env.pop(name, None)

        setup = fenced_block(cls.readme, "## Set-up: two commands", "sh")
        demo = [line.split("#")[0].strip() for line in setup.splitlines() if line.startswith("bash scripts/demo.sh")]
        assert len(demo) == 1, setup
        cls.demo_command = demo[0]
        cls.demo = subprocess.run(["bash", "-c", cls.demo_command], cwd=cls.checkout, env=cls.env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_1_the_demo_builds_runs_and_says_how_to_reach_acq(self):
        self.assertEqual(self.demo.returncode, 0, self.demo.stdout[-3000:] + self.demo.stderr[-3000:])
        self.assertIn("Tour done", self.demo.stdout)
        bin_dir = os.path.join(self.checkout, "out", "install", "bin")
        line = 'export PATH="%s:$PATH"' % bin_dir
        self.assertEqual(self.demo.stdout.rstrip("\n").splitlines()[-1].strip(), line,
                         "the demo ends with the PATH line")
        # the printed line, run in a new shell, is all a newcomer needs
        found = subprocess.run(["bash", "-c", line + "; command -v acq orphysim"], env=dict(self.env, PATH="/usr/bin:/bin"),
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(found.stdout.split(), [os.path.join(bin_dir, "acq"), os.path.join(bin_dir, "orphysim")])
        # and the README gives the same line for the checkout
        start = self.readme.index("## Set-up: two commands")
        setup = self.readme[start:self.readme.index("\n## ", start)]
        self.assertIn('export PATH="$PWD/out/install/bin:$PATH"', setup)

    def test_2_the_example_session_as_typed(self):
        if self.demo.returncode != 0:
            self.skipTest("the demo did not build")
        steps = session_steps(fenced_block(self.readme, "## Example session", "console"))
        self.assertTrue(steps and "orphysim" in steps[1][0] and steps[1][0].endswith("&"), steps[:2])
        python_block = fenced_block(self.readme, "## Python", "python")
        env = dict(self.env, TERM="dumb", HISTFILE="/dev/null", HOME=self.tmp)
        terminal = Terminal(self.checkout, env)
        try:
            for command, expected in steps:
                if re.match(r"kill %\d", command):
                    # the README's Python block, against the simulator still running
                    snippet = subprocess.run([sys.executable, "-c", python_block], cwd=self.checkout, env=self.env,
                                             capture_output=True, text=True, timeout=60)
                    self.assertEqual(snippet.returncode, 0, snippet.stderr)
                    self.assertIn("Orphy GTS, Com1: Voie 0 (V)", snippet.stdout)
                    self.assertIn("the build out/build", snippet.stdout)
                with self.subTest(command=command):
                    terminal.type(command)
                    status, lines = terminal.until_prompt(expected=expected, checkout=self.checkout)
                    shown = "\n".join(lines)
                    self.assertEqual(status, 0, "%s\n%s" % (command, shown))
                    missing = missing_lines(expected, lines, self.checkout)
                    self.assertIsNone(missing, "README line %r not in the output of %r:\n%s" % (missing, command, shown))
        finally:
            terminal.close()
        self.assertFalse(os.path.lexists(os.path.join(self.checkout, "out", "orphy")),
                         "the simulator has stopped and removed its link")


if __name__ == "__main__":
    unittest.main(verbosity=2)
