"""The install as users use it: `cmake --install` into a fresh prefix, the
example host in examples/ configured and built against it with
find_package(acqdrv), a program built with pkg-config, and the installed
acq and example run against the installed simulator.

Environment (set by CTest): BUILD_DIR, SOURCE_DIR, CMAKE, CMAKE_GENERATOR, CXX."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acq_support import Simulator  # noqa: E402
from install_support import CMAKE, InstalledCase, run  # noqa: E402

SOURCE_DIR = os.environ["SOURCE_DIR"]
GENERATOR = os.environ.get("CMAKE_GENERATOR", "")
CXX = os.environ.get("CXX", "c++")

PKG_PROGRAM = r"""
#include <acqdrv.h>
#include <cstdio>
int main() {
    std::printf("%s|%.4f\n", TITRE(), EAD(0));
    return 0;
}
"""


class TestInstall(InstalledCase):
    def installed(self, *parts):
        path = os.path.join(self.prefix, *parts)
        self.assertTrue(os.path.exists(path), path + " is not installed")
        return path

    def test_1_everything_is_installed(self):
        for name in ["libacqdrv1.so", "libacqdrv2.so", "libacqdrv_ports.so", "pkgconfig/acqdrv1.pc", "pkgconfig/acqdrv2.pc",
                     "cmake/acqdrv/acqdrvConfig.cmake", "cmake/acqdrv/acqdrvConfigVersion.cmake",
                     "cmake/acqdrv/acqdrvTargets.cmake"]:
            self.assertTrue(os.path.exists(os.path.join(self.libdir, name)), name)
        self.installed("include", "acqdrv.h")
        self.installed("bin", "acq")
        self.installed("bin", "orphysim")

    def test_2_example_built_with_find_package_runs_against_the_simulator(self):
        build = os.path.join(self.tmp, "example")
        configure = [CMAKE, "-S", os.path.join(SOURCE_DIR, "examples"), "-B", build,
                     "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_CXX_COMPILER=" + CXX]
        if GENERATOR:
            configure += ["-G", GENERATOR]
        run(configure)
        run([CMAKE, "--build", build])
        program = os.path.join(build, "orphy_readout")
        with Simulator("--value", "0=255", "--bit", "2=1", program=self.installed("bin", "orphysim")) as sim:
            env = dict(os.environ, ACQDRV_COM1=sim.path)
            env.pop("LD_LIBRARY_PATH", None)
            out = run([program], env=env).stdout
            self.assertIn("Orphy GTS, Com1:\n", out)
            self.assertIn("Voie 0 (V)   5.0000 V\n", out)
            self.assertIn("Voie 1 (V)   0.4706 V\n", out)
            self.assertIn("binary input 2: 1\n", out)
            self.assertIn("analog output: raw 128, 2.5098 V\n", out)
            self.assertIn("binary output 3: 1\n", out)
            self.assertEqual(sim.outputs(), (128, "000100"))

    def test_3_program_built_with_pkg_config(self):
        if shutil.which("pkg-config") is None:
            self.skipTest("pkg-config is not installed")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "acqdrv2"], env=env).stdout.split()
        self.assertIn("-lacqdrv2", flags)
        source = os.path.join(self.tmp, "pkg.cpp")
        with open(source, "w") as f:
            f.write(PKG_PROGRAM)
        program = os.path.join(self.tmp, "pkg")
        run([CXX, "-std=c++17", source, "-o", program, *flags])
        with Simulator("--value", "0=128", program=self.installed("bin", "orphysim")) as sim:
            env = dict(os.environ, ACQDRV_COM2=sim.path, LD_LIBRARY_PATH=self.libdir)
            self.assertEqual(run([program], env=env).stdout, "Orphy GTS, Com2:|2.5098\n")

    def test_4_installed_acq_finds_the_installed_library_and_simulator(self):
        acq = self.installed("bin", "acq")
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        with Simulator("--value", "3=51", program=self.installed("bin", "orphysim")) as sim:
            info = run([acq, "--port", sim.path, "info"], env=env).stdout
            self.assertIn("Library      %s (in the installation's library directory)"
                          % os.path.realpath(os.path.join(self.libdir, "libacqdrv1.so")), info)
            data = json.loads(run([acq, "--port", sim.path, "read", "3", "--json"], env=env).stdout)
            self.assertEqual(data["readings"][0]["value"], 1.0)
        demo = run([acq, "demo", "--passes", "1"], env=env).stdout
        self.assertIn("Simulated Orphy GTS (%s)" % os.path.realpath(self.installed("bin", "orphysim")), demo)
        self.assertIn("Tour done", demo)

    def test_4_installed_experiments_pass_the_installed_check(self):
        folder = self.installed("share", "acqdrv", "experiments")
        names = sorted(os.listdir(folder))
        self.assertEqual(names, ["capacitor_discharge.toml", "cooling_curve.toml", "light_survey.toml"])
        for name in names:
            out = run([self.installed("bin", "acq"), "check", os.path.join(folder, name)]).stdout
            self.assertTrue(out.startswith(os.path.join(folder, name) + ": \""), out)

    def test_5_installed_acq_without_its_library_says_so(self):
        acq = self.installed("bin", "acq")
        moved = os.path.join(self.tmp, "libacqdrv2.so.away")
        os.rename(os.path.join(self.libdir, "libacqdrv2.so"), moved)
        try:
            env = dict(os.environ)
            env.pop("LD_LIBRARY_PATH", None)
            result = subprocess.run([acq, "--module", "ACQDRV2", "outputs"], capture_output=True, text=True,
                                    env=env, timeout=30)
            self.assertEqual(result.returncode, 1)
            self.assertIn("library for module ACQDRV2 not found: no libacqdrv2.so in", result.stderr)
        finally:
            os.rename(moved, os.path.join(self.libdir, "libacqdrv2.so"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
