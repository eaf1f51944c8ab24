"""A real mosquitto broker started by the test on a free loopback port with
a configuration of the test's own, subscribers as mosquitto_sub processes,
and acq log --publish against the simulator.

Paths come from the environment that CTest sets (ACQ, ORPHYSIM, MOSQUITTO)."""
import json
import os
import pwd
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from acq_support import ACQ, Simulator, free_port, wait_for  # noqa: E402,F401

MOSQUITTO = os.environ.get("MOSQUITTO", "/usr/sbin/mosquitto")
MOSQUITTO_SUB = os.environ.get("MOSQUITTO_SUB", "mosquitto_sub")
MOSQUITTO_PUB = os.environ.get("MOSQUITTO_PUB", "mosquitto_pub")
MOSQUITTO_PASSWD = os.environ.get("MOSQUITTO_PASSWD", "mosquitto_passwd")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def make_certificates(folder):
    """A CA of the test's own and a certificate it signs for 127.0.0.1 and
    localhost; returns the CA's file."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=acq test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "san.ext", "-out", "server.pem")
    return os.path.join(folder, "ca.pem")


class Broker:
    """mosquitto on 127.0.0.1 only; with USERS ({name: password}) it asks
    for a password through a file made by mosquitto_passwd."""

    def __init__(self, users=None, port=None, persistent=False, tls=False):
        self.folder = tempfile.TemporaryDirectory(prefix="acq-mqtt-")
        self.port = port or free_port()
        self.users = users or {}
        # as root mosquitto would become the user "mosquitto", who cannot read the test's folder
        lines = ["listener %d 127.0.0.1" % self.port, "user " + pwd.getpwuid(os.getuid()).pw_name]
        if persistent:
            # sessions saved each second, so that a subscriber's session outlives a killed broker
            lines += ["persistence true", "persistence_location " + self.folder.name + "/", "autosave_interval 1"]
        else:
            lines += ["persistence false"]
        if tls:
            self.ca = make_certificates(self.folder.name)
            lines += ["cafile " + self.ca, "certfile " + os.path.join(self.folder.name, "server.pem"),
                      "keyfile " + os.path.join(self.folder.name, "server.key")]
        if self.users:
            passwords = os.path.join(self.folder.name, "passwords")
            open(passwords, "w").close()
            for name, password in self.users.items():
                subprocess.run([MOSQUITTO_PASSWD, "-b", passwords, name, password], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lines += ["allow_anonymous false", "password_file " + passwords]
        else:
            lines += ["allow_anonymous true"]
        self.config = os.path.join(self.folder.name, "mosquitto.conf")
        with open(self.config, "w") as out:
            out.write("\n".join(lines) + "\n")
        self.process = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.folder.name, "broker.log"), "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=self.log, stderr=self.log)
        if not wait_for(lambda: port_open(self.port) or self.process.poll() is not None, timeout=10):
            raise RuntimeError("mosquitto did not listen on %d" % self.port)
        if self.process.poll() is not None:
            raise RuntimeError("mosquitto did not start: " + open(self.log.name).read())

    def kill(self):
        """The broker dies at once, as a machine that loses power."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        self.log.close()

    def url(self, prefix="lab", user=None, password=None, scheme="mqtt", host="127.0.0.1"):
        who = ""
        if user is not None:
            who = user + (":" + password if password is not None else "") + "@"
        return "%s://%s%s:%d/%s" % (scheme, who, host, self.port, prefix)

    def close(self):
        self.kill()
        self.folder.cleanup()


class Subscriber:
    """mosquitto_sub on TOPIC, every message kept as (retained, topic, payload)."""

    def __init__(self, broker, topic="lab/#", user=None, password=None, extra=()):
        command = [MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-q", "1",
                   "-F", "%r %t %p", *extra]
        if user is not None:
            command += ["-u", user, "-P", password]
        if getattr(broker, "ca", None):
            command += ["--cafile", broker.ca]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._pending = b""
        self.messages = []

    def poll(self, timeout=0.0):
        if self.process.stdout.closed:
            return self.messages
        while select.select([self.process.stdout], [], [], timeout)[0]:
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                break
            self._pending += chunk
            timeout = 0
        *lines, self._pending = self._pending.split(b"\n")
        for line in lines:
            retained, topic, payload = line.decode("utf-8").split(" ", 2)
            self.messages.append((retained == "1", topic, payload))
        return self.messages

    def on(self, leaf):
        """The payloads, as JSON, of the messages whose topic ends in LEAF."""
        self.poll()
        return [json.loads(p) for _, t, p in self.messages if t.endswith("/" + leaf)]

    def close(self):
        """Stops the subscriber; what it got stays in `messages`."""
        if self.process.stdout.closed:
            return
        self.poll(0.1)
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.poll()
        self.process.stdout.close()
        self.process.stderr.close()


def retained(broker, topic, **login):
    """The retained messages under TOPIC now, {topic: JSON}."""
    subscriber = Subscriber(broker, topic, extra=("-W", "2", "--retained-only"), **login)
    subscriber.process.wait(timeout=10)
    subscriber.poll()
    found = {t: json.loads(p) for kept, t, p in subscriber.messages if kept}
    subscriber.close()
    return found


def subscribed(broker, subscriber, **login):
    """Waits until SUBSCRIBER gets a message published after it started, so
    that no row of a run started next can pass it by."""
    topic = "lab/probe-%d-%d" % (os.getpid(), time.monotonic_ns())
    def seen():
        command = [MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-m", "{}", "-q", "1"]
        if login:
            command += ["-u", login["user"], "-P", login["password"]]
        if getattr(broker, "ca", None):
            command += ["--cafile", broker.ca]
        subprocess.run(command, check=True, timeout=10)
        return any(t == topic for _, t, _ in subscriber.poll(0.2))
    if not wait_for(seen, timeout=10, every=0.1):
        raise RuntimeError("the subscriber never got its probe")


class BrokerCase:
    """For a TestCase: a broker and its subscribers that end with the test."""

    def broker(self, **kwargs):
        broker = Broker(**kwargs)
        self.addCleanup(broker.close)
        return broker

    def subscriber(self, broker, *args, **kwargs):
        subscriber = Subscriber(broker, *args, **kwargs)
        self.addCleanup(subscriber.close)
        return subscriber
