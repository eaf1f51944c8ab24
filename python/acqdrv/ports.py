"""The port rules: what a tty path or network port URL is worth before the
library loads, the serial ports of this computer and the port map. They are
acq's own, from libacqdrv_ports.so (acqdrv_ports.dll on Windows, shipped
beside the deliverables), so the package and acq say the same of a port, in
the same words, COM port names included."""

import ctypes
import os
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

# The state a check gives where the port rules cannot be loaded (a library
# copied without them): the load goes on, as the library does.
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
    lib.acqdrv_ports_com_path.restype, lib.acqdrv_ports_com_path.argtypes = size, [text, text, size]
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
    name = finding.ports_library_name()
    found = [os.path.join(folder, name) for folder in folders]
    found.append(finding._search(name, "acqdrv_ports")[0])
    return found


def rules(beside=None):
    """The loaded port rules (libacqdrv_ports.so, acqdrv_ports.dll of this
    interpreter's width on Windows), or None (then `rules_missing()` says
    why). beside: a deliverable's file, whose folder is looked in first."""
    global _rules, _rules_why
    with _rules_lock:
        if _rules is not None:
            return _rules
        tried = []
        for candidate in _candidates(beside):
            if os.path.isabs(candidate) and not os.path.isfile(candidate):
                continue
            if os.path.isabs(candidate) and not finding._fits_this_python(candidate):
                tried.append("%s (not a %d-bit DLL)" % (candidate, 8 * ctypes.sizeof(ctypes.c_void_p)))
                continue
            try:
                _rules = _declare(ctypes.CDLL(candidate))
                return _rules
            except (OSError, AttributeError) as e:
                tried.append("%s (%s)" % (candidate, e))
        _rules_why = "no %s found beside the libraries%s" % (finding.ports_library_name(),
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


def com_device_path(name):
    """The device path a Windows COM port name opens by, the one form that
    works from COM10 on; None for any other name. The DLLs' own rule, from
    the port rules (the same answer on every system).
      "COM5" -> "\\\\.\\COM5"; "com12" -> "\\\\.\\COM12"; "COM0", "COM05", "COM1:", "LPT1" -> None"""
    lib = rules()
    if lib is None:
        raise finding.LoadError(rules_missing())
    path = ctypes.create_string_buffer(16)
    if lib.acqdrv_ports_com_path(_encode(os.fspath(name)), path, 16) == 0:
        return None
    return _text(path.value)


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
    is opened and let go as the library opens it (exclusive, overlapped): a
    port that another program has open is "held by another program"; any
    other name that is no URL is "not a serial device". Returns a
    PortStatus; "unchecked", with the reason, where the port rules are
    missing."""
    device = os.fspath(device)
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
