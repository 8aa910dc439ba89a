#!/usr/bin/env python3
"""The wallet's VmRSS while GET /api/v1/wallets is asked again and again over three wallets of
10,000 coins and 10,000 transactions each (the defaults), printed every --every answers: shows
whether what the answers were made from goes back. Printed, never asserted.

  bench/listmem_bench.py --build build [--runs 100] [--every 10] [--coins 10000] [--transactions 10000]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import urllib.request

from benchlib import built, status_kib, stop_all
from wallets_bench import make_data_root, start_listing_wallet


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--every", type=int, default=10)
    ap.add_argument("--coins", type=int, default=10000)
    ap.add_argument("--transactions", type=int, default=10000)
    a = ap.parse_args()
    wallet, = built(a.build, ("zelmark_desktop",))
    tmp = tempfile.mkdtemp(prefix="zm-bench-listmem-")
    proc = None
    try:
        make_data_root(tmp, 3, a.coins, a.transactions)
        proc, port = start_listing_wallet(wallet, tmp)
        url = "http://127.0.0.1:%d/api/v1/wallets" % port
        first = None
        for i in range(1, a.runs + 1):
            with urllib.request.urlopen(url, timeout=120) as r:
                r.read()
            if i == 1 or i % a.every == 0 or i == a.runs:
                time.sleep(0.3)
                rss = status_kib(proc.pid, "VmRSS")
                first = first or rss
                print("after %3d: VmRSS %.1f MiB (%+.1f %%; anonymous %.1f, files %.1f), VmHWM %.1f MiB, %d threads" %
                      (i, rss / 1024.0, 100.0 * (rss - first) / first, status_kib(proc.pid, "RssAnon") / 1024.0,
                       status_kib(proc.pid, "RssFile") / 1024.0, status_kib(proc.pid, "VmHWM") / 1024.0,
                       len(os.listdir("/proc/%d/task" % proc.pid))))
                sys.stdout.flush()
    finally:
        stop_all([proc] if proc else [])
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
