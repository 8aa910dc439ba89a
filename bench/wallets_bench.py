#!/usr/bin/env python3
"""Wallet list benchmark: GET /api/v1/wallets over three wallets of 10,000 coins and 10,000
transactions each (the defaults). The wallets are written straight into a fresh data root (coin
files are empty: the list reads file names only), the wallet is started in -cli mode against a
server list where nothing listens, and the route is asked --runs times. Prints the time per
answer, the answer's size and the wallet process's peak memory (VmHWM). Never asserted.

  bench/wallets_bench.py --build build [--wallets 3] [--coins 10000] [--transactions 10000] [--runs 10]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from benchlib import built, free_port, peak_kib, port_open, stop_all

FOLDERS = ["Bank", "Fracked", "Counterfeit", "Limbo", "Import", "Export", "Trash", "Imported", "Sent", "Suspect",
           "Receipts"]


def make_wallet(location, name, coins, transactions):
    root = os.path.join(location, name)
    for f in FOLDERS:
        os.makedirs(os.path.join(root, f))
    with open(os.path.join(root, "config.toml"), "w") as f:
        f.write('email = ""\npasswordhash = ""\n')
    p25 = "p" * 25
    bank = os.path.join(root, "Bank")
    for sn in range(1, coins + 1):
        open(os.path.join(bank, "1.00_000_000.BTC.%s.%d.extra.0..bin" % (p25, sn)), "w").close()
    # The entries add up to the coins' value, so the log's running balance matches the folders
    # and the list appends no adjustment.
    total = coins * 100000000
    each = total // transactions if transactions else 0
    now = int(time.time()) - transactions
    with open(os.path.join(root, "transactions.csv"), "w") as f:
        for i in range(transactions):
            amount = each + (total - each * transactions if i == 0 else 0)
            f.write("Imported,%d,%d,%032x,Import,bench,0\n" % (now + i, amount, i + 1))


def make_data_root(tmp, wallets, coins, transactions):
    """A data root under tmp with that many wallets (Default, Wallet2, ...) and a server list where
    nothing listens; the wallets' names."""
    root = os.path.join(tmp, "zelmark_desktop")
    location = os.path.join(root, "Wallets")
    os.makedirs(location)
    with open(os.path.join(root, "locations.txt"), "w") as f:
        f.write("+%s\n" % location)
    servers = ", ".join('"127.0.0.1:%d"' % free_port() for _ in range(25))
    with open(os.path.join(root, "config.toml"), "w") as f:
        f.write('[main]\n  use_local_novkas = true\n  private_novkas = [%s]\n' % servers)
    names = ["Default"] + ["Wallet%d" % i for i in range(2, wallets + 1)]
    for n in names:
        make_wallet(location, n, coins, transactions)
    return names


def start_listing_wallet(wallet, tmp):
    """The wallet in -cli mode on the data root under tmp; (process, port) once it listens."""
    port = free_port()
    proc = subprocess.Popen([wallet, "-cli", "-cliport", str(port), "-home", tmp], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not port_open(port):
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit("the wallet did not start")
        time.sleep(0.05)
    return proc, port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--wallets", type=int, default=3)
    ap.add_argument("--coins", type=int, default=10000)
    ap.add_argument("--transactions", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=10)
    a = ap.parse_args()
    wallet, = built(a.build, ("zelmark_desktop",))

    tmp = tempfile.mkdtemp(prefix="zm-bench-wallets-")
    proc = None
    try:
        t0 = time.monotonic()
        names = make_data_root(tmp, a.wallets, a.coins, a.transactions)
        print("made %d wallets of %d coins and %d transactions in %.1f s" %
              (len(names), a.coins, a.transactions, time.monotonic() - t0))
        proc, port = start_listing_wallet(wallet, tmp)
        url = "http://127.0.0.1:%d/api/v1/wallets" % port
        times, size = [], 0
        for _ in range(a.runs):
            t = time.monotonic()
            with urllib.request.urlopen(url, timeout=120) as r:
                body = r.read()
            times.append(time.monotonic() - t)
            size = len(body)
        env = json.loads(body)
        if env.get("status") != "success" or len(env["payload"]) != len(names):
            sys.exit("unexpected answer: %s" % body[:300])
        for w in env["payload"]:
            if len(w["transactions"] or []) != a.transactions or w["balance"] != a.coins:
                sys.exit("wallet %s answered %s coins and %d transactions" %
                         (w["name"], w["balance"], len(w["transactions"] or [])))
        times.sort()
        print("GET /api/v1/wallets: median %.1f ms, best %.1f ms, worst %.1f ms per answer (%d runs), %.1f MB answer" %
              (1000 * times[len(times) // 2], 1000 * times[0], 1000 * times[-1], len(times), size / 1e6))
        print("wallet peak memory: %.1f MB" % (peak_kib(proc.pid) / 1024))
    finally:
        stop_all([proc] if proc else [])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
