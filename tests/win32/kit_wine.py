#!/usr/bin/env python3
"""The Windows kit as a user gets it: one ZIP unpacked into an empty folder
and run in a fresh Wine prefix of its own, with nothing but what the ZIP
holds. Its file list against the list docs/windows.md gives, the README's
line ends, every program's and DLL's imports, acq.exe (--version, ports, a
reading from a native orphysim on a free loopback port), the example host
built with mingw-w64 against the kit's CMake package, header and import
library and run against the same simulator, and the Python package of the
kit imported as the pure Python it is.

Ends with "kit (ARCH): N passed, M failed, T s"; exits non-zero on any failure.
"""
import argparse
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import wine_driver  # noqa: E402

# The DLLs Windows itself has, that a file of the kit may import.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "setupapi.dll", "user32.dll",
               "shell32.dll", "ole32.dll", "oleaut32.dll", "iphlpapi.dll", "bcrypt.dll", "crypt32.dll",
               "secur32.dll", "shlwapi.dll", "version.dll", "ntdll.dll", "cfgmgr32.dll"}
# The kit's own DLLs, that its programs load beside them.
KIT_DLLS = {"acqdrv1.dll", "acqdrv2.dll", "acqdrv_ports.dll"}
# The PE magic of each width (objdump -p): PE32, PE32+.
MAGIC = {"win32": "010b", "win64": "020b"}
# Input 0 at full scale, the others as the native tests read them.
SIM_OPTIONS = ["--value", "0=255", "--value", "3=51", "--bit", "2=1"]


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, function):
        """Runs one check: a function that returns None when it holds, else what went wrong."""
        try:
            problem = function()
        except Exception as e:  # a check that cannot run has failed
            problem = "%s: %s" % (type(e).__name__, e)
        if problem:
            print("FAILED: %s\n    %s" % (name, str(problem).replace("\n", "\n    ")))
            self.failed += 1
        else:
            print("ok: %s" % name)
            self.passed += 1


