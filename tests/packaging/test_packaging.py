"""The install as the shared-library conventions and the Python package have
it: `cmake --install` into a fresh prefix; the versioned library names; a C
program built with pkg-config that runs without LD_LIBRARY_PATH and reads
failures with the header's helpers; the example host built with
find_package against a silent device; the Python package that cmake
installed, and one that pip installed with no package index, each finding
the installed library.

Environment (set by CTest): BUILD_DIR, SOURCE_DIR, CMAKE, CMAKE_GENERATOR,
CXX, CC (may be empty), ORPHYSIM."""
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "cli"))
from acq_support import Simulator  # noqa: E402
from install_support import CMAKE, InstalledCase, run  # noqa: E402

GENERATOR = os.environ.get("CMAKE_GENERATOR", "")
CXX = os.environ.get("CXX", "c++")
CC = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")

# A C program (the header in C, its helpers) that reads input 4, the 0-0.1 V
# input on which a silent device reads only -0.2745 V.
C_PROGRAM = r"""
#include <acqdrv.h>
#include <stdio.h>
int main(void) {
    double volts = EAD(4);
    AcqdrvReading reading = acqdrv_ead_check(4, volts, NEA(4));
    printf("%s|%.4f|%s\n", TITRE(), volts, acqdrv_reading_text(reading));
    return reading == ACQDRV_READING_OK ? 0 : 1;
}
"""


def without_search_paths():
    env = dict(os.environ)
    for name in ("LD_LIBRARY_PATH", "ACQDRV_LIBRARY_PATH", "PYTHONPATH", "ACQDRV_COM1", "ACQDRV_COM2"):
        env.pop(name, None)
    return env


def pip_interpreter():
    """An interpreter with pip, setuptools and wheel: Debian's python3 first."""
    for python in ("/usr/bin/python3", sys.executable):
        if not python or not os.path.exists(python):
            continue
        # setuptools before pip: pip's own import of distutils would trip setuptools' check
        if subprocess.run([python, "-c", "import setuptools, wheel"], capture_output=True).returncode == 0 and \
                subprocess.run([python, "-m", "pip", "--version"], capture_output=True).returncode == 0:
            return python
    return None


