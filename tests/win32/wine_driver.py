#!/usr/bin/env python3
"""Runs the Windows test host (32-bit or x64) under Wine and serves it simulated devices.

COM1, COM2, COM5 and COM12 of a private Wine prefix are mapped (registry
value HKLM\\Software\\Wine\\Ports) to fixed symlinks under WORK/ports; each
simulator the host asks for is started with --link onto one of them, so the
mapping never changes while Wine runs. A port with no simulator has no device
behind it. (COM5 and COM12 stand for a USB adapter, which Windows numbers
from COM3 on; from COM10 on a port opens only in the device form.) The host asks on its stdout with lines
"@@ <request>" and reads one answer line on its stdin:

  @@ sim N [options]  start the simulator of COMN, N one of PORTS (options as orphysim's)
                      -> OK <pty path>
  @@ stop N           stop it; COMN then names no device    -> OK
  @@ received N       bytes COMN's device received since last asked
                      -> RECEIVED <hex>
  @@ ctl N <line>     one control line for COMN's simulator -> its answer
  @@ ser2net N MODE   bridge COMN's simulator with a ser2net on 127.0.0.1 in
                      MODE rfc2217 or raw, on a free port kept for COMN
                      -> OK <url for ACQDRV_COMN>; with MODE orphysim_rfc2217
                      or orphysim_raw, COMN's simulator itself serves that
                      port instead (started again, with its options, on
                      --listen rather than a pty)
  @@ ser2net-stop N   kill that ser2net (a restart is a stop and a start) -> OK;
                      the simulator's own port hangs up (new connections are
                      reset), and the next start is its replug
  @@ stalled N        a listener on 127.0.0.1 whose accept queue is full, so
                      that a connect to it is never made
                      -> OK <url for ACQDRV_COMN>
  @@ loopback-name N  a host name other than localhost that /etc/hosts gives
                      for 127.0.0.1 -> OK <name>, or ERR when there is none
  @@ lateline N RUN   a Telnet server for COMN on 127.0.0.1 that answers each
                      "XEA n" at once with "100\r" and 1.3 s later sends a
                      control run (nops, subneg or storm) and the late line
                      "201\r" -> OK <url for ACQDRV_COMN>
  @@ lateline-stop N  stop it -> OK

Every other line of the host is passed through. Exit status: the host's.
"""
import argparse
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

# The COM ports mapped to a simulator's link.
PORTS = (1, 2, 5, 12)

# Longest wait for one answer of a simulator.
SIM_ANSWER_TIMEOUT_S = 5.0


