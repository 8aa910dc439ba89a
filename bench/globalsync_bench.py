#!/usr/bin/env python3
"""Global sync against the test network: for each size N (default 1 and 16 million) the 25 servers
of a fresh test network are given serial numbers 1..N of denomination 0 in use (POST /serials:
ranges, no coin records), except a tail of --disagree numbers: the first half of it only on 14
servers (to be created on all), the second half only on 5 (to be freed). The wallet (in -cli mode,
with the network's admin key) runs GET /api/v1/globalsync?denomination=0&readonly, then the
changing sync, each polled until its task ends. Prints the time of each run (GetAllSNs of 25 bitmaps,
the decisions, the map of N keys, and for the changing run the CreateCoins and FreeCoins chunks),
the answer's size and the wallet's peak memory (VmHWM). Figures are printed, never asserted. The
in-process half (tally, decisions and map without the network) is bench/globalsync_bench.cpp.

  bench/globalsync_bench.py --build build [--sns 1000000,16000000] [--disagree 3000] [--delay-ms 20]
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

from benchlib import built, call, peak_kib, run_task, start_testnet, start_wallet, stop_all


def run(a, wallet, testnet, n):
    tmp = tempfile.mkdtemp(prefix="zm-bench-sync-")
    procs = []
    try:
        base = start_testnet(testnet, tmp, a.delay_ms, procs)
        half = a.disagree // 2
        agreed = n - a.disagree
        call("POST", base + "/serials", {"den": 0, "first": 1, "last": agreed, "servers": "all"})
        if half:
            call("POST", base + "/serials", {"den": 0, "first": agreed + 1, "last": agreed + half,
                                             "servers": list(range(11, 25))})
        if a.disagree - half:
            call("POST", base + "/serials", {"den": 0, "first": agreed + half + 1, "last": n,
                                             "servers": list(range(5))})
        w, api, _ = start_wallet(wallet, tmp, base, procs)
        rows = []
        for label, path in (("read only", "/globalsync?denomination=0&readonly"),
                            ("changing", "/globalsync?denomination=0")):
            t, size, secs = run_task(api, "GET", path)
            if t["status"] != "completed":
                print("%s sync failed: %s" % (label, json.dumps(t.get("data"))[:2000]))
                return None
            d = t["data"]
            peak = peak_kib(w.pid)
            print("%10d sns, %d disagreeing, %s: %.2f s, created %d, freed %d, errors %d, answer %.1f MB, "
                  "wallet peak %.0f MiB" % (n, a.disagree, label, secs, d["total_created"], d["total_deleted"],
                                            len(d.get("errors") or []), size / 1e6, peak / 1024.0))
            rows.append((n, label, secs, size, peak))
        return rows
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--sns", default="1000000,16000000", help="serial-number counts, comma-separated")
    ap.add_argument("--disagree", type=int, default=3000)
    ap.add_argument("--delay-ms", type=int, default=20)
    a = ap.parse_args()
    wallet, testnet = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"))
    rows = []
    for n in [int(x) for x in a.sns.split(",") if x.strip()]:
        if n <= a.disagree:
            sys.exit("--sns must exceed --disagree")
        got = run(a, wallet, testnet, n)
        if got is None:
            return 1
        rows += got
    print()
    print("| serial numbers | run | seconds | answer | wallet peak RSS |")
    print("|---|---|---|---|---|")
    for n, label, secs, size, peak in rows:
        print("| {:,} | {} | {:.2f} | {:.1f} MB | {:.0f} MiB |".format(n, label, secs, size / 1e6, peak / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
