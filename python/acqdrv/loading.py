"""Loading a deliverable into this process: one copy of each module, its
port looked at first with the port rules, its port map set as asked."""

import ctypes
import os
import sys
import threading

from . import ports
from .driver import Driver
from .errors import LoadError, PortError, PortMapConflict
from .finding import MODULES, _find_library


def _port_device(index, port):
    """(device, where the map comes from) for the port in force at load: an
    explicit port= as it stands (an empty one is refused as a path), else the
    port map as the library reads it."""
    if port is not None:
        return port, "port="
    return ports.port_device(index)


def _check_port_at_load(module, index, variable, port, beside):
    device, source = _port_device(index, port)
    status = ports.check_port(device, beside=beside)
    if status.state in ("ready", ports.UNCHECKED):
        return
    if source == "port=":
        where = "port=%r" % device
    elif source.startswith("the default"):
        where = "the default %s%s" % (device, source[len("the default"):] or "; %s is unset" % variable)
    else:
        where = "%s=%r" % (variable, device)
    hint = "; name the tty with port= or %s" % variable if source.startswith("the default") else ""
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
            _check_port_at_load(key, index, variable, port, target)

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
            driver = Driver(lib, key, os.path.realpath(_loaded_file(lib, target)), os.environ.get(variable),
                            _port_device(index, port)[0])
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
