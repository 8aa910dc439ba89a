#!/usr/bin/env python3
"""Wallet operations beside their floors, at several wallet sizes (default 10,000, 30,000 and 120,000
coins). For each size a fresh test network mints the coins into one file and a fresh wallet imports
them; then, one after the other: start-up and the first GET /api/v1/wallets (a new wallet process,
the median of three starts), the backup, a health check in which one server errs on every coin
(every coin moves to Fracked), the fix of them all, and a transfer of every coin to a second wallet.
Each is printed beside the floor that bounds it, measured in the same run by zm-syncfs-floor on the
same disk: files written with one syncfs per 1,000 (import, fix), moved between two folders with one
syncfs per 1,000 (health, transfer), a listing of the same folders timed from its process's start to
its end as the wallet's start-up is (start-up), and an archive of the same files with the zip
library (backup). Columns: coins, seconds, coins/s, floor, ratio, the wallet's peak RSS during the
operation (VmHWM, reset before each) and its most threads seen. Then the wallet's VmRSS after 1 and
after 100 GET /api/v1/wallets over three wallets of 10,000 coins and 10,000 transactions each, and
the time of a normal request with 300 half-sent requests open. After the transfer, every coin goes
into one locker, beside the move floor plus one echo through the wallet per 1,000 coins; the health
check also gives logging's share of its CPU time (its lines counted in main.log and replayed through
the logger by zm-log-replay, whose CPU time is divided by the wallet's, beside the same bytes only
written and packed by main.log's file writer, the floor of any logger). Before the sizes: the
export of 10,000 coins from a wallet of 10,000 and from one of 40,000, and a join in a wallet of
1,000 and in one of 30,000, with the ratio of each pair's times. Figures are printed, never
asserted.

  bench/walletops_bench.py --build build [--coins 10000,30000,120000] [--delay-ms 20] [--list-runs 100]
      [--export-coins 10000] [--export-wallet 40000] [--join-wallets 1000,30000] [--join-runs 5]
      [--skip list,pairs,sizes] [--ops import,startup,backup,health,fix,transfer,locker]

--ops picks the steps run at each size (the import always runs; the fix, transfer and locker store
each need the steps before them).
"""

import argparse
import json
import os
import random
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


def process_floor(prog, d):
    """The listing floor measured as the start-up row measures the wallet: from the start of the
    floor program's process to its end, on the same warm folders; its names per second."""
    t0 = time.monotonic()
    out = subprocess.run([prog, d, "1", "439", "1000", "listing"], check=True, capture_output=True, text=True).stdout
    return int(out.split()[0]) / (time.monotonic() - t0)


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