class Simulator:
    """orphysim on a pty behind link, or (listen: a URL) on a TCP port."""

    def __init__(self, orphysim, link, options, log, listen=None):
        self.link = link
        self.options = options
        self.url = None
        where = ["--listen", listen] if listen else ["--link", link]
        self.proc = subprocess.Popen(
            [orphysim, "--exit-on-eof"] + where + options,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, bufsize=0)
        self.pending = b""
        self.pty = None
        if listen:
            line = self._read_line()
            if not line.startswith("LISTEN "):
                self.stop()
                raise RuntimeError("the simulator did not listen: %r" % line)
            self.url = line[len("LISTEN "):]
            return
        # "PTY <path>" comes first, then "LINK <path>" once the link is in place
        while True:
            line = self._read_line()
            if line.startswith("PTY "):
                self.pty = line[4:]
            if line.startswith("LINK ") or line == "":
                break
        if self.pty is None or not os.path.islink(link):
            raise RuntimeError("the simulator did not start")

    def _read_line(self):
        deadline = time.monotonic() + SIM_ANSWER_TIMEOUT_S
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                return ""
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return ""
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("ascii", "replace")

    def command(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode("ascii"))
        except BrokenPipeError:
            return ""
        answer = self._read_line()
        # a replug moves the link: its new target is what the host wants to know
        if line.strip() == "replug" and answer.startswith("PTY "):
            self.pty = answer[4:]
        return answer

    def received(self):
        # the device may see this request before the last bytes on the line:
        # ask again until an answer brings nothing new
        hex_bytes = ""
        for round_ in range(50):
            if round_ > 0:
                time.sleep(0.02)
            answer = self.command("received")
            if not answer.startswith("RECEIVED"):
                return "ERR " + answer
            more = answer[len("RECEIVED"):].strip()
            if more == "" and round_ > 0:
                break
            hex_bytes += more
        return "RECEIVED " + hex_bytes

    def stop(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.link and os.path.lexists(self.link):
            os.unlink(self.link)


class OwnPort:
    """The simulator serving its own TCP port: stopping it is a hang-up."""

    def __init__(self, sim):
        self.sim = sim

    def stop(self):
        self.sim.command("hangup")


class Ser2net:
    """A real ser2net bridging a simulator's pty to TCP on loopback."""

    def __init__(self, device, mode, port, work):
        self.port = port
        self.config = os.path.join(work, "ser2net-%d.yaml" % port)
        accepter = ("telnet(rfc2217),tcp" if mode == "rfc2217" else "tcp") + ",127.0.0.1,%d" % port
        with open(self.config, "w") as f:
            f.write("connection: &orphy\n  accepter: %s\n  connector: serialdev,%s,9600n81,local\n"
                    "  options:\n    kickolduser: false\n    chardelay: false\n" % (accepter, device))
        self.url = ("rfc2217" if mode == "rfc2217" else "socket") + "://127.0.0.1:%d" % port
        self.proc = subprocess.Popen(["ser2net", "-n", "-d", "-c", self.config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + SIM_ANSWER_TIMEOUT_S
        while not self._listening():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.005)

    def _listening(self):
        # asking by connecting would make ser2net open the device
        wanted = "0100007F:%04X" % self.port
        with open("/proc/net/tcp") as table:
            return any(len(f) > 3 and f[1] == wanted and f[3] == "0A"
                       for f in (line.split() for line in table))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def loopback_name():
    """A name /etc/hosts gives for 127.0.0.1 besides localhost, or None."""
    try:
        with open("/etc/hosts") as hosts:
            for line in hosts:
                fields = line.split("#", 1)[0].split()
                if len(fields) >= 2 and fields[0] == "127.0.0.1":
                    for name in fields[1:]:
                        if name != "localhost":
                            return name
    except OSError:
        pass
    return None


IAC = 0xFF
# When the late line follows each answer: before the next reading's drain.
LATE_AFTER_S = 1.3


def control_run(kind):
    """Telnet control longer than any buffer of the line, of the given kind."""
    if kind == "nops":
        return bytes([IAC, 0xF1]) * 30000
    if kind == "subneg":
        return bytes([IAC, 0xFA, 44, 0]) + b"a server's own text " * 2000 + bytes([IAC, 0xF0])
    if kind == "storm":
        return b"".join(bytes([IAC, 0xFD, 100 + i % 100]) for i in range(4000))
    raise RuntimeError("no control run " + kind)


class LateLineServer:
    """A Telnet server for one client at a time whose device answers twice:
    at once, and again after a control run."""

    def __init__(self, kind):
        self.run = control_run(kind)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.05)
        self.url = "rfc2217://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        client = None
        due = []
        line = b""
        state = "data"
        while not self.stopping:
            if client is None:
                try:
                    client, _ = self.listener.accept()
                    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    client.settimeout(0.005)
                except socket.timeout:
                    continue
            try:
                chunk = client.recv(512)
            except socket.timeout:
                chunk = None
            except OSError:
                # a client that leaves with our late line unread resets
                chunk = b""
            if chunk == b"":
                client.close()
                client = None
                due = []
                line = b""
                state = "data"
                continue
            chunk = chunk or b""
            # the client's data bytes, its negotiation skipped
            for c in chunk:
                if state == "data":
                    if c == IAC:
                        state = "iac"
                    elif c == 13:
                        if line.startswith(b"XEA "):
                            client.sendall(b"100\r")
                            due.append(time.monotonic() + LATE_AFTER_S)
                        line = b""
                    elif c != 0:
                        line += bytes([c])
                elif state == "iac":
                    state = "sub" if c == 0xFA else "verb" if 0xFB <= c <= 0xFE else "data"
                elif state == "verb":
                    state = "data"
                elif state == "sub":
                    state = "subiac" if c == IAC else "sub"
                elif state == "subiac":
                    state = "data" if c == 0xF0 else "sub"
            while due and time.monotonic() >= due[0]:
                due.pop(0)
                client.settimeout(None)
                try:
                    client.sendall(self.run + b"201\r")
                except OSError:
                    pass
                client.settimeout(0.005)
        if client is not None:
            client.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()
class StalledListener:
    """A loopback listener whose accept queue is full: a connect to it hangs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(8):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(filler)
            _, writable, _ = select.select([], [filler], [], 0.1)
            if not writable:
                break
        else:
            raise RuntimeError("the accept queue never filled")
        self.url = "socket://127.0.0.1:%d" % self.port

    def stop(self):
        for s in self.fillers + [self.listener]:
            s.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def add_acq_arguments(parser, orphysim_help="the native simulator"):
    """The options every acq.exe script takes: the programs, the run's folder, the width."""
    parser.add_argument("--acq-exe", required=True, help="the acq.exe under test")
    parser.add_argument("--acq", required=True, help="the native acq, to compare with")
    parser.add_argument("--orphysim", required=True, help=orphysim_help)
    parser.add_argument("--work", required=True, help="a folder of this run: the prefix, the files")
    parser.add_argument("--arch", choices=("win32", "win64"), default="win32")


def wine_env(work, arch):
    env = dict(os.environ)
    env["WINEPREFIX"] = os.path.join(work, "wineprefix")
    env["WINEDEBUG"] = "-all"
    # a win32 prefix runs 32-bit programs only; a win64 one runs x64 programs
    env["WINEARCH"] = arch
    # console programs only: no display is wanted, none must be tried
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml,winemenubuilder.exe="
    return env


def program_env(work, arch):
    """wine_env for the programs a test runs: one that crashes ends with its
    status rather than wait in the debugger, and no port map of the caller's
    reaches it."""
    env = wine_env(work, arch)
    env["WINEDLLOVERRIDES"] += ",winedbg.exe="
    for name in ("ACQDRV_COM1", "ACQDRV_COM2"):
        env.pop(name, None)
    return env


def report_cases(title, arch, result, started, env):
    """Prints the line .ci/windows.sh counts ("TITLE (ARCH): N passed, M
    failed, T s") for a result of counted cases, ends the prefix's
    wineserver, and gives the script's exit code."""
    print("%s (%s): %d passed, %d failed, %.0f s" % (title, arch, result.cases - result.failed_cases,
                                                     result.failed_cases, time.monotonic() - started))
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    return 0 if result.wasSuccessful() else 1


def server_assertions(work):
    """The wineserver's assertions in its log so far."""
    try:
        with open(server_log(work), "rb") as f:
            return f.read().decode(errors="replace").count("Assertion")
    except OSError:
        return 0


def run_rounds(title, args, env, rest, hangs, result_class):
    """Runs the calling script's cases ARGS.rounds times (unittest's own
    options in REST), with the hangs its cases noted in HANGS and the
    wineserver's assertions after each round; prints the lines .ci/windows.sh
    counts ("TITLE, acq.exe (ARCH): N passed, M failed, T s"), ends the
    prefix's wineserver and gives the script's exit code."""
    started = time.monotonic()
    passed = failed = 0
    for round_number in range(args.rounds):
        runner = unittest.TextTestRunner(verbosity=2, resultclass=result_class)
        result = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, testRunner=runner, exit=False).result
        passed += result.cases - result.failed_cases
        failed += result.failed_cases
        if args.rounds > 1:
            print("round %d: %d passed, %d failed; hangs so far %d, wineserver assertions so far %d"
                  % (round_number + 1, result.cases - result.failed_cases, result.failed_cases, len(hangs),
                     server_assertions(args.work)), flush=True)
    print("%s, acq.exe (%s): hangs %d, wineserver assertions %d"
          % (title, args.arch, len(hangs), server_assertions(args.work)))
    print("%s, acq.exe (%s): %d passed, %d failed, %.0f s" % (title, args.arch, passed, failed, time.monotonic() - started))
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    return 0 if failed == 0 else 1


