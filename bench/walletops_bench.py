#!/usr/bin/env python3
"""Wallet operations beside their floors, at several wallet sizes (default 10,000, 30,000 and 120,000
coins). For each size a fresh test network mints the coins into one file and a fresh wallet imports
them; then, one after the other: start-up and the first GET /api/v1/wallets (a new wallet process),
the backup, a health check in which one server errs on every coin (every coin moves to Fracked), the
fix of them all, and a transfer of every coin to a second wallet. Each is printed beside the floor
that bounds it, measured in the same run by zm-syncfs-floor on the same disk: files written with
one syncfs per 1,000 (import, fix), moved between two folders with one syncfs per 1,000 (health,
transfer), a listing of the same folders (start-up), and an archive of the same files with the zip
library (backup). Columns: coins, seconds, coins/s, floor, ratio, the wallet's peak RSS during the
operation (VmHWM, reset before each) and its most threads seen. Then the wallet's VmRSS after 1 and
after 100 GET /api/v1/wallets over three wallets of 10,000 coins and 10,000 transactions each, and
the time of a normal request with 300 half-sent requests open. Figures are printed, never asserted.

  bench/walletops_bench.py --build build [--coins 10000,30000,120000] [--delay-ms 20] [--list-runs 100]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from benchlib import built, call, free_port, port_open, run_task, start_testnet, start_wallet, status_kib, stop_all
from wallets_bench import make_data_root, start_listing_wallet


def floor(prog, d, count, mode=None):
    """Runs the floor program on folder d; its rate per second."""
    args = [prog, d, str(count), "439", "1000"] + ([mode] if mode else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return float(out.split()[-2])


def scratch_floor(prog, base, count, mode=None):
    d = tempfile.mkdtemp(prefix="floor-", dir=base)
    try:
        return floor(prog, d, count, mode)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def reset_peak(pid):
    """Starts the process's VmHWM afresh (Linux: 5 written to clear_refs)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


class Sampler:
    """The most threads the process has while a step runs."""

    def __init__(self, pid):
        self.pid, self.most, self.stop = pid, 0, threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.most = max(self.most, threads(self.pid))
            time.sleep(0.02)

    def __enter__(self):
        reset_peak(self.pid)
        self.t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.t.join()
        self.most = max(self.most, threads(self.pid))
        self.peak = status_kib(self.pid, "VmHWM")