def cpu_seconds(pid):
    """The process's CPU time so far, user and system, every thread (from /proc/PID/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LogCounter:
    """Counts the lines and bytes appended to a log file while a step runs, across its rotations:
    when the path names a new file, the old one (held open, so readable even once packed and
    removed) is read to its end before the new one is followed from its start."""

    def __init__(self, path):
        self.path, self.lines, self.bytes = path, 0, 0
        self.stop = threading.Event()
        self.f = open(path, "rb")
        self.f.seek(0, os.SEEK_END)
        self.t = threading.Thread(target=self.run, daemon=True)

    def drain(self):
        while True:
            b = self.f.read(1 << 20)
            if not b:
                return
            self.lines += b.count(b"\n")
            self.bytes += len(b)

    def rotated(self):
        try:
            return os.stat(self.path).st_ino != os.fstat(self.f.fileno()).st_ino
        except OSError:
            return False  # between the rename and the new file: read on

    def run(self):
        while True:
            stopping = self.stop.is_set()
            self.drain()
            if self.rotated():
                self.drain()
                self.f.close()
                self.f = open(self.path, "rb")
                continue
            if stopping:
                return
            time.sleep(0.02)

    def __enter__(self):
        self.t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.t.join()
        self.f.close()


def echo_seconds(api, runs=5):
    """The median time of GET /api/v1/echo through the wallet: one small request to every server."""
    times = []
    for _ in range(runs):
        t, _, secs = run_task(api, "GET", "/echo", poll=0.002)
        ok(t, "echo")
        times.append(secs)
    return sorted(times)[len(times) // 2]


def transmit_code():
    alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789"
    c = "".join(random.choice(alphabet) for _ in range(7))
    return c[:3] + "-" + c[3:]


ROWS = []
LOG_ROWS = []
PAIR_ROWS = []
IMPORT_CHUNK = 10000
STARTUP_RUNS = 3


def row(op, coins, secs, fl_name, fl_rate, s):
    rate = coins / secs if secs else 0
    ROWS.append((op, coins, secs, rate, fl_name, fl_rate, rate / fl_rate if fl_rate else 0, s.peak / 1024.0, s.most))
    print("  %-22s %7d coins %8.2f s %9.0f coins/s | %s %.0f/s | ratio %.2f | peak %.0f MiB | %d threads" % ROWS[-1])
    sys.stdout.flush()


def ok(t, what):
    if t["status"] != "completed":
        sys.exit("%s failed: %s" % (what, json.dumps(t.get("data"))[:1500]))


def run_size(a, prog, replay, wallet, testnet, n):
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

        ops = set(a.ops.split(","))
        if "startup" in ops:
            w, api = start_up(a, prog, wallet, procs, w, root, n)

        if "backup" in ops:
            bank = os.path.join(root, "Wallets", "Default", "Bank")
            bdir = os.path.join(tmp, "backup")
            os.mkdir(bdir)
            with Sampler(w.pid) as s:
                t, secs = task(api, "POST", "/backup", {"name": "Default", "folder": bdir})
            ok(t, "backup")
            row("backup", n, secs, "zip", floor(prog, bank, n, "zip"), s)
            shutil.rmtree(bdir, ignore_errors=True)

        if "health" in ops:
            health(a, prog, replay, w, api, base, root, tmp, n)
        if "fix" in ops:
            with Sampler(w.pid) as s:
                t, secs = task(api, "POST", "/fix", {"name": "Default"})
            ok(t, "fix")
            row("fix", n, secs, "syncfs write", scratch_floor(prog, tmp, n), s)

        if "transfer" in ops:
            env, _ = call("POST", api + "/wallets", {"name": "Other", "email": "", "password": "bench"})
            with Sampler(w.pid) as s:
                t, secs = task(api, "POST", "/transfer", {"srcname": "Default", "dstname": "Other", "amount": n})
            ok(t, "transfer")
            row("transfer", n, secs, "move", scratch_floor(prog, tmp, n, "move"), s)

        if "locker" in ops:
            # Every coin into one locker. Its floor: the move floor and one round trip to the
            # servers per 1,000 coins, the round trip timed as an echo through the wallet in this run.
            echo = echo_seconds(api)
            with Sampler(w.pid) as s:
                t, secs = task(api, "POST", "/locker", {"name": "Other", "amount": n, "transmit_code": transmit_code()})
            ok(t, "locker store")
            move = scratch_floor(prog, tmp, n, "move")
            row("locker store", n, secs, "move + echo %.0f ms/1,000" % (echo * 1000),
                n / (n / move + -(-n // 1000) * echo), s)
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


def start_up(a, prog, wallet, procs, w, root, n):
    """Start-up and the first list, in a new process: the median of STARTUP_RUNS starts (the last one
    goes on serving), beside the median of as many runs of the floor. Gives the serving process and
    its API base URL."""
    home = os.path.dirname(root)
    starts, floors = [], []
    for _ in range(STARTUP_RUNS):
        w.send_signal(signal.SIGTERM)
        w.wait(timeout=30)
        procs.remove(w)
        port = free_port()
        t0 = time.monotonic()
        w = subprocess.Popen([wallet, "-home", home, "-cli", "-cliport", str(port)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(w)
        api = "http://127.0.0.1:%d/api/v1" % port
        s = Sampler(w.pid)
        s.t.start()
        while not port_open(port):
            time.sleep(0.001)
        env, _ = call("GET", api + "/wallets")
        starts.append(time.monotonic() - t0)
        s.__exit__(None)
        if env.get("status") != "success":
            sys.exit("list failed: %s" % str(env)[:500])
        floors.append(process_floor(prog, os.path.join(root, "Wallets")))
    row("start-up + first list", n, sorted(starts)[len(starts) // 2], "listing, as a process",
        sorted(floors)[len(floors) // 2], s)
    time.sleep(1.0)  # the monitor's first pass
    return w, api


def health(a, prog, replay, w, api, base, root, tmp, n):
    """A health check in which one server errs on every coin (every coin moves to Fracked), and
    logging's share of its CPU time."""
    call("POST", base + "/faults", {"server": 3, "mode": "error"})
    cpu0 = cpu_seconds(w.pid)
    with Sampler(w.pid) as s, LogCounter(os.path.join(root, "main.log")) as main_log, \
            LogCounter(os.path.join(root, "simple.log")) as simple_log:
        t, secs = task(api, "POST", "/health", {"name": "Default"})
    cpu = cpu_seconds(w.pid) - cpu0
    ok(t, "health check")
    moved = len(os.listdir(os.path.join(root, "Wallets", "Default", "Fracked")))
    row("health, %d moved" % moved, n, secs, "move", scratch_floor(prog, tmp, n, "move"), s)
    call("POST", base + "/faults", {"server": "all", "mode": "ok"})
    log_share(a, replay, tmp, n, cpu, main_log, simple_log)


