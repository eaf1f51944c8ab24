"""acqdrv: the Orphy GTS driver libraries (ACQDRV1 on COM1, ACQDRV2 on COM2)
from Python, through ctypes, with Python types and exceptions.

    >>> import acqdrv
    >>> drv = acqdrv.load("ACQDRV2", port="/dev/ttyUSB0")
    >>> drv.nead(0), drv.ead(0)
    ('Voie 0 (V)', 2.5098039215686274)

Results the library marks as failures become exceptions: a channel or value
that the library rejects (its -777 or its empty name) raises `InvalidChannel`
or `InvalidValue`, a device that does not answer raises `NoReply`, a reply
without a number raises `BadReply`. Every exception keeps the library's own
result in `.result`; `Driver.raw` holds the bound C functions for the raw forms.
"""

import ctypes
import ctypes.util
import errno
import glob
import math
import operator
import os
import re
import stat
import struct
import sys
import threading
from collections import namedtuple

__all__ = [
    "load", "check_port", "parse_port_url", "Driver", "DirectoryEntry", "PortStatus", "decode_text",
    "AcqdrvError", "LoadError", "PortError", "PortMapConflict",
    "Rejected", "InvalidChannel", "InvalidValue",
    "DeviceError", "NoReply", "BadReply",
    "INVALID_VALUE", "MODULES",
]

__version__ = "1.0.0"

# The library's mark for a rejected channel or value, as integer and as real.
INVALID_VALUE = -777
# A reply line that does not come within a second gives -(700 + characters
# received); the library keeps at most 255 characters of a reply.
REPLY_TIMEOUT_BASE = -700
MAX_REPLY_LENGTH = 255
# A complete reply line without a number in it.
REPLY_NOT_NUMERIC = -771

# Module name -> (port index, environment variable of the port map).
MODULES = {"ACQDRV1": (1, "ACQDRV_COM1"), "ACQDRV2": (2, "ACQDRV_COM2")}

# Volts per 255 counts of each analog input; the library scales its readings
# (and its reply error values) by these.
INPUT_SCALE = (5.0, 5.0, 5.0, 5.0, 0.1, 0.1, 1.0, 2.0)
ANALOG_INPUTS = range(8)
BINARY_CHANNELS = range(6)
OUTPUT_VOLTS_MAX = 5.0

INT16 = range(-32768, 32768)
# What the device sends for an accepted channel: counts of 0 to 255 on the
# analog inputs, 0 or 1 on the binary inputs. Anything else is no reading.
COUNT_RANGE = (0, 255)
STATE_RANGE = (0, 1)

# The tty that each COM port maps to when its variable is unset.
DEFAULT_DEVICES = {1: "/dev/ttyS0", 2: "/dev/ttyS1"}


# ---------------------------------------------------------------- exceptions

class AcqdrvError(Exception):
    """Root of every error raised by this package."""


class LoadError(AcqdrvError, OSError):
    """The library cannot be found or loaded, or is not the one asked for."""


class PortError(LoadError):
    """The tty that the module's port maps to cannot be the device's line:
    missing, not a serial device, not ours to open, or held by another
    program; or a network port URL with no server, held by another host, a
    server busy with another client, or not one of the two forms. Found
    before the library is loaded; `state` is one word or phrase ("missing",
    "not a serial device", "access denied", "held by another program", "no
    device", "no server", "no answer", "unknown host", "busy", "not a Telnet
    server", "not a port URL"), `device` the path or URL."""

    def __init__(self, message, state, device):
        super().__init__(message)
        self.state = state
        self.device = device


class PortMapConflict(LoadError):
    """The library is already loaded in this process with another port map:
    it opened its port when it was loaded and cannot reopen another."""


class Rejected(AcqdrvError, ValueError):
    """The library rejected an argument. `result` is its raw result (-777,
    -777.0 or ""; None when the argument does not fit in 16 bits and the
    library was not called), `sent` tells whether a command still went to the
    device (the reading functions and SA send before they test)."""

    def __init__(self, message, function, args, result, sent):
        super().__init__(message)
        self.function = function
        self.arguments = args
        self.result = result
        self.sent = sent


class InvalidChannel(Rejected):
    """A channel number outside what the function accepts."""


class InvalidValue(Rejected):
    """An output value outside what the function accepts, on a valid channel."""


class DeviceError(AcqdrvError):
    """A reading whose reply was missing or held no number. `result` is the
    library's raw result (scaled to volts by EAD and PEAD), `reply_value` the
    unscaled error value (-700 - received, or -771), `reply_text` the raw text
    the library collected (Windows-1252 decoded, at most 80 characters)."""

    def __init__(self, message, function, channel, result, reply_value, reply_text):
        super().__init__(message)
        self.function = function
        self.channel = channel
        self.result = result
        self.reply_value = reply_value
        self.reply_text = reply_text


class NoReply(DeviceError):
    """No carriage return came within a second; `received` characters came."""

    @property
    def received(self):
        return REPLY_TIMEOUT_BASE - self.reply_value


class BadReply(DeviceError):
    """A reply line that gives no reading: it held no number, or a number
    that no reading of the channel can be (2515.88 V on a 0-5 V input, a
    binary state of -2762). `reply_value` is the value before scaling."""


# ---------------------------------------------------------------- texts

def decode_text(data):
    """Library text (Windows-1252 bytes) -> str. The five bytes that
    Windows-1252 leaves undefined become the control characters of the same
    code, as Windows itself maps them, so a reply with any byte decodes."""
    if data is None:
        return ""
    try:
        return data.decode("cp1252")
    except UnicodeDecodeError:
        return "".join(_decode_byte(b) for b in data)


def _decode_byte(b):
    try:
        return bytes((b,)).decode("cp1252")
    except UnicodeDecodeError:
        return chr(b)


# ---------------------------------------------------------------- directory

class _DirectoryRow(ctypes.Structure):
    _fields_ = [("signature", ctypes.c_char_p), ("entry", ctypes.c_void_p)]


_SIGNATURE = re.compile(r"^PURE PASCAL (\w+) (\w+)\(([\w,]*)\)$")