def settle_descriptors(pid, below=1000, timeout=60):
    """Waits until the wallet has closed the replaced coin files a filing holds open and closes
    on a thread of its own (imports one right after the other can otherwise run out of them)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if len(os.listdir("/proc/%d/fd" % pid)) < below:
                return
        except OSError:
            return
        time.sleep(0.1)


def task(api, method, path, body=None):
    """Runs a task route to its end; (record, seconds)."""
    t, _, secs = run_task(api, method, path, body)
    return t, secs


ROWS = []
IMPORT_CHUNK = 10000


def row(op, coins, secs, fl_name, fl_rate, s):
    rate = coins / secs if secs else 0
    ROWS.append((op, coins, secs, rate, fl_name, fl_rate, rate / fl_rate if fl_rate else 0, s.peak / 1024.0, s.most))
    print("  %-22s %7d coins %8.2f s %9.0f coins/s | %s %.0f/s | ratio %.2f | peak %.0f MiB | %d threads" % ROWS[-1])
    sys.stdout.flush()


def ok(t, what):
    if t["status"] != "completed":
        sys.exit("%s failed: %s" % (what, json.dumps(t.get("data"))[:1500]))


def run_size(a, prog, wallet, testnet, n):
    tmp = tempfile.mkdtemp(prefix="zm-bench-ops-")
    procs = []
    try:
        base = start_testnet(testnet, tmp, a.delay_ms, procs)
        coins_dir = os.path.join(tmp, "coins")
        # Files of at most IMPORT_CHUNK coins, imported one after the other, each once the last one's
        # held descriptors are closed: the filings' held descriptors have no bound across filings,
        # so one import of more, or several in a row, run out of open files.
        files = []
        for first in range(0, n, IMPORT_CHUNK):
            minted = call("POST", base + "/mint", {"den": 0, "count": min(IMPORT_CHUNK, n - first), "dir": coins_dir,
                                                   "one_file": True}, timeout=1800)[0]["coins"]
            files.append(sorted({c["file"] for c in minted}))
        w, api, root = start_wallet(wallet, tmp, base, procs)
        secs = 0
        with Sampler(w.pid) as s:
            for chunk in files:
                t, took = task(api, "POST", "/import", {"name": "Default", "tag": "bench",
                                                        "items": [{"type": "file", "data": p} for p in chunk]})
                ok(t, "import")
                secs += took
                settle_descriptors(w.pid)
        row("import" if len(files) == 1 else "import, %d files" % len(files), n, secs, "syncfs write",
            scratch_floor(prog, tmp, n), s)
        shutil.rmtree(coins_dir, ignore_errors=True)

        # start-up and the first list, in a new process
        w.send_signal(signal.SIGTERM)
        w.wait(timeout=30)
        procs.remove(w)
        home = os.path.dirname(root)
        port = free_port()
        t0 = time.monotonic()
        w = subprocess.Popen([wallet, "-home", home, "-cli", "-cliport", str(port)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(w)
        api = "http://127.0.0.1:%d/api/v1" % port
        s = Sampler(w.pid)
        s.t.start()
        while not port_open(port):
            time.sleep(0.005)
        env, _ = call("GET", api + "/wallets")
        secs = time.monotonic() - t0
        s.__exit__(None)
        if env.get("status") != "success":
            sys.exit("list failed: %s" % str(env)[:500])
        row("start-up + first list", n, secs, "listing", floor(prog, os.path.join(root, "Wallets"), 1, "listing"), s)
        time.sleep(1.0)  # the monitor's first pass

        bank = os.path.join(root, "Wallets", "Default", "Bank")
        bdir = os.path.join(tmp, "backup")
        os.mkdir(bdir)
        with Sampler(w.pid) as s:
            t, secs = task(api, "POST", "/backup", {"name": "Default", "folder": bdir})
        ok(t, "backup")
        row("backup", n, secs, "zip", floor(prog, bank, n, "zip"), s)
        shutil.rmtree(bdir, ignore_errors=True)

        call("POST", base + "/faults", {"server": 3, "mode": "error"})
        with Sampler(w.pid) as s:
            t, secs = task(api, "POST", "/health", {"name": "Default"})
        ok(t, "health check")
        moved = len(os.listdir(os.path.join(root, "Wallets", "Default", "Fracked")))
        row("health, %d moved" % moved, n, secs, "move", scratch_floor(prog, tmp, n, "move"), s)
        call("POST", base + "/faults", {"server": "all", "mode": "ok"})

        with Sampler(w.pid) as s:
            t, secs = task(api, "POST", "/fix", {"name": "Default"})
        ok(t, "fix")
        row("fix", n, secs, "syncfs write", scratch_floor(prog, tmp, n), s)

        env, _ = call("POST", api + "/wallets", {"name": "Other", "email": "", "password": "bench"})
        with Sampler(w.pid) as s:
            t, secs = task(api, "POST", "/transfer", {"srcname": "Default", "dstname": "Other", "amount": n})
        ok(t, "transfer")
        row("transfer", n, secs, "move", scratch_floor(prog, tmp, n, "move"), s)
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


def list_memory(a, wallet):
    """VmRSS after 1 and after a.list_runs GET /api/v1/wallets over three wallets of 10,000 coins and
    10,000 transactions each (files written straight into the data root)."""
    tmp = tempfile.mkdtemp(prefix="zm-bench-list-")
    proc = None
    try:
        make_data_root(tmp, 3, 10000, 10000)
        proc, port = start_listing_wallet(wallet, tmp)
        url = "http://127.0.0.1:%d/api/v1/wallets" % port
        rss = []
        t0 = time.monotonic()
        for i in range(a.list_runs):
            with urllib.request.urlopen(url, timeout=120) as r:
                size = len(r.read())
            if i == 0 or i == a.list_runs - 1:
                time.sleep(0.3)  # the wallet has freed what the answer was made from
                rss.append(status_kib(proc.pid, "VmRSS"))
        secs = (time.monotonic() - t0 - 0.6) / a.list_runs
        print("GET /api/v1/wallets over 3 wallets of 10,000 coins and 10,000 transactions (%.1f MB answer, %.0f ms "
              "each): VmRSS after the 1st %.1f MiB, after the %dth %.1f MiB (%+.1f %%); peak %.1f MiB, %d threads" %
              (size / 1e6, secs * 1000, rss[0] / 1024.0, a.list_runs, rss[-1] / 1024.0,
               100.0 * (rss[-1] - rss[0]) / rss[0] if rss[0] else 0, status_kib(proc.pid, "VmHWM") / 1024.0,
               threads(proc.pid)))
        half_sent(port)
    finally:
        stop_all([proc] if proc else [])
        shutil.rmtree(tmp, ignore_errors=True)


def half_sent(port, count=300):
    """The time of GET /api/v1/info alone, then with count connections open that sent half a
    request and wait (each kind: no header end, a header without its body, a bare connect)."""
    url = "http://127.0.0.1:%d/api/v1/info" % port

    def timed():
        best = None
        for _ in range(5):
            t = time.monotonic()
            with urllib.request.urlopen(url, timeout=60) as r:
                r.read()
            best = min(best or 1e9, time.monotonic() - t)
        return best
    alone = timed()
    host = ("Host: 127.0.0.1:%d\r\n" % port).encode()
    kinds = [b"GET /api/v1/info HTTP/1.1\r\n" + host,
             b"POST /api/v1/wallets HTTP/1.1\r\n" + host + b"Content-Length: 100\r\n\r\n{", b""]
    held = []
    try:
        for i in range(count):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.sendall(kinds[i % len(kinds)])
            held.append(c)
        with_held = timed()
    finally:
        for c in held:
            c.close()
    print("GET /api/v1/info: %.1f ms alone, %.1f ms with %d half-sent requests open (best of 5)" %
          (alone * 1000, with_held * 1000, count))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", default="10000,30000,120000")
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--list-runs", type=int, default=100)
    a = ap.parse_args()
    wallet, testnet, prog = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"), ("bench", "zm-syncfs-floor"))
    list_memory(a, wallet)
    for n in [int(x) for x in a.coins.split(",") if x]:
        print("%d coins:" % n)
        run_size(a, prog, wallet, testnet, n)
    print("| operation | coins | seconds | coins/s | floor | floor/s | ratio | wallet peak RSS | threads |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in ROWS:
        print("| %s | %d | %.2f | %.0f | %s | %.0f | %.2f | %.0f MiB | %d |" % r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
