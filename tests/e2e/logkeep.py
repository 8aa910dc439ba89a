"""Keeps what end-to-end tests leave behind for the log scan that runs last: the log files of a
data root and a process's captured output, copied under ZM_E2E_LOGS (one folder per test), and
the secrets a test used (numbers, tickets, keys), one per line in ZM_E2E_LOGS/secrets.txt."""

import os
import shutil
import threading
import uuid

LOG_NAMES = ("main.log", "simple.log")
_lock = threading.Lock()


def folder():
    """The collecting folder, or None when the suite runs without one."""
    d = os.environ.get("ZM_E2E_LOGS", "")
    if not d:
        return None
    os.makedirs(d, exist_ok=True)
    return d


def keep(test_name, roots=(), outputs=()):
    """Copies every main.log/simple.log (and their numbered backups) below the roots, and writes
    the given (stdout, stderr) byte pairs, into a folder of their own for this test."""
    base = folder()
    if base is None:
        return None
    dest = os.path.join(base, "%s-%s" % (test_name, uuid.uuid4().hex[:8]))
    os.makedirs(dest, exist_ok=True)
    n = 0
    for root in roots:
        for dirpath, _, files in os.walk(root):
            for f in files:
                if any(f.startswith(ln.split(".")[0]) and ".log" in f for ln in LOG_NAMES):
                    n += 1
                    shutil.copy2(os.path.join(dirpath, f), os.path.join(dest, "%d-%s" % (n, f)))
    for i, (out, err) in enumerate(outputs):
        with open(os.path.join(dest, "stdout-%d.txt" % i), "wb") as f:
            f.write(out or b"")
        with open(os.path.join(dest, "stderr-%d.txt" % i), "wb") as f:
            f.write(err or b"")
    return dest


def secret(*values):
    """Records values that must never appear in a log or in standard output."""
    base = folder()
    if base is None:
        return
    with _lock, open(os.path.join(base, "secrets.txt"), "a") as f:
        for v in values:
            v = str(v or "").strip()
            if len(v) >= 8 and "\n" not in v:
                f.write(v + "\n")