class DirectoryEntry(namedtuple("DirectoryEntry", "signature address")):
    """One row of the function directory: the signature text, such as
    "PURE PASCAL int EA(int)", and the address of the entry point. The parsed
    parts are `result_type`, `name` and `arg_types`, types in lower case."""

    __slots__ = ()

    def _parts(self):
        m = _SIGNATURE.match(self.signature)
        if not m:
            raise ValueError("not a signature text: %r" % self.signature)
        return m.group(1).lower(), m.group(2), tuple(t.lower() for t in m.group(3).split(",") if t)

    @property
    def result_type(self):
        return self._parts()[0]

    @property
    def name(self):
        return self._parts()[1]

    @property
    def arg_types(self):
        return self._parts()[2]


# ---------------------------------------------------------------- the DLL's width on Windows

# The PE machine field of the DLLs an interpreter of each pointer size loads.
_PE_MACHINE = {4: 0x014C, 8: 0x8664}  # i386 (the 32-bit DLLs), x86-64 (the x64 ones)


def _fits_this_python(path):
    """On Windows, True when the DLL at path has this interpreter's width: a
    64-bit Python loads only the x64 DLLs, a 32-bit one only the 32-bit DLLs,
    and both carry the same file names. Elsewhere always True."""
    if sys.platform != "win32":
        return True
    try:
        with open(path, "rb") as f:
            header = f.read(0x40)
            f.seek(struct.unpack_from("<I", header, 0x3C)[0])
            pe = f.read(6)
    except (OSError, struct.error):
        return False
    want = _PE_MACHINE.get(ctypes.sizeof(ctypes.c_void_p))
    return len(pe) == 6 and pe[:4] == b"PE\0\0" and struct.unpack_from("<H", pe, 4)[0] == want


# ---------------------------------------------------------------- finding the library

def _library_file_name(index):
    if sys.platform == "win32":
        return "ACQDRV%d.DLL" % index
    if sys.platform == "darwin":
        return "libacqdrv%d.dylib" % index
    return "libacqdrv%d.so" % index


def _package_dir():
    return os.path.dirname(os.path.abspath(__file__))


# Where `cmake --install` puts the libraries when no prefix is given.
DEFAULT_INSTALL_PREFIXES = ("/usr/local",)
# Symbols that only a sanitizer's or fuzzer's run time puts into a library: such
# a build loads only into a process that starts with that run time.
_INSTRUMENTED_MARKS = (b"__asan_init", b"__tsan_init", b"__ubsan_handle_", b"__msan_init",
                       b"__sanitizer_cov_", b"LLVMFuzzerTestOneInput")


