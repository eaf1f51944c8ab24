"""The channel functions of a loaded deliverable with Python types: its
texts decoded, its rejections and failed readings raised as exceptions."""

import ctypes
import math
import operator
import re
import threading
from collections import namedtuple

from .errors import (AcqdrvError, BadReply, InvalidChannel, InvalidValue, LoadError, NoReply, INVALID_VALUE,
                     MAX_REPLY_LENGTH, REPLY_NOT_NUMERIC, REPLY_TIMEOUT_BASE)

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

    def __init__(self, lib, module, path, port, device=None):
        _declare(lib)
        self.raw = lib
        self.module = module
        self.path = path
        self.found = None
        self.port = port
        self.device = device
        self._lock = threading.RLock()
        self._closed = False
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
        on = self._on_port()
        whole = round(reply_value) if math.isfinite(reply_value) else None
        is_whole = whole is not None and abs(whole - reply_value) <= 1e-9 * max(1.0, abs(reply_value))
        # a line that ended in a carriage return came whole: the value is what the device sent
        complete = text.endswith("\r")
        if is_whole and whole == REPLY_NOT_NUMERIC and complete:
            raise BadReply("%s(%d)%s: the reply %r holds no number (library result %r)"
                           % (function, channel, on, text, result),
                           function, channel, result, whole, text)
        if is_whole and REPLY_TIMEOUT_BASE - MAX_REPLY_LENGTH <= whole <= REPLY_TIMEOUT_BASE and not complete:
            received = REPLY_TIMEOUT_BASE - whole
            hint = (": is the interface connected to this port and switched on?" if received == 0 else
                    ": characters came but no carriage return ended them")
            raise NoReply("%s(%d)%s: no reply line within a second, %d character(s) received (library result %r)%s"
                          % (function, channel, on, received, result, hint),
                          function, channel, result, whole, text)
        unit = "" if scale is None else " V"
        raise BadReply("%s(%d)%s: the reply %r gives %r%s, outside the channel's %g to %g%s: not a reading"
                       % (function, channel, on, text, result, unit, low, high, unit),
                       function, channel, result, whole if is_whole else reply_value, text)

    def _on_port(self):
        """" on COM1 (/dev/ttyUSB0)", the port a reading went to, as acq names it."""
        if self.port_index is None:
            return ""
        return " on COM%d (%s)" % (self.port_index, self.device) if self.device else " on COM%d" % self.port_index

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

    def close(self):
        """Runs the library's unload step once (its port is closed); later
        calls do nothing. The library stays in the process, as a system
        loader keeps it: loading the module again returns this Driver, whose
        readings then get no reply."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self.raw.WEP(0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
