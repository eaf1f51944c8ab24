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

The port rules (check_port, parse_port_url, list_ports) are acq's own, from
libacqdrv_ports beside the libraries. The package's modules: errors (the
exceptions), ports (the port rules), finding (where the libraries are),
loading (load) and driver (Driver).
"""

import ctypes  # noqa: F401  (tests patch acqdrv.ctypes and acqdrv.sys)
import sys  # noqa: F401

from .driver import (ANALOG_INPUTS, BINARY_CHANNELS, COUNT_RANGE, INPUT_SCALE, INT16, OUTPUT_VOLTS_MAX,
                     STATE_RANGE, DirectoryEntry, Driver, decode_text, _call_text, _declare)
from .errors import (INVALID_VALUE, MAX_REPLY_LENGTH, REPLY_NOT_NUMERIC, REPLY_TIMEOUT_BASE, AcqdrvError,
                     BadReply, DeviceError, InvalidChannel, InvalidValue, LoadError, NoReply, PortError,
                     PortMapConflict, Rejected)
from .finding import (DEFAULT_INSTALL_PREFIXES, MODULES, PORTS_DLL, PORTS_LIBRARY, _find_library, _fits_this_python,
                      _instrumented, _library_file_name, _package_dir)
from .loading import _loaded, _port_device, load
from .ports import (PortStatus, SerialPort, check_port, com_device_path, list_ports, parse_port_url,
                    port_device)

__all__ = [
    "load", "check_port", "com_device_path", "parse_port_url", "list_ports", "port_device", "Driver", "DirectoryEntry", "PortStatus",
    "SerialPort", "decode_text",
    "AcqdrvError", "LoadError", "PortError", "PortMapConflict",
    "Rejected", "InvalidChannel", "InvalidValue",
    "DeviceError", "NoReply", "BadReply",
    "INVALID_VALUE", "MODULES",
]

__version__ = "1.0.0"
