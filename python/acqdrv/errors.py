"""The exceptions of the acqdrv package, and the library's error values
they carry."""

# The library's mark for a rejected channel or value, as integer and as real.
INVALID_VALUE = -777
# A reply line that does not come within a second gives -(700 + characters
# received); the library keeps at most 255 characters of a reply.
REPLY_TIMEOUT_BASE = -700
MAX_REPLY_LENGTH = 255
# A complete reply line without a number in it.
REPLY_NOT_NUMERIC = -771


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
