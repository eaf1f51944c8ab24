"""Where the libraries are: the deliverable a module names, of this
interpreter's width on Windows, and the port rules shipped beside it."""

import ctypes
import ctypes.util
import glob
import os
import struct
import sys

from .errors import LoadError

# Module name -> (port index, environment variable of the port map).
MODULES = {"ACQDRV1": (1, "ACQDRV_COM1"), "ACQDRV2": (2, "ACQDRV_COM2")}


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


# The port rules of the host tools, shipped beside the deliverables.
PORTS_LIBRARY = "libacqdrv_ports.so"
# Their name on Windows, where both widths carry it, as the DLLs do.
PORTS_DLL = "acqdrv_ports.dll"


def ports_library_name():
    """The port rules' file name on this system."""
    return PORTS_DLL if sys.platform == "win32" else PORTS_LIBRARY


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
    installed library (next to this package, on Windows in the kit's bin
    folder beside the package's python folder, under the prefix the package is
    installed in, under the default prefix /usr/local, then the system
    loader's cache), then the ordinary build out/build of the repository this
    package lies in, then any other build there that no sanitizer or fuzzer
    instruments; last the plain file name, for the loader's own search."""
    index = MODULES[module][0]
    file_name = _library_file_name(index)
    what = module
    if path is not None:
        path = os.fspath(path)
        if os.path.isdir(path):
            path = os.path.join(path, file_name)
        if not os.path.isfile(path):
            raise LoadError("no %s library at %s" % (what, path))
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
    return _search(file_name, "acqdrv%d" % index)


def _search(file_name, loader_name):
    """The installed copy of file_name, else the checkout's build; else the
    plain name, for the loader's own search."""
    here = _package_dir()
    candidates = [(os.path.join(here, file_name), "installed next to the package")]
    # the Windows kit: python/acqdrv beside bin/, which holds the DLLs
    kit_bin = os.path.join(os.path.dirname(os.path.dirname(here)), "bin")
    if sys.platform == "win32":
        candidates.append((os.path.join(kit_bin, file_name), "in the kit, %s" % kit_bin))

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

    system = ctypes.util.find_library(loader_name)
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
