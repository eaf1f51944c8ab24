"""The build installed for the install and packaging tests: `cmake --install`
into a fresh prefix of the test class's own, and commands run to their end
that show their output when they fail.

Environment (set by CTest): BUILD_DIR, CMAKE."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["BUILD_DIR"]
CMAKE = os.environ.get("CMAKE", "cmake")


def run(command, env=None, cwd=None, check=True, timeout=240):
    result = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d)\n%s\n%s" % (" ".join(command), result.returncode,
                                                          result.stdout, result.stderr))
    return result


class InstalledCase(unittest.TestCase):
    """The build installed once for the class into prefix, inside tmp (named
    after TMP_PREFIX), which goes when the class is done; libdir is the
    folder that holds libacqdrv1.so."""
    TMP_PREFIX = "acqdrv-install-"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=cls.TMP_PREFIX)
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix])
        found = glob.glob(os.path.join(cls.prefix, "lib*", "**", "libacqdrv1.so"), recursive=True)
        assert len(found) == 1, found
        cls.libdir = os.path.dirname(found[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)
