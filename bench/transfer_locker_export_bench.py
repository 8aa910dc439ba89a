#!/usr/bin/env python3
"""Transfer, locker store and export beside their floors, in one run. A fresh test network mints
coins into one-file lots that a fresh wallet imports: wallet A of COINS + EXPORT coins and wallet B
of EXPORT coins. Then: an export (bin) of EXPORT coins from B and one from A (the second's time over
the first's is the cost of the bigger wallet), a transfer of the rest of A (COINS coins) to wallet
D, and a locker store of all of D. Floors from zm-syncfs-floor on the same disk: the transfer's is
the move of as many files between two folders with one syncfs per 1,000; the locker store's adds
one echo of every server (the wallet's own, timed from the wallet's log) per 1,000 coins to it.
Figures are printed, never asserted.

  bench/transfer_locker_export_bench.py --build build [--coins 30000] [--export 10000] [--delay-ms 20]
      [--ops export,transfer,locker] [--perf FILE] [--keep]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from benchlib import built, call, run_task, start_testnet, start_wallet, stop_all
from walletops_bench import IMPORT_CHUNK, Sampler, ok, row, scratch_floor, settle_descriptors


def mint_import(api, base, tmp, wallet_pid, name, n):
    coins_dir = os.path.join(tmp, "coins-" + name)
    for first in range(0, n, IMPORT_CHUNK):
        minted = call("POST", base + "/mint", {"den": 0, "count": min(IMPORT_CHUNK, n - first), "dir": coins_dir,
                                               "one_file": True}, timeout=1800)[0]["coins"]
        files = sorted({c["file"] for c in minted})
        t, _, _ = run_task(api, "POST", "/import", {"name": name, "tag": "bench",
                                                    "items": [{"type": "file", "data": p} for p in files]})
        ok(t, "import")
        settle_descriptors(wallet_pid)
        shutil.rmtree(coins_dir, ignore_errors=True)


def echo_seconds(api, runs=5):
    """The best of a few echo tasks, polled every 2 ms (the task's own time, near enough)."""
    best = None
    for _ in range(runs):
        t0 = time.monotonic()
        tid = call("GET", api + "/echo")[0]["payload"]["id"]
        while call("GET", api + "/tasks/" + tid)[0]["payload"]["status"] == "running":
            time.sleep(0.002)
        took = time.monotonic() - t0
        best = took if best is None else min(best, took)
    return best


def run(a, wallet, testnet, prog, tmp, procs):
    ops = a.ops.split(",")
    base = start_testnet(testnet, tmp, a.delay_ms, procs)
    w, api, root = start_wallet(wallet, tmp, base, procs)
    for name in ("A", "B", "D"):
        call("POST", api + "/wallets", {"name": name, "email": "", "password": "bench"})
    mint_import(api, base, tmp, w.pid, "A", a.coins + a.export)
    if "export" in ops:
        mint_import(api, base, tmp, w.pid, "B", a.export)
        out = os.path.join(tmp, "out")
        os.mkdir(out)
        move = scratch_floor(prog, tmp, a.export, "move")
        took = {}
        for name, size in (("B", a.export), ("A", a.coins + a.export)):
            with Sampler(w.pid) as s:
                t, _, secs = run_task(api, "POST", "/export", {"name": name, "amount": a.export, "tag": name,
                                                               "type": "bin", "folder": out})
            ok(t, "export")
            took[name] = secs
            row("export bin of %d" % size, a.export, secs, "move", move, s)
        print("export from %d over from %d: %.2f" % (a.coins + a.export, a.export, took["A"] / took["B"]))
    if "transfer" not in ops and "locker" not in ops:
        return
    move = scratch_floor(prog, tmp, a.coins, "move")
    with Sampler(w.pid) as s:
        t, _, secs = run_task(api, "POST", "/transfer", {"srcname": "A", "dstname": "D", "amount": a.coins})
    ok(t, "transfer")
    row("transfer", a.coins, secs, "move", move, s)
    if "locker" not in ops:
        return
    echo = echo_seconds(api)
    locker = a.coins / (a.coins / move + (a.coins + 999) // 1000 * echo)
    rec = subprocess.Popen(["perf", "record", "-g", "-p", str(w.pid), "-o", a.perf], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL) if a.perf else None
    with Sampler(w.pid) as s:
        t, _, secs = run_task(api, "POST", "/locker", {"name": "D", "amount": a.coins, "tag": "bench"})
    if rec:
        rec.send_signal(signal.SIGINT)
        rec.wait()
    ok(t, "locker store")
    print("locker store: stored %s, failed %s; echo %.3f s" % (t["data"].get("total_stored"),
                                                              t["data"].get("total_failed"), echo))
    row("locker store", a.coins, secs, "move+echo/1000", locker, s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", type=int, default=30000)
    ap.add_argument("--export", type=int, default=10000)
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--ops", default="export,transfer,locker", help="the operations to run, of export,transfer,locker")
    ap.add_argument("--perf", help="record the wallet with perf during the locker store into this file")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (its logs) and print its path")
    a = ap.parse_args()
    wallet, testnet, prog = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"), ("bench", "zm-syncfs-floor"))
    tmp = tempfile.mkdtemp(prefix="zm-bench-tle-")
    if a.keep:
        print("run folder (kept): " + tmp)
    procs = []
    try:
        run(a, wallet, testnet, prog, tmp, procs)
    finally:
        stop_all(procs)
        if not a.keep:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
