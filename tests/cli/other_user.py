"""A pty of root's alone, looked at by a user who is not root: the files that
user runs are copied where it may reach them, since a build tree or a
checkout may sit in a folder of root's alone."""
import os
import shutil
import subprocess
import tempfile


def root_only_pty(test):
    """A pseudo-terminal that only root may open (owner and group root, mode
    0600), closed when test ends; its path."""
    master, pty = os.openpty()
    test.addCleanup(os.close, master)
    test.addCleanup(os.close, pty)
    path = os.ttyname(pty)
    os.chown(path, 0, 0)
    os.chmod(path, 0o600)
    return path


def copies_for_other_user(test, prefix, copies):
    """A folder, removed when test ends, with a copy of each source at its
    relative name in copies ({name: file or package folder}, the latter
    without __pycache__); anyone may pass, read and run all in it."""
    where = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, where)
    for name, source in copies.items():
        target = os.path.join(where, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy(source, target)
    os.chmod(where, 0o755)
    for root, folders, files in os.walk(where):
        for name in folders + files:
            os.chmod(os.path.join(root, name), 0o755)
    return where


def run_as_other_user(args, **options):
    """args run as nobody, in group nogroup and no other, its output as text."""
    return subprocess.run(args, capture_output=True, text=True, user="nobody", group="nogroup", extra_groups=[],
                          **options)