def _instrumented(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return False
    return any(mark in data for mark in _INSTRUMENTED_MARKS)


def _find_library(module, path):
    """Returns (file to load, how it was found). Explicit choices (the path
    argument, ACQDRV_LIBRARY_PATH) are final: a miss there is an error, never
    a silent fall back to some other build. Otherwise, in this order: an
    installed library (next to this package, under the prefix the package is
    installed in, under the default prefix /usr/local, then the system
    loader's cache), then the ordinary build out/build of the repository this
    package lies in, then any other build there that no sanitizer or fuzzer
    instruments; last the plain file name, for the loader's own search."""
    index = MODULES[module][0]
    file_name = _library_file_name(index)
    if path is not None:
        path = os.fspath(path)
        if os.path.isdir(path):
            path = os.path.join(path, file_name)
        if not os.path.isfile(path):
            raise LoadError("no %s library at %s" % (module, path))
        if not _fits_this_python(path):
            raise LoadError("%s is not a %d-bit DLL, as this Python needs"
                            % (path, 8 * ctypes.sizeof(ctypes.c_void_p)))
        return os.path.abspath(path), "given by path="

    env = os.environ.get("ACQDRV_LIBRARY_PATH")
    if env:
        tried = []
        for entry in env.split(os.pathsep):
            candidate = entry if os.path.isfile(entry) else os.path.join(entry, file_name)
            if os.path.isfile(candidate) and _fits_this_python(candidate):
                return os.path.abspath(candidate), "from ACQDRV_LIBRARY_PATH"
            tried.append(candidate)
        raise LoadError("ACQDRV_LIBRARY_PATH is set but holds no %s: tried %s" % (file_name, ", ".join(tried)))

    here = _package_dir()
    candidates = [(os.path.join(here, file_name), "installed next to the package")]

    def under(prefix, lib_dir=None):
        # <prefix>/lib, <prefix>/lib64 and <prefix>/lib/<multiarch>
        for folder in (lib_dir, os.path.join(prefix, "lib"), os.path.join(prefix, "lib64")):
            if folder:
                yield os.path.join(folder, file_name)
                yield from sorted(glob.glob(os.path.join(folder, "*-linux-gnu*", file_name)))

    # <prefix>/lib/pythonX.Y/site-packages/acqdrv -> <prefix>/lib and <prefix>
    parts = here.split(os.sep)
    for i in range(len(parts) - 1, 1, -1):
        if parts[i] in ("site-packages", "dist-packages"):
            lib_dir = os.sep.join(parts[:i - 1])
            prefix = os.path.dirname(lib_dir)
            candidates += [(c, "installed under %s, as the package is" % prefix) for c in under(prefix, lib_dir)]
            break
    for prefix in DEFAULT_INSTALL_PREFIXES:
        candidates += [(c, "installed under %s" % prefix) for c in under(prefix)]
    for candidate, how in candidates:
        if os.path.isfile(candidate) and _fits_this_python(candidate):
            return os.path.abspath(candidate), how

    system = ctypes.util.find_library("acqdrv%d" % index)
    if system:
        return system, "installed, in the system loader's cache"

    # python/acqdrv in the repository; builds go to out/<name>/build
    out = os.path.join(os.path.dirname(os.path.dirname(here)), "out")
    ordinary = os.path.join(out, "build", "build", file_name)
    others = sorted(set(glob.glob(os.path.join(out, "*", "build", file_name))) - {ordinary})
    skipped = []
    for candidate in [ordinary] + others:
        if not os.path.isfile(candidate) or not _fits_this_python(candidate):
            continue
        if _instrumented(candidate):
            skipped.append(candidate)
            continue
        return os.path.abspath(candidate), "the build %s" % os.path.relpath(os.path.dirname(os.path.dirname(candidate)),
                                                                             os.path.dirname(out))
    # a plain name lets the dynamic loader search its own path (LD_LIBRARY_PATH, ld.so.cache)
    how = "the system loader's search path"
    if skipped:
        how += " (sanitizer or fuzzing builds left out: %s)" % ", ".join(skipped)
    return file_name, how


# ---------------------------------------------------------------- the port

PortStatus = namedtuple("PortStatus", "state detail")
PortStatus.__doc__ = """What check_port found: `state` one word ("ready",
"missing", "not a serial device", "access denied", "held by another program",
"no device", "no server", "no answer", "unknown host", "busy", "not a Telnet
server", "not a port URL"), `detail` a sentence for the user
("" when a tty is ready; for a ready network port, what applies to its line)."""

# Linux's virtual consoles (/dev/tty0 to /dev/tty63) and /dev/tty, /dev/console:
# terminals, but no serial line.
_CONSOLE_MAJOR, _CONSOLE_MINORS = 4, range(64)
_TTYAUX_MAJOR, _TTYAUX_MINORS = 5, (0, 1)
# ioctl TIOCGEXCL (Linux): whether the tty is in exclusive mode.
_TIOCGEXCL = 0x80045440


def _lock_holder(fd):
    """" (pid 1234, minicom)" for the program holding a flock on the file, from
    the kernel's lock list; "" when it cannot be told."""
    try:
        info = os.fstat(fd)
        with open("/proc/locks") as locks:
            lines = locks.read().splitlines()
    except OSError:
        return ""
    for line in lines:
        fields = line.split()
        # "->" marks a waiter, which holds nothing
        if len(fields) < 6 or fields[1] == "->" or fields[1] != "FLOCK":
            continue
        try:
            major, minor, inode = fields[5].split(":")
            if (int(major, 16), int(minor, 16), int(inode)) != (os.major(info.st_dev), os.minor(info.st_dev),
                                                                 info.st_ino):
                continue
        except ValueError:
            continue
        pid = fields[4]
        try:
            with open("/proc/%s/comm" % pid) as comm:
                name = comm.read().strip()
        except OSError:
            name = ""
        return " (pid %s, %s)" % (pid, name) if name else " (pid %s)" % pid
    return ""


# A port URL: "scheme://rest"; the library takes two schemes.
_URL = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://(.*)$", re.S)
_NET_SCHEMES = ("rfc2217", "socket")
# One of our schemes with its colon but not both slashes: "rfc2217:/host:2217".
_SCHEME_WITHOUT_SLASHES = re.compile(r"^(?:rfc2217|socket):(?!//)", re.I)
_NOT_A_PORT_URL = ("%r is not a port URL: the forms are rfc2217://HOST:PORT and socket://HOST:PORT "
                   "(PORT 1 to 65535; [ADDRESS] for IPv6)")
# HOST:PORT with an optional trailing "/": a name, an IPv4 address or a bracketed IPv6 address.
_HOST_PORT = re.compile(r"^(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9._-]+)):([0-9]{1,5})/?$")
# How long the look at a network port waits for the connection (a slow LAN)...
_NET_CONNECT_S = 1.0
# ...for a Telnet server's greeting: one that serves one client at a time
# keeps a newcomer waiting until it has let the one before go (pyserial's
# example server takes up to 3 s)...
_NET_SERVE_S = 4.0
# ...then for the server to speak and hang up: ser2net refuses a second
# host at once, after its Telnet negotiation, with "Port already in use"...
_NET_LISTEN_S = 0.3
# ...and, after the look hangs up, for the server to let go: at once for
# ser2net, 0.5 s for socat, up to 3 s for pyserial's example server. A
# server that speaks no Telnet closes within _NET_HANG_UP_ANSWER_S of the
# look's hang-up; one that has not yet taken the connection does not.
_NET_RELEASE_S = 4.0
_NET_HANG_UP_ANSWER_S = 1.0
# Telnet: IAC, the commands that carry an option byte (WILL WONT DO DONT), SB and SE.
_IAC, _SB, _SE, _WILL, _DONT = 255, 250, 240, 251, 254


def parse_port_url(text):
    """(scheme, host, port) of a network port name, the scheme in lower case;
    None for a text that is no URL; ValueError for a URL that is not one of
    rfc2217://HOST:PORT and socket://HOST:PORT (PORT 1 to 65535).
        parse_port_url("rfc2217://127.0.0.1:2217") -> ("rfc2217", "127.0.0.1", 2217)
        parse_port_url("socket://[::1]:3001/")     -> ("socket", "::1", 3001)
        parse_port_url("/dev/ttyUSB0")             -> None"""
    match = _URL.match(text)
    if not match:
        # a scheme of ours without its two slashes is a mistyped URL, not a file name
        if _SCHEME_WITHOUT_SLASHES.match(text):
            raise ValueError(_NOT_A_PORT_URL % text)
        return None
    scheme = match.group(1).lower()
    where = _HOST_PORT.match(match.group(2)) if scheme in _NET_SCHEMES else None
    if not where or not 1 <= int(where.group(3)) <= 65535 or (where.group(1) and not _ipv6(where.group(1))):
        raise ValueError(_NOT_A_PORT_URL % text)
    return scheme, where.group(1) or where.group(2), int(where.group(3))


def _ipv6(text):
    """True for an IPv6 address: brackets hold one and nothing else, so that
    "[1.2.3.4]" is no way to reach an IPv4 server."""
    import ipaddress
    try:
        ipaddress.IPv6Address(text)
    except ValueError:
        return False
    return True


def _telnet_text(data):
    """The text in what a Telnet server sent, without its IAC sequences."""
    text, i = bytearray(), 0
    while i < len(data):
        byte = data[i]
        if byte != _IAC:
            text.append(byte)
            i += 1
        elif i + 1 < len(data) and data[i + 1] == _IAC:
            text.append(_IAC)  # a doubled IAC is a data byte
            i += 2
        elif i + 1 < len(data) and data[i + 1] == _SB:
            end = data.find(bytes([_IAC, _SE]), i + 2)
            i = len(data) if end < 0 else end + 2
        elif i + 1 < len(data) and _WILL <= data[i + 1] <= _DONT:
            i += 3
        else:
            i += 2
    return text.decode("latin-1").strip()


def _hang_up_and_wait(connection, wait_s):
    """Tells the server that nothing more comes, and waits at most wait_s for
    it to close its end, dropping what it still sends. True when it closed:
    the server is then free for the next client."""
    import socket
    import time
    try:
        connection.shutdown(socket.SHUT_WR)
    except OSError:
        return True  # it is gone already
    deadline = time.monotonic() + wait_s
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        connection.settimeout(left)
        try:
            if not connection.recv(4096):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True  # a reset is a close too


def _check_network_port(url, scheme, host, port):
    """Connects to the server of a network port, sends nothing, and hangs up
    once it has looked; returns when the server has let go (a server that
    serves one client at a time then takes the library's connection at once).
    A Telnet server greets a client it serves: one that has not within
    _NET_SERVE_S is busy with another client, or no Telnet server at all.
    Waits at most about _NET_CONNECT_S + _NET_SERVE_S + _NET_LISTEN_S +
    _NET_RELEASE_S."""
    import socket
    import time
    where = "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
    try:
        socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror as e:
        return PortStatus("unknown host", "%r: the host name %s cannot be resolved (%s; is the name right, and the "
                                          "name service up?)" % (url, host, e.strerror))
    try:
        connection = socket.create_connection((host, port), timeout=_NET_CONNECT_S)
    except socket.timeout:
        return PortStatus("no answer", "%r: %s neither took nor refused the connection within %g s (a board switched "
                                       "off, a firewall that drops it, or a server whose queue of waiting clients is "
                                       "full)" % (url, where, _NET_CONNECT_S))
    except OSError as e:
        return PortStatus("no server", "%r: no server at %s (%s; is ser2net running there, and are the address and "
                                       "port right?)" % (url, where, e.strerror or e))
    heard, closed = b"", False
    try:
        if scheme == "rfc2217":
            # the greeting says the server serves us
            connection.settimeout(_NET_SERVE_S)
            try:
                heard = connection.recv(4096)
                closed = not heard
            except socket.timeout:
                if _hang_up_and_wait(connection, _NET_HANG_UP_ANSWER_S):
                    return PortStatus("not a Telnet server",
                                      "%r: the server at %s speaks no Telnet (it said nothing for %g s and hung up "
                                      "when we did): a raw TCP server; socket://%s may be meant"
                                      % (url, where, _NET_SERVE_S, where))
                return PortStatus("busy", "%r is busy: the server at %s took the connection but did not serve it "
                                          "within %g s (it serves one client at a time and is serving another, or is "
                                          "still letting one go; try again when it is free)" % (url, where, _NET_SERVE_S))
            except OSError:
                closed = True
        deadline = time.monotonic() + _NET_LISTEN_S
        while not closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            connection.settimeout(left)
            try:
                chunk = connection.recv(4096)
            except socket.timeout:
                break
            except OSError:
                chunk = b""  # a reset is a hang-up too
            closed = not chunk
            heard += chunk
        released = closed or _hang_up_and_wait(connection, _NET_RELEASE_S)
    finally:
        connection.close()
    if closed:
        text = _telnet_text(heard) if scheme == "rfc2217" else heard.decode("latin-1").strip()
        if text:
            return PortStatus("held by another program",
                              "%r is held by another host: the server said \"%s\" and hung up"
                              % (url, "".join(c if " " <= c < "\x7f" else "?" for c in text[:80])))
        return PortStatus("no device", "%r: the server at %s hung up at once (can it open its serial device?)"
                          % (url, where))
    late = "" if released else ("; the server at %s had not let go of this look after %g s: if it serves one client "
                                "at a time, the first reading may time out" % (where, _NET_RELEASE_S))
    if scheme == "socket":
        return PortStatus("ready", "raw TCP: no settings are sent, the server's own line settings apply" + late)
    return PortStatus("ready", "Telnet: the library sets 9600 8N1 through Com Port Control when it loads "
                               "(a setting the server refuses is not shown here)" + late)


# The COM port names of Windows, as the library takes them from its port map:
# COM1 to COM256 in any case, or the same in the device form \\.\COMn.
_COM_NAME = re.compile(r"(?:\\\\\.\\)?COM([1-9][0-9]{0,2})\Z", re.IGNORECASE | re.ASCII)
_MAX_COM_NUMBER = 256


def com_device_path(name):
    """The device path a Windows COM port name opens by, the one form that
    works from COM10 on; None for any other name.
      "COM5" -> "\\\\.\\COM5"; "com12" -> "\\\\.\\COM12"; "COM0", "COM05", "COM1:", "LPT1" -> None"""
    found = _COM_NAME.match(name)
    if found is None or int(found.group(1)) > _MAX_COM_NUMBER:
        return None
    return "\\\\.\\COM" + found.group(1)


def _check_com_port(device, kernel32=None):
    """check_port on Windows: the name by the library's rule, then the port
    opened as the library opens it (exclusive, overlapped) and let go at once.
    Windows gives a COM port to one program at a time: one that another
    program has open is refused with ERROR_ACCESS_DENIED."""
    path = com_device_path(device)
    if path is None:
        return PortStatus("not a serial device", "%r is not a COM port: name one COM1 to COM256 (or \\\\.\\COMn), "
                                                 "or a network port rfc2217://HOST:PORT or socket://HOST:PORT" % device)
    if kernel32 is None:
        from ctypes import wintypes
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.CreateFileW.restype = wintypes.HANDLE
        kernel32.CreateFileW.argtypes = (wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p,
                                         wintypes.DWORD, wintypes.DWORD, wintypes.HANDLE)
        kernel32.GetCommState.argtypes = (wintypes.HANDLE, ctypes.c_void_p)
        kernel32.CloseHandle.argtypes = (wintypes.HANDLE,)
    generic_read_write, open_existing, overlapped = 0xC0000000, 3, 0x40000000
    handle = kernel32.CreateFileW(path, generic_read_write, 0, None, open_existing, overlapped, None)
    if handle is None or handle == ctypes.c_void_p(-1).value:
        error = ctypes.get_last_error()
        if error in (2, 3):  # ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
            return PortStatus("missing", "%r does not exist" % device)
        if error in (5, 32):  # ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION
            return PortStatus("held by another program", "%r is held by another program: Windows gives a COM port "
                                                         "to one program at a time (close the other one)" % device)
        return PortStatus("no device", "%r cannot be opened (Windows error %d)" % (device, error))
    try:
        dcb = ctypes.create_string_buffer(80)  # a DCB is 28 bytes; its first field, its length
        struct.pack_into("<I", dcb, 0, 28)
        if not kernel32.GetCommState(handle, dcb):
            return PortStatus("not a serial device", "%r is not a serial device" % device)
    finally:
        kernel32.CloseHandle(handle)
    return PortStatus("ready", "")


def check_port(device):
    """Looks at a tty the way the library will take it, and lets go of it:
    opens it without waiting for a carrier, tries the lock and the exclusive
    mode that the library takes. Never blocks, never sends anything. Returns
    a PortStatus. On Windows a COM port name (COM1 to COM256, \\\\.\\COMn) is
    opened and let go the same way; any other name is "not a serial device".
    On other systems than these, always "ready".

    A network port (rfc2217://HOST:PORT, socket://HOST:PORT) is looked at by
    connecting to its server, nothing sent, and returns once the server has
    let go of the look. A server that serves another host and says so is
    "held by another program"; a Telnet server that takes the connection and
    does not greet it within 4 s is "busy"; one that speaks no Telnet at all
    is "not a Telnet server"; a host name that does not resolve is "unknown
    host", with the resolver's reason. Against ser2net this takes about
    0.3 s; against a server that serves one client at a time, as long as it
    takes to let clients go (up to about 3 s each)."""
    device = os.fspath(device)
    try:
        url = parse_port_url(device)
    except ValueError as e:
        return PortStatus("not a port URL", str(e))
    if url is not None:
        return _check_network_port(device, *url)
    if sys.platform == "win32":
        return _check_com_port(device)
    if os.name != "posix":
        return PortStatus("ready", "")
    if device == "":
        return PortStatus("missing", "the device path is empty")
    try:
        info = os.stat(device)
    except OSError as e:
        if e.errno == errno.EACCES:
            return PortStatus("access denied", "%r: permission denied" % device)
        hint = " (is the USB adapter plugged in?)" if device.startswith(("/dev/serial/", "/dev/ttyUSB")) else ""
        return PortStatus("missing", "%r does not exist%s" % (device, hint))
    if not stat.S_ISCHR(info.st_mode):
        return PortStatus("not a serial device", "%r is not a serial device" % device)
    major, minor = os.major(info.st_rdev), os.minor(info.st_rdev)
    if (major == _CONSOLE_MAJOR and minor in _CONSOLE_MINORS) or (major == _TTYAUX_MAJOR and minor in _TTYAUX_MINORS):
        return PortStatus("not a serial device", "%r is a console, not a serial device" % device)

    import fcntl
    import termios
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EPERM):
            return PortStatus("access denied", "%r: permission denied (add yourself to the dialout group: "
                                               "sudo usermod -aG dialout $USER, then log in again)" % device)
        if e.errno == errno.EBUSY:
            return PortStatus("held by another program", "%r is held by another program (exclusive mode)" % device)
        if e.errno in (errno.ENXIO, errno.ENODEV, errno.EIO):
            return PortStatus("no device", "%r: no serial hardware behind it (%s)" % (device, e.strerror))
        return PortStatus("no device", "%r: %s" % (device, e.strerror))
    try:
        try:
            termios.tcgetattr(fd)
        except termios.error as e:
            if e.args and e.args[0] == errno.ENOTTY:
                return PortStatus("not a serial device", "%r is not a serial device" % device)
            return PortStatus("no device", "%r: %s" % (device, e.args[-1] if e.args else e))
        # the lock first: its holder can be named
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return PortStatus("held by another program",
                                  "%r is held by another program%s" % (device, _lock_holder(fd)))
        else:
            fcntl.flock(fd, fcntl.LOCK_UN)
        if sys.platform.startswith("linux"):
            # a privileged open goes through exclusive mode; the library would still refuse it
            flag = bytearray(4)
            try:
                fcntl.ioctl(fd, _TIOCGEXCL, flag, True)
            except OSError:
                pass
            else:
                if int.from_bytes(flag, sys.byteorder):
                    return PortStatus("held by another program",
                                      "%r is held by another program (exclusive mode)" % device)
        return PortStatus("ready", "")
    finally:
        os.close(fd)


