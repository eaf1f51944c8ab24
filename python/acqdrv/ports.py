"""The port rules: what a tty path or network port URL is worth before the
library loads, the serial ports of this computer and the port map. They are
acq's own, from libacqdrv_ports (shipped beside the deliverables), so the
package and acq say the same of a port, in the same words."""

import ctypes
import os
import re
import struct
import sys
import threading
from collections import namedtuple

from . import finding

PortStatus = namedtuple("PortStatus", "state detail")
PortStatus.__doc__ = """What check_port found: `state` one word ("ready",
"missing", "not a serial device", "access denied", "held by another program",
"no device", "no server", "no answer", "unknown host", "busy", "not a Telnet
server", "not a port URL"; "unchecked" where the port rules are not at hand),
`detail` a sentence for the user ("" when a tty is ready; for a ready network
port, what applies to its line, then any warning)."""

SerialPort = namedtuple("SerialPort", "path kind description use aliases")
SerialPort.__doc__ = """A serial port of this computer, as acq ports lists it:
`path` ("/dev/ttyUSB0"), `kind` ("USB adapter", "built-in", "serial port"),
`description` ("FT232R USB UART (0403:6001)"), `use` ("free", "held by
another program (pid 1234, minicom)", ...), `aliases` (its /dev/serial/by-id
names)."""

# The state a check gives where libacqdrv_ports cannot be loaded (Windows,
# where the host tools are not built): the load goes on, as the library does.
UNCHECKED = "unchecked"
# The room for the texts the rules hand back; a longer one is asked again.
_TEXT_ROOM = 1 << 16
_TEXT_CAPACITY = 2048  # ACQDRV_PORT_TEXT_CAPACITY


class _Status(ctypes.Structure):
    _fields_ = [("state", ctypes.c_int), ("word", ctypes.c_char * 64),
                ("detail", ctypes.c_char * _TEXT_CAPACITY), ("note", ctypes.c_char * _TEXT_CAPACITY),
                ("warning", ctypes.c_char * _TEXT_CAPACITY)]


_rules = None
_rules_why = None
_rules_lock = threading.Lock()


def _declare(lib):
    size, text, num = ctypes.c_size_t, ctypes.c_char_p, ctypes.c_int
    lib.acqdrv_ports_check.restype, lib.acqdrv_ports_check.argtypes = num, [text, ctypes.POINTER(_Status)]
    lib.acqdrv_ports_parse_url.restype = num
    lib.acqdrv_ports_parse_url.argtypes = [text, text, size, text, size, ctypes.POINTER(num), text, size]
    lib.acqdrv_ports_map.restype, lib.acqdrv_ports_map.argtypes = size, [num, text, text, text, size, text, size]
    lib.acqdrv_ports_variable.restype, lib.acqdrv_ports_variable.argtypes = text, [num]
    lib.acqdrv_ports_default.restype, lib.acqdrv_ports_default.argtypes = text, [num]
    lib.acqdrv_ports_list.restype, lib.acqdrv_ports_list.argtypes = size, [text, size]
    lib.acqdrv_ports_report.restype, lib.acqdrv_ports_report.argtypes = size, [num, text, text, text, size]
    return lib


def _candidates(beside):
    """Where the port rules may be: beside the deliverable about to be loaded,
    beside the one each module would load, then the search for any library."""
    folders = [os.path.dirname(os.path.realpath(beside))] if beside and os.path.isabs(beside) else []
    for module in finding.MODULES:
        try:
            target = finding._find_library(module, None)[0]
        except finding.LoadError:
            continue
        if os.path.isabs(target):
            folders += [os.path.dirname(target), os.path.dirname(os.path.realpath(target))]
    found = [os.path.join(folder, finding.PORTS_LIBRARY) for folder in folders]
    found.append(finding._search(finding.PORTS_LIBRARY, "acqdrv_ports")[0])
    return found


def rules(beside=None):
    """The loaded libacqdrv_ports, or None (then `rules_missing()` says why).
    beside: a deliverable's file, whose folder is looked in first."""
    global _rules, _rules_why
    with _rules_lock:
        if _rules is not None:
            return _rules
        if sys.platform == "win32":
            _rules_why = "the port rules (libacqdrv_ports) are not built for Windows"
            return None
        tried = []
        for candidate in _candidates(beside):
            if os.path.isabs(candidate) and not os.path.isfile(candidate):
                continue
            try:
                _rules = _declare(ctypes.CDLL(candidate))
                return _rules
            except (OSError, AttributeError) as e:
                tried.append("%s (%s)" % (candidate, e))
        _rules_why = "no %s found beside the libraries%s" % (finding.PORTS_LIBRARY,
                                                                ": " + "; ".join(tried) if tried else "")
        return None


def rules_missing():
    """Why the port rules could not be loaded; None when they were."""
    return None if _rules is not None else _rules_why


def _text(data):
    return data.decode("utf-8", "replace")