def log_share(a, replay, tmp, n, cpu, main_log, simple_log):
    """Replays the lines the health check wrote (as many, as long, as many at info level) through
    the logger in a program of its own on the same disk; its CPU time over the wallet's CPU time
    during the check is logging's share of it. Its floor: the same bytes, made beforehand, written
    and packed by main.log's file writer alone (zm-log-replay raw)."""
    def replay_cpu(*extra):
        d = tempfile.mkdtemp(prefix="replay-", dir=tmp)
        try:
            out = subprocess.run([replay, d, str(max(main_log.lines, 1)), str(max(main_log.bytes, 1)),
                                  str(min(simple_log.lines, main_log.lines))] + list(extra),
                                 check=True, capture_output=True, text=True).stdout.split()
        finally:
            shutil.rmtree(d, ignore_errors=True)
        return float(out[1])
    log_cpu = replay_cpu()
    floor_cpu = replay_cpu("raw")
    share = (lambda x: 100.0 * x / cpu if cpu else 0)
    LOG_ROWS.append((n, main_log.lines, main_log.bytes / 1e6, simple_log.lines, cpu, log_cpu, share(log_cpu),
                     floor_cpu, share(floor_cpu)))
    print("  health check's logging: %d lines (%.1f MB) in main.log, %d in simple.log; wallet CPU %.2f s, "
          "the same lines replayed %.2f s: %.1f %%; the same bytes only written and packed %.2f s: %.1f %%"
          % LOG_ROWS[-1][1:])
    sys.stdout.flush()