def _port_device(index, variable, port):
    """(device, where the map comes from) for the port in force at load."""
    if port is not None:
        return port, "port="
    if variable in os.environ:
        return os.environ[variable], variable
    return DEFAULT_DEVICES[index], "the default"


def _check_port_at_load(module, index, variable, port):
    device, source = _port_device(index, variable, port)
    status = check_port(device)
    if status.state == "ready":
        return
    where = {"port=": "port=%r" % device, "the default": "the default %s; %s is unset" % (device, variable)}.get(
        source, "%s=%r" % (variable, device))
    hint = "; name the tty with port= or %s" % variable if source == "the default" else ""
    raise PortError("%s cannot use COM%d (%s): %s%s" % (module, index, where, status.detail, hint),
                    status.state, device)


def _mapped_in_process(real_path):
    """True when the dynamic loader already holds this file in the process
    (loaded by other code); False when unknown or not loaded."""
    try:
        with open("/proc/self/maps") as maps:
            return any(line.rstrip("\n").endswith(" " + real_path) for line in maps)
    except OSError:
        return False


# ---------------------------------------------------------------- loading

_loaded = {}  # module name -> its Driver: one copy of each module per process
_load_lock = threading.Lock()


def load(module="ACQDRV1", path=None, port=None, check_port=True):
    """Loads a deliverable and returns its `Driver`.

    module: "ACQDRV1" (COM1) or "ACQDRV2" (COM2), any case.
    path:   the library file, or a directory holding it. By default it is
            looked for in ACQDRV_LIBRARY_PATH (directories or files,
            os.pathsep-separated); else an installed library is taken (next
            to this package, under the prefix the package is installed in,
            under /usr/local, in the system loader's cache); else the
            repository's ordinary build out/build, then another build there
            that no sanitizer instruments; else the loader's own search.
            `Driver.found` says which it was.
    port:   the tty that the module's COM port maps to (sets ACQDRV_COM1 or
            ACQDRV_COM2 before the load), or a ser2net port by URL:
            rfc2217://HOST:PORT or socket://HOST:PORT. None keeps the map
            in force.
    check_port: look at the tty before the load, and raise PortError when it
            is missing, not a serial device, not ours to open or held by
            another program; a URL's server is asked first, and the load
            waits until it has let go of the look (see check_port), with
            PortError for no server, a port held by another host, a busy
            server, an unknown host or a Telnet URL at a raw server. False loads whatever the tty's state, as the
            library itself does: readings then fail with NoReply.

    The library opens its port once, when it is loaded into the process, so
    loading the module again returns the same Driver; asking then for another
    port raises PortMapConflict, and for another library file LoadError."""
    key = str(module).upper()
    if key not in MODULES:
        raise ValueError("module must be one of %s, not %r" % (", ".join(MODULES), module))
    index, variable = MODULES[key]
    if port is not None:
        port = os.fspath(port)

    with _load_lock:
        driver = _loaded.get(key)
        if driver is not None:
            # one copy per module: a second one would open the same port again
            if path is not None or os.environ.get("ACQDRV_LIBRARY_PATH"):
                target = _find_library(key, path)[0]
                if os.path.isabs(target) and os.path.realpath(target) != driver.path:
                    raise LoadError("%s is already loaded in this process from %s; a second copy from %s "
                                    "would open COM%d again" % (key, driver.path, target, index))
            return _same_port(driver, variable, port)

        target, found = _find_library(key, path)
        if os.path.isabs(target):
            real = os.path.realpath(target)
            if _mapped_in_process(real) and port is not None and port != os.environ.get(variable):
                raise PortMapConflict(
                    "%s was loaded in this process by other code, with the port map of that time; "
                    "%s=%s can no longer take effect" % (real, variable, port))
        if check_port:
            _check_port_at_load(key, index, variable, port)

        before = os.environ.get(variable)
        if port is not None:
            os.environ[variable] = port
        try:
            try:
                lib = _open(target)
            except OSError as e:
                if not os.path.isabs(target):
                    raise LoadError("no %s library found installed (next to the package, under /usr/local, "
                                    "in the loader's cache), in the build out/build, or by %s; set "
                                    "ACQDRV_LIBRARY_PATH or pass path= (%s)" % (key, found, e)) from e
                raise LoadError("cannot load %s: %s" % (target, e)) from e
            driver = Driver(lib, key, os.path.realpath(_loaded_file(lib, target)), os.environ.get(variable))
            driver.found = found
            if driver.port_index is not None and driver.port_index != index:
                raise LoadError("%s drives COM%d, not COM%d as %s does; load it as ACQDRV%d"
                                % (driver.path, driver.port_index, index, key, driver.port_index))
        except Exception:
            _restore(variable, before)
            raise
        _loaded[key] = driver
        return driver


