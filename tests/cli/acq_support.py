"""The simulator and acq as child processes for the command-line tests.

Paths come from the environment that CTest sets: ACQ, ORPHYSIM, ACQDRV1,
ACQDRV2 (the built programs and libraries)."""
import os
import select
import subprocess
import tempfile
import time
import unittest

ACQ = os.environ.get("ACQ", "acq")
ORPHYSIM = os.environ.get("ORPHYSIM", "orphysim")
ACQDRV1 = os.environ.get("ACQDRV1", "")
ACQDRV2 = os.environ.get("ACQDRV2", "")

# Longest wait for one answer line of the simulator.
ANSWER_TIMEOUT_S = 5.0


def wait_for(condition, timeout=15.0, every=0.05):
    """CONDITION's first true value within TIMEOUT seconds, asked every EVERY
    seconds; else its value at the end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(every)
    return condition()


class Simulator:
    """orphysim on a pseudo-terminal, steered through its control lines."""

    def __init__(self, *options, program=ORPHYSIM):
        self.process = subprocess.Popen(
            [program, "--exit-on-eof", *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._pending = b""
        line = self._line()
        if not line.startswith("PTY "):
            self.close()
            raise RuntimeError("the simulator did not start: %r" % line)
        self.path = line[4:]
        if any(option == "--link" or option.startswith("--link=") for option in options):
            # the link's own line comes before any answer
            line = self._line()
            if not line.startswith("LINK "):
                self.close()
                raise RuntimeError("the simulator made no link: %r" % line)
            self.link = line[5:]

    def _line(self):
        deadline = time.monotonic() + ANSWER_TIMEOUT_S
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return ""
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return ""
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def command(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        return self._line()

    def received(self):
        """Every byte the device got since the last call."""
        got = b""
        # the control line may overtake the last bytes on the line: ask again
        # until an answer brings nothing new
        for round_ in range(50):
            if round_:
                time.sleep(0.02)
            answer = self.command("received")
            if not answer.startswith("RECEIVED"):
                raise RuntimeError("bad answer %r" % answer)
            chunk = bytes.fromhex(answer[len("RECEIVED"):].strip())
            if not chunk and round_:
                break
            got += chunk
        return got

    def outputs(self):
        """(analog raw value, bits '000100') as the device holds them."""
        answer = self.command("outputs").split()
        fields = dict(word.split("=", 1) for word in answer[1:])
        return int(fields["analog"]), fields["bits"]

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"quit\n")
                self.process.stdin.close()
                self.process.wait(timeout=3)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def acq(*args, timeout=60, env=None):
    """Runs acq to its end; stdout and stderr as text, strict UTF-8, line
    ends as written (a progress line keeps its carriage returns)."""
    result = subprocess.run([ACQ, *args], capture_output=True, timeout=timeout, env=env)
    result.stdout = result.stdout.decode("utf-8")
    result.stderr = result.stderr.decode("utf-8")
    return result


class SimulatorCase(unittest.TestCase):
    """A fresh simulator per test, started with OPTIONS, a folder of the
    test's own for files, and acq run against the simulator."""
    OPTIONS = ()

    def setUp(self):
        self.sim = Simulator(*self.OPTIONS)
        self.addCleanup(self.sim.close)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def run_acq(self, *args, code=0, timeout=60):
        result = acq("--port", self.sim.path, *args, timeout=timeout)
        self.assertEqual(result.returncode, code, "acq %s\nstdout:\n%s\nstderr:\n%s"
                         % (" ".join(args), result.stdout, result.stderr))
        return result

    def file(self, name):
        return os.path.join(self.tmp.name, name)


class ScriptedDevice:
    """A device of the test's own on a pseudo-terminal: each command line
    gets the reply that REPLIES gives for it (bytes, CR included or not),
    for the replies that the simulator cannot make."""

    def __init__(self, replies):
        import threading
        import tty
        self.replies = replies
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        line = b""
        while not self._stop:
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            for byte in chunk:
                if byte != 13:
                    line += bytes([byte])
                    continue
                reply = self.replies.get(line.decode("latin-1"), b"")
                line = b""
                if reply:
                    os.write(self.master, reply)

    def close(self):
        self._stop = True
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


SER2NET = "/usr/sbin/ser2net"
# How long a starting ser2net may take to listen, on a loaded machine.
SER2NET_PATIENCE_S = 5.0


