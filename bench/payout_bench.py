#!/usr/bin/env python3
"""Paying out: a backup of a wallet of --backup-coins coins (default 100,000), then exports of
--coins coins (default 10,000) as bin, zip and png, and a transfer of --coins coins to a second
wallet, each through the API of a wallet in -cli mode and polled until its task ends. The coins are
minted on the test network in files of 50,000 and imported first (its time is printed too). Prints the
seconds of each operation, coins per second, the output's size and the wallet process's peak
memory (VmHWM) after it. Figures are printed, never asserted.

  bench/payout_bench.py --build build [--coins 10000] [--backup-coins 100000] [--delay-ms 20]
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

from benchlib import built, call, peak_kib, run_task, start_testnet, start_wallet, stop_all

FOLDERS = ["Bank", "Fracked", "Counterfeit", "Limbo", "Import", "Export", "Trash", "Imported", "Sent", "Suspect"]


def size_of(path):
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))
    return os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", type=int, default=10000, help="coins per export and for the transfer")
    ap.add_argument("--backup-coins", type=int, default=100000, help="coins in the wallet backed up")
    ap.add_argument("--delay-ms", type=int, default=20)
    a = ap.parse_args()
    if a.backup_coins < 4 * a.coins:
        sys.exit("--backup-coins must hold at least four times --coins (three exports and a transfer)")
    wallet, testnet = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"))

    tmp = tempfile.mkdtemp(prefix="zm-bench-payout-")
    procs = []
    rows = []
    try:
        base = start_testnet(testnet, tmp, a.delay_ms, procs)
        t0 = time.monotonic()
        files = []
        left = a.backup_coins
        while left > 0:  # a coin file holds at most 65,535 coins
            n = min(left, 50000)
            minted, _ = call("POST", base + "/mint", {"den": 0, "count": n, "dir": os.path.join(tmp, "coins-%d" % left),
                                                      "one_file": True})
            files += sorted({c["file"] for c in minted["coins"]})
            left -= n
        print("minted %d coins in %d files in %.1f s" % (a.backup_coins, len(files), time.monotonic() - t0))
        w, api, root = start_wallet(wallet, tmp, base, procs)

        def task(label, path, body, coins, output):
            t, _, secs = run_task(api, "POST", path, body)
            if t["status"] != "completed":
                sys.exit("%s failed: %s" % (label, json.dumps(t.get("data"))[:2000]))
            size = size_of(output) if output else 0
            peak = peak_kib(w.pid) / 1024.0
            print("%-10s %7d coins: %7.2f s, %8.0f coins/s, output %7.1f MB, wallet peak %.0f MiB" %
                  (label, coins, secs, coins / secs if secs else 0, size / 1e6, peak))
            rows.append((label, coins, secs, size, peak))

        task("import", "/import", {"name": "Default", "items": [{"type": "file", "data": p} for p in files]},
             a.backup_coins, None)
        bdir = os.path.join(tmp, "backup")
        os.mkdir(bdir)
        task("backup", "/backup", {"folder": bdir, "name": "Default"}, a.backup_coins, bdir)
        for kind in ("bin", "zip", "png"):
            out = os.path.join(tmp, "out-" + kind)
            os.mkdir(out)
            task("export " + kind, "/export", {"name": "Default", "amount": a.coins, "tag": "bench", "type": kind,
                                               "folder": out}, a.coins, out)
        savings = os.path.join(root, "Wallets", "Savings")
        for f in FOLDERS:
            os.makedirs(os.path.join(savings, f))
        shutil.copy(os.path.join(root, "Wallets", "Default", "config.toml"), os.path.join(savings, "config.toml"))
        task("transfer", "/transfer", {"srcname": "Default", "dstname": "Savings", "amount": a.coins}, a.coins,
             os.path.join(savings, "Bank"))
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)

    print()
    print("| operation | coins | seconds | coins/s | output | wallet peak RSS |")
    print("|---|---|---|---|---|---|")
    for label, coins, secs, size, peak in rows:
        print("| {} | {:,} | {:.2f} | {:,.0f} | {:.1f} MB | {:.0f} MiB |".format(
            label, coins, secs, coins / secs if secs else 0, size / 1e6, peak))
    return 0


if __name__ == "__main__":
    sys.exit(main())