def _same_port(driver, variable, port):
    if port is not None and port != driver.port:
        raise PortMapConflict(
            "%s is already loaded in this process with %s=%s; its port cannot change until the "
            "process ends (load it with port=%r in a new process)"
            % (driver.path, variable, driver.port or "(unset: the platform default)", port))
    return driver


def _restore(variable, value):
    if value is None:
        os.environ.pop(variable, None)
    else:
        os.environ[variable] = value


def _open(target):
    if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
        return ctypes.WinDLL(target)  # 32-bit Windows exports use stdcall
    return ctypes.CDLL(target)


def _loaded_file(lib, fallback):
    """The file the loader picked for a library opened by plain name."""
    if os.path.isabs(fallback):
        return fallback
    try:
        address = ctypes.cast(lib.TITRE, ctypes.c_void_p).value
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split()
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                if lo <= address < hi and len(fields) >= 6:
                    return fields[5]
    except (OSError, ValueError, AttributeError):
        pass
    return fallback


def _declare(lib):
    """Sets the C prototypes of the 21 entry points on lib (see acqdrv.h)."""
    i16, dbl, text = ctypes.c_int16, ctypes.c_double, ctypes.c_char_p
    p_dbl = ctypes.POINTER(ctypes.c_double)
    prototypes = {
        "DLLFUNCTIONDIRECTORY": (ctypes.POINTER(_DirectoryRow), [i16]),
        "EA": (i16, [i16]), "NEA": (text, [i16]),
        "EAD": (dbl, [i16]), "NEAD": (text, [i16]),
        "SA": (i16, [i16, i16]), "NSA": (text, [i16]),
        "SAD": (dbl, [i16, dbl]), "NSAD": (text, [i16]),
        "EB": (i16, [i16]), "NEB": (text, [i16]),
        "SB": (i16, [i16, i16]), "NSB": (text, [i16]),
        "DETAIL": (text, []), "TITRE": (text, []),
        "PEAD": (p_dbl, [i16]), "PSAD": (p_dbl, [i16, p_dbl]),
        "RSA": (i16, [i16]), "RSAD": (dbl, [i16]), "RSB": (i16, [i16]),
        "WEP": (i16, [i16]),
    }
    missing = []
    for name, (restype, argtypes) in prototypes.items():
        try:
            f = getattr(lib, name)
        except AttributeError:
            missing.append(name)
            continue
        f.restype, f.argtypes = restype, argtypes
    if missing:
        raise LoadError("%s does not export %s" % (lib._name, ", ".join(missing)))