def documented_list(docs):
    """The kit's files as docs/windows.md lists them, between its two
    "kit files" comments: (pattern, optional), a pattern relative to the
    kit's folder, optional for a line that ends "(when built)"."""
    with open(docs, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- kit files -->\n```\n(.*?)```\n<!-- end of kit files -->", text, re.S)
    if not found:
        raise RuntimeError("docs/windows.md has no list of the kit's files")
    entries = []
    for line in found.group(1).splitlines():
        if line.strip():
            words = line.split(None, 1)
            entries.append((words[0], len(words) > 1 and "(when built)" in words[1]))
    return entries


def compare_with_docs(files, entries):
    problems = []
    for f in files:
        if not any(fnmatch.fnmatchcase(f, pattern) for pattern, _ in entries):
            problems.append("in the ZIP, not in the docs: " + f)
    for pattern, optional in entries:
        if not optional and not any(fnmatch.fnmatchcase(f, pattern) for f in files):
            problems.append("in the docs, not in the ZIP: " + pattern)
    return "\n".join(problems) or None


def imports_of(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    magic = re.search(r"^Magic\s+(\S+)", out, re.M)
    return magic.group(1) if magic else None, sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", out)})


class NetSimulator:
    """The native orphysim on a free loopback port."""

    def __init__(self, orphysim):
        self.process = subprocess.Popen([orphysim, "--listen", "socket://127.0.0.1:0"] + SIM_OPTIONS,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode().strip()
        if not line.startswith("LISTEN "):
            self.close()
            raise RuntimeError("the simulator did not listen: %r" % line)
        self.url = line[len("LISTEN "):]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zip", required=True, help="the kit's ZIP")
    parser.add_argument("--orphysim", required=True, help="the native simulator")
    parser.add_argument("--work", required=True, help="a folder of this run: the unpacked kit, its prefix")
    parser.add_argument("--arch", choices=("win32", "win64"), required=True)
    parser.add_argument("--toolchain", required=True, help="the mingw-w64 toolchain file of the width")
    parser.add_argument("--objdump", required=True, help="the width's objdump")
    args = parser.parse_args()
    started = time.monotonic()
    checks = Checks()

    work = os.path.abspath(args.work)
    env = wine_driver.wine_env(work, args.arch)
    env["WINEDLLOVERRIDES"] += ",winedbg.exe="
    # a fresh prefix: the last run's server, if one is left, ends with its prefix
    if os.path.isdir(env["WINEPREFIX"]):
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
    shutil.rmtree(work, ignore_errors=True)
    unpacked = os.path.join(work, "unpacked")
    os.makedirs(unpacked)
    name = os.path.basename(args.zip)[:-len(".zip")]
    version = re.match(r"acqdrv-([0-9.]+)-", name).group(1)
    with zipfile.ZipFile(args.zip) as z:
        z.extractall(unpacked)
        names = [n for n in z.namelist() if not n.endswith("/")]
    kit = os.path.join(unpacked, name)
    bin_dir = os.path.join(kit, "bin")

    def one_folder():
        outside = [n for n in names if not n.startswith(name + "/")]
        return "files outside %s/: %s" % (name, outside) if outside else None

    checks.check("the ZIP holds one folder, %s" % name, one_folder)
    files = sorted(n[len(name) + 1:] for n in names if n.startswith(name + "/"))
    checks.check("the ZIP's files are the list docs/windows.md gives",
                 lambda: compare_with_docs(files, documented_list(os.path.join(REPO, "docs", "windows.md"))))

    def readme():
        with open(os.path.join(kit, "README.txt"), "rb") as f:
            text = f.read()
        if text.count(b"\n") != text.count(b"\r\n") or b"\r\n" not in text:
            return "README.txt is not in CRLF line ends"
        for command in (b"bin\\acq.exe --version", b"bin\\acq.exe ports", b"bin\\acq.exe --port COM5 read"):
            if command not in text:
                return "README.txt does not give %r" % command
        return None

    checks.check("README.txt is CRLF and gives the first three commands", readme)

    def imports():
        problems = []
        for f in files:
            if not f.lower().endswith((".exe", ".dll")):
                continue
            magic, dlls = imports_of(args.objdump, os.path.join(kit, f))
            print("   %s: %s, imports %s" % (f, magic, " ".join(dlls)))
            if magic != MAGIC[args.arch]:
                problems.append("%s: PE magic %s, not %s" % (f, magic, MAGIC[args.arch]))
            foreign = [d for d in dlls if d not in SYSTEM_DLLS and not (f.endswith(".exe") and d in KIT_DLLS)]
            if foreign:
                problems.append("%s imports %s" % (f, ", ".join(foreign)))
        return "\n".join(problems) or None

    checks.check("every program and DLL is %s and imports only Windows' own DLLs" % args.arch, imports)

    def python_package():
        p = subprocess.run([sys.executable, "-c", "import acqdrv, acqdrv.__main__; print(acqdrv.__file__)"],
                           cwd=work, env=dict(os.environ, PYTHONPATH=os.path.join(kit, "python"),
                                              PYTHONDONTWRITEBYTECODE="1"),
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0 or not p.stdout.startswith(os.path.join(kit, "python")):
            return "import from the kit's python folder: %s%s" % (p.stdout, p.stderr)
        return None

    checks.check("the kit's python folder on PYTHONPATH gives the whole package", python_package)

    # a fresh prefix of the kit's own; COM1 and COM2, the modules' defaults,
    # mapped to paths of this run that no device stands behind
    for variable in ("ACQDRV_COM1", "ACQDRV_COM2", "ACQDRV_LIBRARY_PATH"):
        env.pop(variable, None)
    port_dir = os.path.join(work, "ports")
    os.makedirs(port_dir)
    wine_driver.prepare_prefix(work, env, {n: os.path.join(port_dir, "line%d" % n) for n in (1, 2)})
    acq_exe = os.path.join(bin_dir, "acq.exe")

    def wine(program, arguments, extra=None, timeout=120):
        run_env = dict(env)
        run_env.update(extra or {})
        try:
            p = subprocess.run(["wine", program] + arguments, cwd=kit, env=run_env, capture_output=True,
                               timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise RuntimeError("%s %s did not end within %d s (printed %r); %s"
                               % (os.path.basename(program), " ".join(arguments), timeout, (e.stdout or b"")[-300:],
                                  wine_driver.server_state(work, env))) from None
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def version_check():
        status, out, err = wine(acq_exe, ["--version"])
        if status != 0 or version not in out:
            return "exit %d, %r %r: no version %s" % (status, out, err, version)
        return None

    checks.check("acq.exe --version says %s" % version, version_check)

    def ports_check():
        status, out, err = wine(acq_exe, ["ports"])
        if status != 0 or "COM ports of the modules" not in out or "COM1 (ACQDRV1)" not in out:
            return "exit %d, %r %r" % (status, out, err)
        return None

    checks.check("acq.exe ports", ports_check)

    sim = NetSimulator(os.path.abspath(args.orphysim))
    try:
        def read_check():
            status, out, err = wine(acq_exe, ["--port", sim.url, "read"])
            # input 0 at full scale, input 3 at 51 counts, binary input 2 on
            wanted = [r"^  a0 .* 5\.0000 +255\r?$", r"^  a3 .* 1\.0000 +51\r?$", r"^  b2 .* 1\r?$"]
            missing = [w for w in wanted if not re.search(w, out, re.M)]
            if status != 0 or missing:
                return "exit %d, no %s in %r %r" % (status, missing, out, err)
            return None

        checks.check("acq.exe --port socket://127.0.0.1:PORT read, from the unpacked kit", read_check)

        build = os.path.join(work, "example")

        def example_check():
            configure = subprocess.run(
                ["cmake", "-S", os.path.join(kit, "examples"), "-B", build, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_TOOLCHAIN_FILE=" + os.path.abspath(args.toolchain),
                 "-Dacqdrv_DIR=" + os.path.join(kit, "lib", "cmake", "acqdrv"),
                 # one file to run, as the kit's own programs: no mingw run-time DLLs beside it
                 "-DCMAKE_EXE_LINKER_FLAGS=-static -static-libgcc -static-libstdc++"],
                capture_output=True, text=True)
            if configure.returncode != 0:
                return "configure: " + configure.stdout[-800:] + configure.stderr[-800:]
            made = subprocess.run(["cmake", "--build", build, "-j4"], capture_output=True, text=True)
            if made.returncode != 0:
                return "build: " + made.stdout[-1500:] + made.stderr[-800:]
            program = os.path.join(build, "orphy_readout.exe")
            _, dlls = imports_of(args.objdump, program)
            if "acqdrv1.dll" not in dlls:
                return "the example imports %s, not ACQDRV1.DLL" % dlls
            # the kit's bin on the program's PATH, as a user sets it
            status, out, err = wine(program, [], {"ACQDRV_COM1": sim.url,
                                                  "WINEPATH": "Z:" + bin_dir.replace("/", "\\")})
            wanted = ["Orphy GTS", "5.0000 V", "binary input 2: 1", "analog output: raw"]
            missing = [w for w in wanted if w not in out]
            if status != 0 or missing:
                return "exit %d, no %s in %r %r" % (status, missing, out, err)
            return None

        checks.check("examples/orphy_readout built against the kit with mingw-w64 reads the simulator", example_check)
    finally:
        sim.close()
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)

    print("kit (%s): %d passed, %d failed, %.0f s" % (args.arch, checks.passed, checks.failed,
                                                     time.monotonic() - started))
    sys.exit(0 if checks.failed == 0 else 1)


if __name__ == "__main__":
    main()
