#!/usr/bin/env python3
"""Fix benchmark: 2,500 fracked coins (the default) repaired through POST /api/v1/fix. The coins are
minted on the test network and imported into a fresh wallet; then server 3 is given another number
for every coin (one POST /coins) and each coin file is moved from Bank into Fracked under the name
a health check gives it (its pown string with "f" for server 3). The request log is emptied and the
fix task is timed from the request to its end. Prints the seconds, the exchanges sent (ticket and
fix requests, as the servers logged them), coins per second and the wallet's peak memory. Figures
are printed, never asserted.

  bench/fix_bench.py --build build [--coins 2500] [--max-notes 1000] [--delay-ms 20]
"""

import argparse
import json
import os
import re
import shutil
import sys
import tempfile

from benchlib import built, call, peak_kib, run_task, start_testnet, start_wallet, stop_all


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", type=int, default=2500)
    ap.add_argument("--max-notes", type=int, default=1000)
    ap.add_argument("--delay-ms", type=int, default=20)
    a = ap.parse_args()
    wallet, testnet = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"))

    tmp = tempfile.mkdtemp(prefix="zm-bench-fix-")
    procs = []
    try:
        base = start_testnet(testnet, tmp, a.delay_ms, procs)
        minted = call("POST", base + "/mint", {"den": 0, "count": a.coins, "dir": os.path.join(tmp, "coins"),
                                               "one_file": True}, timeout=600)[0]["coins"]
        w, api, root = start_wallet(wallet, tmp, base, procs, a.max_notes)

        t, _, _ = run_task(api, "POST", "/import", {"name": "Default", "tag": "bench",
                                                    "items": [{"type": "file", "data": minted[0]["file"]}]})
        if t["status"] != "completed":
            sys.exit("import failed: %s" % json.dumps(t["data"])[:2000])

        # Server 3 holds another number for every coin; the wallet files them as fracked.
        other = "0123456789abcdef0123456789abcdef"
        ans = [""] * 25
        ans[3] = other
        call("POST", base + "/coins", {"coins": [{"den": c["den"], "sn": c["sn"], "ans": ans} for c in minted]},
             timeout=120)
        wdir = os.path.join(root, "Wallets", "Default")
        moved = 0
        for name in os.listdir(os.path.join(wdir, "Bank")):
            new = re.sub(r"\.BTC\.(p{3})p", r".BTC.\1f", name, count=1)
            os.rename(os.path.join(wdir, "Bank", name), os.path.join(wdir, "Fracked", new))
            moved += 1
        call("POST", base + "/reset", {"coins": False})
        print("%d coins in Fracked, failed by server 3" % moved)

        t, _, secs = run_task(api, "POST", "/fix", {"name": "Default"})
        if t["status"] != "completed":
            sys.exit("fix failed: %s" % json.dumps(t["data"])[:2000])
        reqs = call("GET", base + "/requests", timeout=120)[0]["requests"]
        tickets = sum(1 for r in reqs if (r["group"], r["command"]) == (2, 40))
        fixes = sum(1 for r in reqs if (r["group"], r["command"]) == (2, 80))
        bank = len(os.listdir(os.path.join(wdir, "Bank")))
        print("fix of %d fracked coins: %.2f s, %.0f coins/s" % (moved, secs, moved / secs if secs else 0))
        print("exchanges sent: %d requests (%d ticket requests, %d fix requests)" % (len(reqs), tickets, fixes))
        print("result: %s; %d files in Bank" % (json.dumps(t["data"]), bank))
        print("wallet peak memory (VmHWM): %.1f MiB" % (peak_kib(w.pid) / 1024.0))
        return 0
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