def _call_text(function, args):
    return "%s(%s)" % (function, ", ".join(repr(a) for a in args))


# ---------------------------------------------------------------- the driver

class Driver:
    """The channel functions of one loaded deliverable.

    Attributes: `module` ("ACQDRV1" or "ACQDRV2"), `path` (the library file),
    `found` (how load() found it: "installed under /usr/local", "the build
    out/build", ...), `port` (the tty its COM port was mapped to at load, None
    for the platform's default), `raw` (the ctypes library with every entry
    point bound to its C prototype, for the library's results as they are).

    Channels, raw values and states are whole numbers: an int, a float
    without a fraction, or a text holding one ("3"); volts are anything
    float() takes (2.5, "2.5"). Other values raise InvalidChannel or
    InvalidValue without calling the library.

    Calls are serialised: the library does it for its own state, and the
    Driver holds a lock across each call and the copy of the text or real
    that the library hands back, which the next call would overwrite. Calls
    made through `raw` skip that lock."""

    def __init__(self, lib, module, path, port):
        _declare(lib)
        self.raw = lib
        self.module = module
        self.path = path
        self.found = None
        self.port = port
        self._lock = threading.RLock()
        title = self.title()
        m = re.search(r"Com(\d):", title)
        self.port_index = int(m.group(1)) if m else None

    def __repr__(self):
        return "<acqdrv.Driver %s %s port=%s>" % (self.module, self.path, self.port)

    # -- rejection and reply checks

    @staticmethod
    def _arg(function, value, args, kind=InvalidChannel):
        """A whole number that fits in 16 bits, from an int, an integral
        float or a text; ctypes would silently keep the low 16 bits of a
        larger number."""
        def refuse(why):
            raise kind("%s: %s; the library was not called" % (_call_text(function, args), why),
                       function, tuple(args), None, False)
        if isinstance(value, (str, bytes)):
            text = value.decode("ascii", "replace") if isinstance(value, bytes) else value
            try:
                value = int(text.strip(), 10)
            except ValueError:
                refuse("%r is not a whole number" % (text,))
        elif isinstance(value, float):
            if not value.is_integer():
                refuse("%r is not a whole number" % value)
            value = int(value)
        else:
            try:
                value = operator.index(value)
            except TypeError:
                # a Decimal or Fraction: taken as volts are, if it is whole
                if not hasattr(value, "__float__"):
                    raise TypeError("%s: a whole number is needed, not %s" % (_call_text(function, args),
                                                                              type(value).__name__)) from None
                try:
                    real = float(value)
                except (OverflowError, ValueError):
                    refuse("%r is not a whole number that fits in 16 bits" % (value,))
                if not real.is_integer():
                    refuse("%r is not a whole number" % (value,))
                value = int(real)
        if value not in INT16:
            refuse("%d does not fit in 16 bits" % value)
        return value

    @staticmethod
    def _volts_arg(function, value, args):
        """A real from anything float() takes; one too large for a double
        (10**400) is refused as a value rather than overflowing."""
        try:
            return float(value)
        except (OverflowError, ValueError) as e:
            raise InvalidValue("%s: %s; the library was not called" % (_call_text(function, args), e),
                               function, tuple(args), None, False) from None
        except TypeError:
            raise TypeError("%s: volts must be a number, not %s" % (_call_text(function, args),
                                                                    type(value).__name__)) from None

    @staticmethod
    def _reject(function, args, result, sent, kind, why):
        raise kind("%s rejected (%s); the library returned %r%s"
                   % (_call_text(function, args), why, result, ", after sending its command" if sent else ""),
                   function, tuple(args), result, sent)

    def _reply_text(self):
        # NEA hands back the raw text of the last reply, untouched by the port
        return decode_text(self.raw.NEA(0))

    def _check_reading(self, function, channel, result, scale=None):
        """Returns a reading, or raises NoReply / BadReply. The device sends
        counts of 0 to 255 (states 0 and 1), so every error value, and every
        number that garbage digits make outside that range, falls outside it.
        scale: the volts factor when the library has scaled the value (EAD,
        PEAD), None for the integer readings."""
        if scale is None:
            low, high = STATE_RANGE if function == "EB" else COUNT_RANGE
            reply_value = result
        else:
            low, high = 0.0, scale
            reply_value = result * 255 / scale
        if low <= result <= high:
            return result
        text = self._reply_text()
        whole = round(reply_value) if math.isfinite(reply_value) else None
        is_whole = whole is not None and abs(whole - reply_value) <= 1e-9 * max(1.0, abs(reply_value))
        # a line that ended in a carriage return came whole: the value is what the device sent
        complete = text.endswith("\r")
        if is_whole and whole == REPLY_NOT_NUMERIC and complete:
            raise BadReply("%s(%d): the reply %r holds no number (library result %r)"
                           % (function, channel, text, result),
                           function, channel, result, whole, text)
        if is_whole and REPLY_TIMEOUT_BASE - MAX_REPLY_LENGTH <= whole <= REPLY_TIMEOUT_BASE and not complete:
            raise NoReply("%s(%d): no reply line within a second, %d character(s) received (library result %r)"
                          % (function, channel, REPLY_TIMEOUT_BASE - whole, result),
                          function, channel, result, whole, text)
        unit = "" if scale is None else " V"
        raise BadReply("%s(%d): the reply %r gives %r%s, outside the channel's %g to %g%s: not a reading"
                       % (function, channel, text, result, unit, low, high, unit),
                       function, channel, result, whole if is_whole else reply_value, text)

    def _name(self, function, channel, accepted):
        ch = self._arg(function, channel, (channel,))
        with self._lock:
            text = decode_text(getattr(self.raw, function)(ch))
        if text == "" and ch not in accepted:
            self._reject(function, (channel,), "", False, InvalidChannel,
                         "channels are %d to %d" % (accepted[0], accepted[-1]))
        return text

    # -- analog inputs

    def ea(self, channel):
        """Raw reading of analog input 0-7, 0 to 255."""
        ch = self._arg("EA", channel, (channel,))
        with self._lock:
            result = self.raw.EA(ch)
            # with a valid channel -777 is a reply error value (77 characters, no CR)
            if ch not in ANALOG_INPUTS and result == INVALID_VALUE:
                self._reject("EA", (channel,), result, True, InvalidChannel, "analog inputs are 0 to 7")
            return self._check_reading("EA", ch, result)

    def ead(self, channel):
        """Reading of analog input 0-7 in volts, scaled by the channel's range
        (0-5 V on 0-3, 0-0.1 V on 4-5, 0-1 V on 6, 0-2 V on 7)."""
        ch = self._arg("EAD", channel, (channel,))
        with self._lock:
            return self._volts("EAD", ch, channel, self.raw.EAD(ch))

    def pead(self, channel):
        """As ead(), through the library's PEAD, which passes the real by address."""
        ch = self._arg("PEAD", channel, (channel,))
        with self._lock:
            return self._volts("PEAD", ch, channel, self.raw.PEAD(ch)[0])

    def _volts(self, function, ch, channel, result):
        if ch not in ANALOG_INPUTS:
            if result == float(INVALID_VALUE):
                self._reject(function, (channel,), result, True, InvalidChannel, "analog inputs are 0 to 7")
            return result
        return self._check_reading(function, ch, result, INPUT_SCALE[ch])

    def nea(self, channel):
        """The raw text of the last reply line that a reading collected,
        carriage return included ("128\\r"); "" before any reading."""
        return self._name("NEA", channel, ANALOG_INPUTS)

    def nead(self, channel):
        """Name of analog input 0-7 in volts, "Voie 3 (V)"."""
        return self._name("NEAD", channel, ANALOG_INPUTS)

    # -- analog output

    def sa(self, channel, raw):
        """Sets analog output 0 to a raw value and returns it. The library sends
        the command for every channel and value, and records the value, but
        accepts only channel 0 with 1 to 254: other arguments raise (with
        `sent` True) although the output has been commanded."""
        ch = self._arg("SA", channel, (channel, raw))
        value = self._arg("SA", raw, (channel, raw), InvalidValue)
        with self._lock:
            result = self.raw.SA(ch, value)
        if result == INVALID_VALUE:
            if ch != 0:
                self._reject("SA", (channel, raw), result, True, InvalidChannel, "the analog output is 0")
            self._reject("SA", (channel, raw), result, True, InvalidValue, "raw values are 1 to 254")
        return result

    def sad(self, channel, volts):
        """Sets analog output 0 in volts (0.0 to 5.0) and returns the volts."""
        ch = self._arg("SAD", channel, (channel, volts))
        value = self._volts_arg("SAD", volts, (channel, volts))
        with self._lock:
            result = self.raw.SAD(ch, value)
        return self._check_output("SAD", ch, channel, volts, value, result)

    def psad(self, channel, volts):
        """As sad(), through the library's PSAD, which passes reals by address."""
        ch = self._arg("PSAD", channel, (channel, volts))
        value = self._volts_arg("PSAD", volts, (channel, volts))
        arg = ctypes.c_double(value)
        with self._lock:
            result = self.raw.PSAD(ch, ctypes.byref(arg))[0]
        return self._check_output("PSAD", ch, channel, volts, value, result)

    def _check_output(self, function, ch, channel, volts, value, result):
        if result == float(INVALID_VALUE):
            if ch != 0:
                self._reject(function, (channel, volts), result, False, InvalidChannel, "the analog output is 0")
            if not 0.0 <= value <= OUTPUT_VOLTS_MAX:
                self._reject(function, (channel, volts), result, False, InvalidValue, "volts are 0.0 to 5.0")
        return result

    def rsa(self, channel):
        """The raw value last sent to analog output 0 (the library's record)."""
        ch = self._arg("RSA", channel, (channel,))
        with self._lock:
            result = self.raw.RSA(ch)
        # channel 0 reports the record, which SA may have set to -777 itself
        if ch != 0 and result == INVALID_VALUE:
            self._reject("RSA", (channel,), result, False, InvalidChannel, "the analog output is 0")
        return result

    def rsad(self, channel):
        """The value last sent to analog output 0, in volts."""
        ch = self._arg("RSAD", channel, (channel,))
        with self._lock:
            result = self.raw.RSAD(ch)
        if ch != 0 and result == float(INVALID_VALUE):
            self._reject("RSAD", (channel,), result, False, InvalidChannel, "the analog output is 0")
        return result

    def nsa(self, channel):
        """Name of analog output 0 as a raw value, "sortie analogique"."""
        return self._name("NSA", channel, range(1))

    def nsad(self, channel):
        """Name of analog output 0 in volts, "sortie 0-->5V"."""
        return self._name("NSAD", channel, range(1))

    # -- binary inputs and outputs

    def eb(self, channel):
        """State of binary input 0-5, 0 or 1."""
        ch = self._arg("EB", channel, (channel,))
        with self._lock:
            result = self.raw.EB(ch)
            if ch not in BINARY_CHANNELS and result == INVALID_VALUE:
                self._reject("EB", (channel,), result, True, InvalidChannel, "binary inputs are 0 to 5")
            return self._check_reading("EB", ch, result)

    def sb(self, channel, state):
        """Sets (1) or resets (0) binary output 0-5 and returns the state."""
        ch = self._arg("SB", channel, (channel, state))
        st = self._arg("SB", state, (channel, state), InvalidValue)
        with self._lock:
            result = self.raw.SB(ch, st)
        if result == INVALID_VALUE:
            if ch not in BINARY_CHANNELS:
                self._reject("SB", (channel, state), result, False, InvalidChannel, "binary outputs are 0 to 5")
            self._reject("SB", (channel, state), result, False, InvalidValue, "states are 0 and 1")
        return result

    def rsb(self, channel):
        """The state last given to binary output 0-5 (the library's record).
        The library reads only the low 8 bits of the number: 256 is output 0."""
        ch = self._arg("RSB", channel, (channel,))
        with self._lock:
            result = self.raw.RSB(ch)
        if result == INVALID_VALUE:
            self._reject("RSB", (channel,), result, False, InvalidChannel, "binary outputs are 0 to 5")
        return result

    def neb(self, channel):
        """Name of binary input 0-5: "Entrée binaire 2", followed by the raw
        text of the last reply once a reading has been made."""
        return self._name("NEB", channel, BINARY_CHANNELS)

    def nsb(self, channel):
        """Name of binary output 0-5, "sortie binaire 4"."""
        return self._name("NSB", channel, BINARY_CHANNELS)

    # -- identification, directory, unloading

    def detail(self):
        """Description of the library, naming the device and the port."""
        with self._lock:
            return decode_text(self.raw.DETAIL())

    def title(self):
        """Short title, "Orphy GTS, Com2:"."""
        with self._lock:
            return decode_text(self.raw.TITRE())

    def directory(self):
        """The function directory: a list of DirectoryEntry(signature, address),
        one per channel function (17), read up to the table's null row."""
        entries = []
        with self._lock:
            table = self.raw.DLLFUNCTIONDIRECTORY(0)
            for k in range(64):  # far beyond the 17 rows: a table without its end stops here
                row = table[k]
                if row.signature is None and row.entry is None:
                    return entries
                entries.append(DirectoryEntry(decode_text(row.signature), row.entry))
        raise AcqdrvError("the function directory has no end row within %d rows" % len(entries))

    def entry_address(self, name):
        """Address of an exported entry point, to compare with the directory."""
        return ctypes.cast(getattr(self.raw, name), ctypes.c_void_p).value

    def wep(self, reason=0):
        """Runs the library's unload step, which closes its port; readings
        afterwards get no reply. Returns 1."""
        with self._lock:
            return self.raw.WEP(self._arg("WEP", reason, (reason,), InvalidValue))