# What a wineserver writes as it fails or dies: its own assertions and
# errors, and the C library's words on a heap it finds corrupted.
DYING_WORDS = re.compile(r"Assertion|err:|corrupted|double free|free\(\)|malloc")


def server_log(work):
    """Where the run's wineserver writes what it has to say."""
    return os.path.join(work, "wineserver.log")


def server_state(work, env):
    """Whether the prefix's wineserver still runs, and what it last said of a
    failure (an assertion it died of), for a run that does not end."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("WINEPREFIX=%s" % env["WINEPREFIX"]).encode() not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        pids.append(entry)
    said = []
    try:
        with open(server_log(work), "rb") as f:
            said = [line for line in f.read().decode(errors="replace").splitlines()
                    if DYING_WORDS.search(line)][-3:]
    except OSError:
        pass
    state = "wineserver running (pid %s)" % ", ".join(pids) if pids else "no wineserver running"
    return state + ("; it said: " + " | ".join(said) if said else "")


def prepare_prefix(work, env, ports):
    prefix = env["WINEPREFIX"]
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run(["wineboot", "-i"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for n, link in ports.items():
        subprocess.run(["wine", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM%d" % n,
                        "/t", "REG_SZ", "/d", link, "/f"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # the device links are made when Wine starts: end this session so that
    # the host's session reads the mapping just written
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
    # one server for the whole run, its output kept from the host's: it dumps
    # its objects on every SIGHUP, which it gets whenever a simulated line
    # hangs up (the pty becomes its controlling terminal)
    # (its errors, and its last words when it dies, go to WORK/wineserver.log)
    with open(server_log(work), "wb") as log:
        subprocess.Popen(["wineserver", "-p", "-d0"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    # the session's own services start with the first program: let them
    # start now, away from the host's output pipe, which they would hold
    subprocess.run(["wine", "reg", "query", "HKLM\\Software\\Wine\\Ports"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="wine_host.exe")
    parser.add_argument("--orphysim", required=True, help="the native simulator")
    parser.add_argument("--work", required=True, help="folder for the prefix, links and logs")
    parser.add_argument("--arch", choices=("win32", "win64"), default="win32",
                        help="the prefix's architecture: win32 for the 32-bit host, win64 for the x64 one")
    parser.add_argument("host_args", nargs="*", help="passed to the host (--gtest_filter=...)")
    args = parser.parse_args()

    work = os.path.abspath(args.work)
    port_dir = os.path.join(work, "ports")
    os.makedirs(port_dir, exist_ok=True)
    ports = {n: os.path.join(port_dir, "line%d" % n) for n in PORTS}
    for link in ports.values():
        if os.path.lexists(link):
            os.unlink(link)
    env = wine_env(work, args.arch)
    prepare_prefix(work, env, ports)

    sims = {}
    servers = {}
    server_ports = {}
    late_lines = {}
    stalled = {}
    sim_log = open(os.path.join(work, "orphysim.log"), "a")
    host = subprocess.Popen(["wine", os.path.abspath(args.host)] + args.host_args,
                            cwd=os.path.dirname(os.path.abspath(args.host)), env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            bufsize=0)

    def answer(text):
        host.stdin.write((text + "\n").encode("ascii", "replace"))

    def serve(request):
        words = request.split()
        if len(words) < 2 or not words[1].isdigit() or int(words[1]) not in PORTS:
            return "ERR bad request"
        verb, n = words[0], int(words[1])
        if verb == "sim":
            if n in sims:
                sims.pop(n).stop()
            sims[n] = Simulator(args.orphysim, ports[n], words[2:], sim_log)
            return "OK " + sims[n].pty
        if verb == "ser2net-stop":
            if n in servers:
                servers.pop(n).stop()
            return "OK"
        if verb == "lateline":
            if n in late_lines:
                late_lines.pop(n).stop()
            late_lines[n] = LateLineServer(words[2] if len(words) > 2 else "nops")
            return "OK " + late_lines[n].url
        if verb == "lateline-stop":
            if n in late_lines:
                late_lines.pop(n).stop()
            return "OK"
        if verb == "stalled":
            if n in stalled:
                stalled.pop(n).stop()
            stalled[n] = StalledListener()
            return "OK " + stalled[n].url
        if verb == "loopback-name":
            name = loopback_name()
            return "OK " + name if name else "ERR no name but localhost for 127.0.0.1"
        if n not in sims:
            return "ERR no simulator on COM%d" % n
        if verb == "stop":
            sims.pop(n).stop()
            return "OK"
        if verb == "ser2net":
            if n in servers:
                servers.pop(n).stop()
            mode = words[2] if len(words) > 2 else "rfc2217"
            server_ports.setdefault(n, free_port())
            if mode in ("orphysim_rfc2217", "orphysim_raw"):
                url = "%s://127.0.0.1:%d" % ("rfc2217" if mode == "orphysim_rfc2217" else "socket", server_ports[n])
                if sims[n].url == url:
                    # started again after a stop: the cable goes back in
                    answer = sims[n].command("replug")
                    if answer != "LISTEN " + url:
                        return "ERR " + answer
                else:
                    on_pty = sims.pop(n)
                    on_pty.stop()
                    sims[n] = Simulator(args.orphysim, None, on_pty.options, sim_log, listen=url)
                servers[n] = OwnPort(sims[n])
                return "OK " + url
            servers[n] = Ser2net(sims[n].pty, mode, server_ports[n], work)
            return "OK " + servers[n].url
        if verb == "ser2net-stop":
            if n in servers:
                servers.pop(n).stop()
            return "OK"
        if verb == "received":
            return sims[n].received()
        if verb == "ctl":
            return sims[n].command(" ".join(words[2:]))
        return "ERR unknown request"

    def lines():
        # ends when the host has ended, even if something it started still
        # holds its output open
        pending = b""
        fd = host.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], 0.2)
            chunk = os.read(fd, 65536) if ready else b""
            if ready and not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                yield line.decode("cp1252", "replace").rstrip("\r")
            if not ready and host.poll() is not None:
                break
        if pending:
            yield pending.decode("cp1252", "replace")

    try:
        for line in lines():
            if line.startswith("@@ "):
                try:
                    reply = serve(line[3:])
                except (RuntimeError, OSError) as e:
                    reply = "ERR %s" % e
                answer(reply)
            else:
                print(line, flush=True)
        status = host.wait()
    finally:
        for server in list(servers.values()) + list(stalled.values()):
            server.stop()
        for server in late_lines.values():
            server.stop()
        for sim in sims.values():
            sim.stop()
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    return status


if __name__ == "__main__":
    sys.exit(main())