def export_join(a, prog, wallet, testnet):
    """The export of the same count of coins from a wallet that holds just them and from one of
    several times more, and a join in a small wallet and in a large one: each pair's times and their
    ratio (each join timed as the median of a.join_runs)."""
    tmp = tempfile.mkdtemp(prefix="zm-bench-pair-")
    procs = []
    small, large = a.export_coins, a.export_wallet
    jsmall, jlarge = a.join_wallets
    try:
        base = start_testnet(testnet, tmp, a.delay_ms, procs)
        w, api, root = start_wallet(wallet, tmp, base, procs)
        coins_dir = os.path.join(tmp, "coins")

        def fill(name, count):
            if name != "Default":
                env, _ = call("POST", api + "/wallets", {"name": name, "email": "", "password": "bench"})
            for first in range(0, count, IMPORT_CHUNK):
                minted = call("POST", base + "/mint", {"den": 0, "count": min(IMPORT_CHUNK, count - first),
                                                       "dir": coins_dir, "one_file": True}, timeout=1800)[0]["coins"]
                t, _ = task(api, "POST", "/import", {"name": name, "tag": "bench", "items": [
                    {"type": "file", "data": p} for p in sorted({c["file"] for c in minted})]})
                ok(t, "import")
                settle_descriptors(w.pid)
            shutil.rmtree(coins_dir, ignore_errors=True)

        def export(name):
            out = tempfile.mkdtemp(prefix="export-", dir=tmp)
            with Sampler(w.pid) as s:
                t, secs = task(api, "POST", "/export", {"name": name, "amount": small, "tag": "bench", "type": "bin",
                                                        "folder": out})
            ok(t, "export")
            shutil.rmtree(out, ignore_errors=True)
            return secs, s

        def join(name):
            times = []
            with Sampler(w.pid) as s:
                for _ in range(a.join_runs):
                    t, _, secs = run_task(api, "POST", "/join", {"name": name}, poll=0.002)
                    ok(t, "join")
                    times.append(secs)
            return sorted(times)[len(times) // 2], s

        fill("Small", small)
        fill("Default", large)
        secs_s, s_s = export("Small")
        secs_l, s_l = export("Default")
        pair("export bin of %d coins" % small, "wallet of %d" % small, secs_s, s_s, "wallet of %d" % large,
             secs_l, s_l, 1.3)
        # The large wallet now holds large - small coins; the small one is filled for the join.
        fill("Small", jsmall)
        if large - small < jlarge:
            fill("Default", jlarge - (large - small))
        secs_s, s_s = join("Small")
        secs_l, s_l = join("Default")
        pair("join of 10 coins", "wallet of %d" % jsmall, secs_s, s_s, "wallet of %d" % max(jlarge, large - small),
             secs_l, s_l, 1.5)
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


def pair(op, name_a, secs_a, s_a, name_b, secs_b, s_b, goal):
    PAIR_ROWS.append((op, name_a, secs_a, s_a.peak / 1024.0, name_b, secs_b, s_b.peak / 1024.0,
                      secs_b / secs_a if secs_a else 0, goal))
    print("  %s: %s %.3f s (peak %.0f MiB), %s %.3f s (peak %.0f MiB): ratio %.2f (goal <= %.1f)" % PAIR_ROWS[-1])
    sys.stdout.flush()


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


def table(header, fmt, rows):
    """A Markdown table of the rows, after a blank line; nothing when there are none."""
    if not rows:
        return
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        print(fmt % r)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", default="10000,30000,120000")
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--list-runs", type=int, default=100)
    ap.add_argument("--export-coins", type=int, default=10000, help="coins exported from each wallet")
    ap.add_argument("--export-wallet", type=int, default=40000, help="coins of the larger wallet exported from")
    ap.add_argument("--join-wallets", default="1000,30000", help="coins of the two wallets joined in")
    ap.add_argument("--join-runs", type=int, default=5)
    ap.add_argument("--ops", default="startup,backup,health,fix,transfer,locker",
                    help="steps run at each size after the import (comma-separated)")
    ap.add_argument("--skip", default="", help="parts left out: list, sizes, pairs (comma-separated)")
    a = ap.parse_args()
    a.join_wallets = [int(x) for x in a.join_wallets.split(",")]
    skip = a.skip = set(a.skip.split(","))
    wallet, testnet, prog, replay = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"),
                                          ("bench", "zm-syncfs-floor"), ("bench", "zm-log-replay"))
    if "list" not in skip:
        list_memory(a, wallet)
    if "pairs" not in skip:
        print("export and join at two wallet sizes:")
        export_join(a, prog, wallet, testnet)
    if "sizes" not in skip:
        for n in [int(x) for x in a.coins.split(",") if x]:
            print("%d coins:" % n)
            run_size(a, prog, replay, wallet, testnet, n)
    table(["operation", "coins", "seconds", "coins/s", "floor", "floor/s", "ratio", "wallet peak RSS", "threads"],
          "| %s | %d | %.2f | %.0f | %s | %.0f | %.2f | %.0f MiB | %d |", ROWS)
    table(["operation", "smaller", "seconds", "peak RSS", "larger", "seconds", "peak RSS", "ratio", "goal"],
          "| %s | %s | %.3f | %.0f MiB | %s | %.3f | %.0f MiB | %.2f | <= %.1f |", PAIR_ROWS)
    table(["health check of", "main.log lines", "MB", "simple.log lines", "wallet CPU s", "replayed lines CPU s",
           "logging share", "bytes written and packed CPU s", "their share"],
          "| %d coins | %d | %.1f | %d | %.2f | %.2f | %.1f %% | %.2f | %.1f %% |", LOG_ROWS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