def _fill(call, *args):
    """A text the rules write into a buffer, asked again when it did not fit."""
    room = _TEXT_ROOM
    while True:
        buffer = ctypes.create_string_buffer(room)
        length = call(*args, buffer, room)
        if length < room:
            return _text(buffer.value)
        room = length + 1


def _encode(text):
    return None if text is None else os.fsencode(text)


# The COM port names of Windows, as the library takes them from its port map:
# COM1 to COM256 in any case, or the same in the device form \\.\COMn.
_COM_NAME = re.compile(r"(?:\\\\\.\\)?COM([1-9][0-9]{0,2})\Z", re.IGNORECASE | re.ASCII)
_MAX_COM_NUMBER = 256
# "scheme://...": a URL rather than a port name
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")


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


def check_port(device, beside=None):
    """Looks at a tty the way the library will take it, and lets go of it, as
    acq does: opens it without waiting for a carrier, tries the lock and the
    exclusive mode that the library takes. Never blocks, never sends
    anything. A console, /dev/tty, /dev/ptmx, this program's own terminal and
    a path too long to open are refused unopened. A permission problem names
    who may open the device (its real owner, group and mode).

    A network port (rfc2217://HOST:PORT, socket://HOST:PORT) is looked at by
    connecting to its server with the library's own settings (9600 8N1), no
    data byte sent, and returns once the server has let go of the look. A
    server that serves another host and says so is "held by another
    program"; a Telnet server that takes the connection and does not greet it
    within 4 s is "busy"; one that speaks no Telnet at all is "not a Telnet
    server"; a host name that does not resolve is "unknown host", with the
    resolver's reason. On Windows a COM port name (COM1 to COM256, \\\\.\\COMn)
    is opened and let go as the library opens it; any other name that is no
    URL is "not a serial device". Returns a PortStatus."""
    device = os.fspath(device)
    # on Windows a COM port name is looked at here, by the library's rule
    if sys.platform == "win32" and not _URL.match(device):
        return _check_com_port(device)
    lib = rules(beside)
    if lib is None:
        return PortStatus(UNCHECKED, rules_missing())
    found = _Status()
    lib.acqdrv_ports_check(_encode(device), ctypes.byref(found))
    if found.state == 0:
        return PortStatus("ready", "; ".join(_text(t) for t in (found.note, found.warning) if t))
    return PortStatus(_text(found.word), _text(found.detail))


def parse_port_url(text):
    """(scheme, host, port) of a network port name, the scheme in lower case;
    None for a text that is no URL; ValueError for a URL that is not one of
    rfc2217://HOST:PORT and socket://HOST:PORT (PORT 1 to 65535).
        parse_port_url("rfc2217://127.0.0.1:2217") -> ("rfc2217", "127.0.0.1", 2217)
        parse_port_url("socket://[::1]:3001/")     -> ("socket", "::1", 3001)
        parse_port_url("/dev/ttyUSB0")             -> None"""
    lib = rules()
    if lib is None:
        raise finding.LoadError(rules_missing())
    scheme, host, problem = (ctypes.create_string_buffer(n) for n in (16, 256, _TEXT_CAPACITY))
    port = ctypes.c_int(0)
    kind = lib.acqdrv_ports_parse_url(_encode(os.fspath(text)), scheme, 16, host, 256, ctypes.byref(port), problem,
                                      _TEXT_CAPACITY)
    if kind == 0:
        return None
    if kind < 0:
        raise ValueError(_text(problem.value))
    return _text(scheme.value), _text(host.value), port.value


def port_device(index, given=None, given_source="port="):
    """(device, where it comes from) for COM port index as the library will
    map it: given (a port= that the load sets), else the variable, else the
    default; an empty variable is the default, as the library takes it. The
    source is "port=", "ACQDRV_COM1", "the default" or "the default, as
    ACQDRV_COM1 is empty"."""
    lib = rules()
    if lib is None:
        variable = finding.MODULES["ACQDRV%d" % index][1]
        if given:
            return given, given_source
        if os.environ.get(variable):
            return os.environ[variable], variable
        return None, "the default"
    source = ctypes.create_string_buffer(256)
    device = _fill(lambda buffer, room: lib.acqdrv_ports_map(index, _encode(given), _encode(given_source), buffer,
                                                             room, source, 256))
    return device, _text(source.value)


def list_ports():
    """The serial ports of this computer, as `acq ports` lists them: a list
    of SerialPort. Opens none of them."""
    lib = rules()
    if lib is None:
        raise finding.LoadError(rules_missing())
    ports = []
    for line in _fill(lib.acqdrv_ports_list).splitlines():
        path, kind, description, use, *aliases = line.split("\t")
        ports.append(SerialPort(path, kind, description, use, tuple(aliases)))
    return ports


def ports_report(index, given=None, given_source="--port"):
    """The text of `acq ports`: the serial ports, then each module's COM
    port with its map and state; COM port index with given applied."""
    lib = rules()
    if lib is None:
        raise finding.LoadError(rules_missing())
    return _fill(lambda buffer, room: lib.acqdrv_ports_report(index, _encode(given), _encode(given_source), buffer,
                                                              room))