class TestPackaging(InstalledCase):
    TMP_PREFIX = "acqdrv-packaging-"

    def test_versioned_library_names(self):
        for n in (1, 2):
            with self.subTest(library=n):
                plain = os.path.join(self.libdir, "libacqdrv%d.so" % n)
                self.assertEqual(os.readlink(plain), "libacqdrv%d.so.1" % n)
                self.assertEqual(os.readlink(plain + ".1"), "libacqdrv%d.so.1.0.0" % n)
                self.assertTrue(os.path.isfile(plain + ".1.0.0") and not os.path.islink(plain + ".1.0.0"))
                dynamic = run(["readelf", "-d", plain + ".1.0.0"]).stdout
                self.assertIn("Library soname: [libacqdrv%d.so.1]" % n, dynamic)
        # a host that loads the library by its plain name still finds it
        loaded = run([sys.executable, "-c", "import ctypes; lib = ctypes.CDLL('libacqdrv2.so'); "
                      "lib.TITRE.restype = ctypes.c_char_p; print(lib.TITRE().decode())"],
                     env=dict(without_search_paths(), LD_LIBRARY_PATH=self.libdir, ACQDRV_COM2="/dev/null"))
        self.assertEqual(loaded.stdout, "Orphy GTS, Com2:\n")

    def test_pkg_config_program_runs_without_ld_library_path(self):
        if shutil.which("pkg-config") is None or CC is None:
            self.skipTest("needs pkg-config and a C compiler")
        env = dict(without_search_paths(), PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "acqdrv2"], env=env).stdout.split()
        prefix = os.path.realpath(self.prefix)
        # plain paths: no ${pcfiledir}/../.. left in what a build log shows
        self.assertEqual(flags, ["-I%s/include" % prefix, "-L%s" % os.path.realpath(self.libdir),
                                 "-Wl,-rpath,%s" % os.path.realpath(self.libdir), "-lacqdrv2"])
        source = os.path.join(self.tmp, "reader.c")
        with open(source, "w") as f:
            f.write(C_PROGRAM)
        program = os.path.join(self.tmp, "reader")
        run([CC, "-std=c99", "-Wall", "-Wextra", "-Werror", source, "-o", program, *flags])
        rows = [
            (("--value", "4=255"), 0, "Orphy GTS, Com2:|0.1000|ok\n", "a reading at the top of the range"),
            (("--fault", "silent"), 1, "Orphy GTS, Com2:|-0.2745|no reply\n", "a silent device, told apart"),
        ]
        for options, status, output, why in rows:
            with self.subTest(why=why), Simulator(*options) as sim:
                result = run([program], env=dict(env, ACQDRV_COM2=sim.path), check=False)
                self.assertEqual((result.returncode, result.stdout), (status, output), result.stderr)

    def test_example_reports_a_failure_on_every_input(self):
        build = os.path.join(self.tmp, "example")
        configure = [CMAKE, "-S", os.path.join(SOURCE_DIR, "examples"), "-B", build,
                     "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_CXX_COMPILER=" + CXX]
        if GENERATOR:
            configure += ["-G", GENERATOR]
        run(configure)
        run([CMAKE, "--build", build])
        with Simulator("--fault", "silent") as sim:
            result = run([os.path.join(build, "orphy_readout")], env=dict(without_search_paths(), ACQDRV_COM1=sim.path),
                         check=False)
        self.assertEqual(result.returncode, 1)
        for channel in range(8):
            self.assertIn("Voie %d (V)   no reply\n" % channel, result.stdout)
        for line in range(6):
            self.assertIn("binary input %d: no reply\n" % line, result.stdout)

    def python_info(self, site, sim):
        env = dict(without_search_paths(), PYTHONPATH=site)
        return run([sys.executable, "-m", "acqdrv", "info", "--module", "ACQDRV2", "--port", sim.path],
                   env=env, cwd=self.tmp)

    def test_python_package_from_cmake_install_finds_the_installed_library(self):
        packages = glob.glob(os.path.join(self.prefix, "lib", "python3*", "*-packages", "acqdrv", "__init__.py"))
        self.assertEqual(len(packages), 1, packages)
        site = os.path.dirname(os.path.dirname(packages[0]))
        self.assertTrue(os.path.isfile(os.path.join(site, "acqdrv", "__main__.py")))
        with Simulator() as sim:
            info = self.python_info(site, sim).stdout
        library = os.path.realpath(os.path.join(self.libdir, "libacqdrv2.so"))
        self.assertIn("library:   %s (installed under %s, as the package is)\n" % (library, self.prefix), info)
        self.assertIn("module:    ACQDRV2, COM2\n", info)
        self.assertIn("port:      COM2 -> %s (from --port): ready\n" % sim.path, info, "the installed port rules")

    def test_pip_installs_the_package_with_no_index(self):
        python = pip_interpreter()
        if python is None:
            self.skipTest("no interpreter with pip, setuptools and wheel (Debian: python3-pip)")
        # a folder of the prefix that holds site-packages, as a pip prefix install makes it
        site = os.path.join(self.libdir, "pip-python", "site-packages")
        work = os.path.join(self.tmp, "python-source")
        shutil.copytree(os.path.join(SOURCE_DIR, "python"), work, ignore=shutil.ignore_patterns("__pycache__", "build",
                                                                                             "*.egg-info"))
        result = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                      "--target", site, work], env=without_search_paths())
        self.assertIn("Successfully installed acqdrv-1.0.0", result.stdout)
        self.assertFalse(os.path.exists(os.path.join(site, "tests")), "only the package is installed")
        with Simulator() as sim:
            info = self.python_info(site, sim).stdout
        self.assertIn("library:   %s (installed under %s, as the package is)\n"
                      % (os.path.realpath(os.path.join(self.libdir, "libacqdrv2.so")), self.prefix), info)
        self.assertIn("port:      COM2 -> %s (from --port): ready\n" % sim.path, info, "the installed port rules")

    def test_the_port_rules_are_installed_beside_the_libraries(self):
        rules = os.path.join(self.libdir, "libacqdrv_ports.so")
        self.assertTrue(os.path.isfile(rules), rules)
        exported = run(["nm", "-D", "--defined-only", rules]).stdout.split("\n")
        names = sorted(line.split()[-1] for line in exported if " T " in line)
        self.assertTrue(names and all(name.startswith("acqdrv_ports_") for name in names), names)
        # the package, from the install alone, uses that file and no other
        site = glob.glob(os.path.join(self.prefix, "lib", "python3*", "*-packages"))[0]
        used = run([sys.executable, "-c", "import acqdrv.ports as p; p.check_port('/dev/null'); print(p.rules()._name)"],
                   env=dict(without_search_paths(), PYTHONPATH=site), cwd=self.tmp).stdout.strip()
        self.assertEqual(os.path.realpath(used), os.path.realpath(rules))


if __name__ == "__main__":
    unittest.main(verbosity=2)
