#!/usr/bin/env python3
"""Import benchmark: for each count (default 1,000, 10,000 and 30,000) that many coins minted on the
test network are imported into a fresh wallet through POST /api/v1/import, and the task polled until
it ends. Beside each import the disk's floor is measured in the same run (zm-syncfs-floor: the same
count of 439-byte files in the same file system, one syncfs per 1,000, then renamed). Prints coins
per second, the floor, their ratio and the wallet process's peak memory (VmHWM). Beside them, the
least an import of as many coins asks of the same disk (zm-syncfs-floor's "steps": each coin
written to Suspect, its source moved, its new bytes written and moved into Bank, each step made
durable per 1,000 coins, with no work between) and the import's ratio to that. Figures are
printed, never asserted.

  bench/import_bench.py --build build [--coins 1000,10000,30000] [--delay-ms 20] [--max-notes 1000]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import built, call, peak_kib, start_testnet, start_wallet, status_kib, stop_all


def run_floor(floor, base, count, mode=None):
    """The disk's floor beside the import: the same count of 439-byte files, one syncfs per 1,000.
    With mode "steps": the least an import of that many coins asks of the disk, per second."""
    d = tempfile.mkdtemp(prefix="floor-", dir=base)
    try:
        out = subprocess.run([floor, d, str(count), "439", "1000"] + ([mode] if mode else []), check=True,
                             capture_output=True, text=True).stdout
        return float(out.split()[-2])
    finally:
        shutil.rmtree(d, ignore_errors=True)


def run_import(a, wallet, testnet, count):
    """Imports count fresh coins into a fresh wallet; returns (coins/s, peak KiB) or None."""
    tmp = tempfile.mkdtemp(prefix="zm-bench-")
    procs = []
    try:
        base = start_testnet(testnet, tmp, a.delay_ms, procs)
        coins_dir = os.path.join(tmp, "coins")
        t0 = time.monotonic()
        minted = call("POST", base + "/mint", {"den": 0, "count": count, "dir": coins_dir, "one_file": a.one_file},
                      timeout=600)[0]["coins"]
        print("minted %d coins in %.2f s" % (len(minted), time.monotonic() - t0))

        w, api, root = start_wallet(wallet, tmp, base, procs, a.max_notes)

        files = sorted({c["file"] for c in minted})
        idle = status_kib(w.pid, "RssAnon")
        t0 = time.monotonic()
        task = call("POST", api + "/import", {"name": "Default", "items": [{"type": "file", "data": p} for p in files],
                                              "tag": "bench"})[0]["payload"]
        phases = []  # (task message, first seen at s, largest VmRSS seen in it, largest RssAnon seen in it)
        anon = 0  # the largest heap part (RssAnon) seen; the rest of VmRSS is mapped libraries
        while True:
            t = call("GET", api + "/tasks/" + task["id"])[0]["payload"]
            rss = status_kib(w.pid, "VmRSS")
            heap = status_kib(w.pid, "RssAnon")
            anon = max(anon, heap)
            msg = t.get("message") or ""
            if not phases or phases[-1][0] != msg:
                phases.append([msg, time.monotonic() - t0, rss, heap])
            phases[-1][2] = max(phases[-1][2], rss)
            phases[-1][3] = max(phases[-1][3], heap)
            if t["status"] != "running":
                break
            time.sleep(0.05)
        secs = time.monotonic() - t0
        peak = peak_kib(w.pid)
        if a.phases:
            print("  heap (RssAnon) before the import: %.1f MiB" % (idle / 1024.0))
            for msg, at, rss, heap in phases:
                print("  %7.2f s  %-24s VmRSS up to %.1f MiB, heap up to %.1f MiB" %
                      (at, msg[:24], rss / 1024.0, heap / 1024.0))
        if t["status"] != "completed":
            print("import failed: %s" % json.dumps(t["data"])[:2000])
            return None
        res = t["data"]["pown_results"]
        bank = len(os.listdir(os.path.join(root, "Wallets", "Default", "Bank")))
        rate = count / secs if secs else 0
        print("imported %d coins in %.2f s: %.0f coins/s" % (count, secs, rate))
        print("authentic %.0f, fracked %.0f, limbo %.0f, counterfeit %.0f; %d files in Bank" %
              (res["authentic"], res["fracked"], res["limbo"], res["counterfeit"], bank))
        print("wallet peak memory (VmHWM): %.1f MiB; heap (RssAnon) up to %.1f MiB, sampled" %
              (peak / 1024.0, anon / 1024.0))
        return rate, peak, anon
    finally:
        stop_all(procs)
        if a.keep:
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", default="1000,10000,30000", help="coin counts, comma-separated")
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--max-notes", type=int, default=1000)
    ap.add_argument("--one-file", action="store_true", help="mint all coins into one file")
    ap.add_argument("--phases", action="store_true", help="print when each step of the task began and its memory")
    ap.add_argument("--keep", action="store_true", help="keep each run's folder (the wallet's main.log) for a look")
    a = ap.parse_args()
    wallet, testnet, floor = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"), ("bench", "zm-syncfs-floor"))

    rows = []
    for count in [int(x) for x in a.coins.split(",") if x.strip()]:
        print("== %d coins" % count)
        got = run_import(a, wallet, testnet, count)
        if got is None:
            return 1
        fl = run_floor(floor, tempfile.gettempdir(), count)
        print("syncfs floor: %.0f files/s" % fl)
        steps = run_floor(floor, tempfile.gettempdir(), count, "steps")
        print("the import's least disk steps: %.0f coins/s" % steps)
        rows.append((count, got[0], fl, got[1], got[2], steps))

    print()
    print("| coins | import coins/s | syncfs floor beside it | ratio | wallet peak RSS | of it heap (RssAnon) "
          "| the import's least disk steps, coins/s | import's ratio to them |")
    print("|---|---|---|---|---|---|---|---|")
    for count, rate, fl, peak, anon, steps in rows:
        print("| {:,} | {:,.0f} | {:,.0f} | {:.2f} | {:.0f} MB | {:.0f} MB | {:,.0f} | {:.2f} |".format(
            count, rate, fl, rate / fl if fl else 0, peak / 1024.0, anon / 1024.0, steps, rate / steps if steps else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