def free_port():
    """A TCP port that nothing on 127.0.0.1 uses now."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port):
    """True when a socket listens on 127.0.0.1:port, from the kernel's table:
    asking by connecting would make ser2net open the device."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in table) if len(f) > 3)


class Ser2net:
    """A real ser2net on 127.0.0.1 on a free port (or on PORT, for a server
    started again where an earlier one was), bridging DEVICE (the simulator's
    pty) in telnet(rfc2217) or raw mode; `url` is its port name."""

    def __init__(self, device, rfc2217=True, kickolduser=False, port=None):
        import tempfile
        if not os.access(SER2NET, os.X_OK):
            import unittest
            raise unittest.SkipTest("ser2net is not installed (scripts/deps.sh installs it)")
        self.port = port or free_port()
        self.url = "%s://127.0.0.1:%d" % ("rfc2217" if rfc2217 else "socket", self.port)
        self.folder = tempfile.TemporaryDirectory(prefix="acqdrv-ser2net-")
        config = os.path.join(self.folder.name, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &orphy\n"
                    "  accepter: %s127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n"
                    "  options:\n"
                    "    kickolduser: %s\n"
                    "    chardelay: false\n"
                    % ("telnet(rfc2217),tcp," if rfc2217 else "tcp,", self.port, device,
                       "true" if kickolduser else "false"))
        self.process = subprocess.Popen([SER2NET, "-n", "-d", "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + SER2NET_PATIENCE_S
        while not _listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("ser2net did not start listening on port %d" % self.port)
            time.sleep(0.01)

    def hold(self):
        """A connection of another host, kept until closed: ser2net serves it
        and refuses the next one. Returns the socket once the server took it."""
        import socket
        other = socket.create_connection(("127.0.0.1", self.port), timeout=2)
        # the server opens the device for it within a moment
        time.sleep(0.2)
        return other

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


RFC2217_EXAMPLE = "/usr/share/doc/python3-serial/examples/rfc2217_server.py"
# The Python that has Debian's python3-serial.
SYSTEM_PYTHON = "/usr/bin/python3"
SOCAT = "/usr/bin/socat"


def _wait_listening(port, process, what):
    deadline = time.monotonic() + SER2NET_PATIENCE_S
    while not _listening(port):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("%s did not start listening on port %d" % (what, port))
        time.sleep(0.01)


class SingleClientServer:
    """python3-serial's RFC 2217 example server, serving one client at a time,
    bound to 127.0.0.1 on a free port, in front of socat as a raw TCP relay
    of DEVICE (the simulator's pty), which it reaches as socket://. `url` is
    its port name. The server's own file is left as Debian ships it: a copy
    of it binds to loopback instead of every interface."""

    def __init__(self, device):
        import tempfile
        import unittest
        if not (os.access(SOCAT, os.X_OK) and os.path.exists(RFC2217_EXAMPLE)):
            raise unittest.SkipTest("socat or python3-serial's examples are not installed")
        if subprocess.run([SYSTEM_PYTHON, "-c", "import serial"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("python3-serial is not installed for %s" % SYSTEM_PYTHON)
        self.folder = tempfile.TemporaryDirectory(prefix="acqdrv-rfc2217-")
        self.processes = []
        with open(RFC2217_EXAMPLE) as f:
            source = f.read()
        every_interface = "srv.bind(('', args.localport))"
        if every_interface not in source:
            raise RuntimeError("the example server binds in a way this test does not know")
        script = os.path.join(self.folder.name, "rfc2217_server.py")
        with open(script, "w") as f:
            f.write(source.replace(every_interface, "srv.bind(('127.0.0.1', args.localport))"))
        try:
            self.relay_port = free_port()
            relay = subprocess.Popen(
                [SOCAT, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % self.relay_port,
                 "FILE:%s,raw,echo=0" % device], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.processes.append(relay)
            _wait_listening(self.relay_port, relay, "socat")
            self.port = free_port()
            server = subprocess.Popen(
                [SYSTEM_PYTHON, script, "-p", str(self.port), "socket://127.0.0.1:%d" % self.relay_port],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.processes.append(server)
            _wait_listening(self.port, server, "the RFC 2217 example server")
        except Exception:
            self.close()
            raise
        self.url = "rfc2217://127.0.0.1:%d" % self.port

    def hold(self):
        """A connection of another client, served (greeted) before it returns;
        the server serves nobody else until it is closed and let go."""
        import socket
        other = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        other.recv(64)
        return other

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
        self.processes = []
        self.folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
