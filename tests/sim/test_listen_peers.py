"""orphysim --listen against clients we did not write: pyserial's RFC 2217
and socket:// clients (Debian's python3-serial) and socat. Each reads the
device's replies byte for byte; pyserial's RFC 2217 client also sets the
line and the modem lines, which the simulator reports and acts on.

Environment (set by CTest): ORPHYSIM, the simulator to start."""
import os
import shutil
import socket
import subprocess
import sys
import unittest

try:
    import serial
except ImportError:  # the test is registered only where it imports; this is for a run by hand
    serial = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orphysim_process import ListeningSimulator  # noqa: E402

# How the simulator is started: the native one here; a run under Wine
# (tests/win32/sim_wine.py) puts orphysim.exe behind wine in its place.
COMMAND = [os.environ.get("ORPHYSIM", "orphysim")]
ENV = None
# pyserial's RFC 2217 client waits this long for the negotiation at open.
OPEN_TIMEOUT = 3.0
# How long socat waits for the reply after its input ended (seconds).
SOCAT_WAIT = "0.5"


def Simulator(listen, *options):
    """orphysim on a free loopback port, steered through its stdin."""
    return ListeningSimulator(COMMAND, listen, options, env=ENV)


@unittest.skipIf(serial is None, "python3-serial is not installed (scripts/deps.sh installs it)")
class PyserialClients(unittest.TestCase):
    def test_rfc2217_readings_line_settings_and_modem_lines(self):
        with Simulator("rfc2217://127.0.0.1:0", "--value", "6=128", "--bit", "3=1") as sim:
            port = serial.serial_for_url(sim.url, baudrate=9600, timeout=1.0)
            try:
                port.write(b"XEA 6\r")
                self.assertEqual(port.read_until(b"\r"), b"128\r")
                port.write(b"XEBIT 3\r")
                self.assertEqual(port.read_until(b"\r"), b"1\r")
                self.assertTrue(sim.command("line").startswith("LINE baud=9600 data=8 parity=none stop=1"))

                port.dtr = False
                port.rts = False
                line = sim.command("line")
                self.assertIn("dtr=0 rts=0", line, "the modem lines as the client set them")

                # a line the device does not run: it hears noise, answers nothing
                port.baudrate = 4800
                port.write(b"XEA 6\r")
                self.assertEqual(port.read_until(b"\r"), b"", "no reply at 4800 baud")
                self.assertTrue(sim.command("line").startswith("LINE baud=4800"))
                port.baudrate = 9600
                port.reset_input_buffer()
                port.write(b"XEA 6\r")
                self.assertEqual(port.read_until(b"\r"), b"128\r", "back at 9600 baud")
                self.assertEqual(sim.command("received"), "RECEIVED 58454120360D58454249542033" "0D58454120360D",
                                 "the command sent at 4800 baud never reached the device")
            finally:
                port.close()

    def test_socket_client_gets_the_reply_bytes_as_they_are(self):
        with Simulator("socket://127.0.0.1:0", "--value", "6=128", "--fault", "highbytes") as sim:
            port = serial.serial_for_url(sim.url, timeout=1.0)
            try:
                port.write(b"XEA 6\r")
                self.assertEqual(port.read_until(b"\r"), b"\xe91\xff28\r")
            finally:
                port.close()

    def test_a_second_rfc2217_client_reads_the_refusal(self):
        with Simulator("rfc2217://127.0.0.1:0") as sim:
            first = serial.serial_for_url(sim.url, timeout=1.0)
            try:
                # a plain TCP client: pyserial's socket:// open throws away what
                # has come already, and the refusal may be there by then
                with socket.create_connection(("127.0.0.1", sim.port), timeout=OPEN_TIMEOUT) as second:
                    text = b""
                    while not text.endswith(b"\n"):
                        got = second.recv(256)
                        if not got:
                            break
                        text += got
                self.assertEqual(text, b"Port already in use: orphysim serves one client at a time\r\n")
                first.write(b"XEA 2\r")
                self.assertEqual(first.read_until(b"\r"), b"40\r", "the first client is not disturbed")
            finally:
                first.close()


@unittest.skipIf(shutil.which("socat") is None, "socat is not installed (scripts/deps.sh installs it)")
class SocatClient(unittest.TestCase):
    def test_raw_tcp_client(self):
        with Simulator("socket://127.0.0.1:0", "--value", "0=255") as sim:
            # socat ends half a second after its input does, with what came
            # meanwhile; shut-none keeps it from half-closing at the end of its
            # input, which the simulator (as ser2net) takes as the client leaving
            done = subprocess.run(["socat", "-t", SOCAT_WAIT, "-", "TCP:127.0.0.1:%d,shut-none" % sim.port],
                                  input=b"XEA 0\rXSA 12\r", capture_output=True, timeout=10)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, b"255\r")
            self.assertEqual(sim.command("outputs"), "OUTPUTS analog=12 bits=000000")


if __name__ == "__main__":
    unittest.main()
