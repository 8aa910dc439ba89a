#!/usr/bin/env python3
"""Health check benchmark: N coins (default 10,000) minted on the test network are imported into a
fresh wallet, then POST /api/v1/health is timed from the request to the task's end (Detect in
batches of max_notes_to_send, each coin filed by its new grade). A second check follows after the
servers were given other numbers on one server for a share of the coins (--fracked, default 100),
so that those move to Fracked. Prints coins per second of each check and the wallet's peak memory.
Figures are printed, never asserted.

  bench/health_bench.py --build build [--coins 10000] [--fracked 100] [--delay-ms 20] [--max-notes 1000]
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

from benchlib import built, call, peak_kib, run_task, start_testnet, start_wallet, stop_all


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", type=int, default=10000)
    ap.add_argument("--fracked", type=int, default=100, help="coins failed by one server before the second check")
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--max-notes", type=int, default=1000)
    a = ap.parse_args()
    wallet, testnet = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"))

    tmp = tempfile.mkdtemp(prefix="zm-health-bench-")
    procs = []
    try:
        base = start_testnet(testnet, tmp, a.delay_ms, procs)
        coins_dir = os.path.join(tmp, "coins")
        minted = call("POST", base + "/mint", {"den": 0, "count": a.coins, "dir": coins_dir, "one_file": True},
                      timeout=600)[0]["coins"]

        w, api, _ = start_wallet(wallet, tmp, base, procs, a.max_notes)

        files = sorted({c["file"] for c in minted})
        t, _, secs = run_task(api, "POST", "/import", {"name": "Default", "tag": "bench",
                                                       "items": [{"type": "file", "data": p} for p in files]})
        if t["status"] != "completed":
            print("import failed: %s" % json.dumps(t["data"])[:2000])
            return 1
        print("imported %d coins in %.2f s" % (a.coins, secs))

        t, _, secs = run_task(api, "POST", "/health", {"name": "Default"})
        if t["status"] != "completed":
            print("health check failed: %s" % json.dumps(t["data"])[:2000])
            return 1
        print("health check of %d coins, all unchanged: %.2f s, %.0f coins/s (authentic %.0f)" %
              (a.coins, secs, a.coins / secs if secs else 0, t["data"]["total_authentic"]))

        changed = []
        for c in minted[:a.fracked]:
            ans = call("GET", base + "/coins/%d/%d" % (c["den"], c["sn"]))[0]["ans"]
            ans[3] = "ab" * 16
            changed.append({"den": c["den"], "sn": c["sn"], "ans": ans, "shard": 3})
        if changed:
            call("POST", base + "/coins", {"coins": changed})
        t, _, secs = run_task(api, "POST", "/health", {"name": "Default"})
        if t["status"] != "completed":
            print("health check failed: %s" % json.dumps(t["data"])[:2000])
            return 1
        print("health check of %d coins, %d moved to Fracked: %.2f s, %.0f coins/s (fracked %.0f)" %
              (a.coins, len(changed), secs, a.coins / secs if secs else 0, t["data"]["total_fracked"]))
        print("wallet peak memory (VmHWM): %.1f MiB" % (peak_kib(w.pid) / 1024.0))
        return 0
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
