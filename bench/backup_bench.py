#!/usr/bin/env python3
"""The backup beside the zip floor, several rounds on one wallet: a fresh test network mints the
coins into files of at most 10,000, a fresh wallet imports them, then each round runs one backup of
the wallet and zm-syncfs-floor's "zip" mode over its Bank folder, and prints both rates, their
ratio and the wallet's peak RSS during the backup (VmHWM, reset before each). Never asserted.

  bench/backup_bench.py --build build [--coins 10000] [--rounds 3]
"""

import argparse
import os
import shutil
import sys
import tempfile

from benchlib import built, call, start_testnet, start_wallet, stop_all
from walletops_bench import IMPORT_CHUNK, Sampler, floor, ok, settle_descriptors, task


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    wallet, testnet, prog = built(a.build, ("zelmark_desktop",), ("testnet", "testnet"), ("bench", "zm-syncfs-floor"))
    n = a.coins
    tmp = tempfile.mkdtemp(prefix="zm-bench-backup-")
    procs = []
    try:
        base = start_testnet(testnet, tmp, 0, procs)
        coins_dir = os.path.join(tmp, "coins")
        w, api, root = start_wallet(wallet, tmp, base, procs)
        for first in range(0, n, IMPORT_CHUNK):
            minted = call("POST", base + "/mint", {"den": 0, "count": min(IMPORT_CHUNK, n - first), "dir": coins_dir,
                                                   "one_file": True}, timeout=1800)[0]["coins"]
            t, _ = task(api, "POST", "/import", {"name": "Default", "tag": "bench",
                                                 "items": [{"type": "file", "data": p}
                                                           for p in sorted({c["file"] for c in minted})]})
            ok(t, "import")
            settle_descriptors(w.pid)
            shutil.rmtree(coins_dir, ignore_errors=True)
        bank = os.path.join(root, "Wallets", "Default", "Bank")
        bdir = os.path.join(tmp, "backup")
        for i in range(a.rounds):
            os.mkdir(bdir)
            with Sampler(w.pid) as s:
                t, secs = task(api, "POST", "/backup", {"name": "Default", "folder": bdir})
            ok(t, "backup")
            shutil.rmtree(bdir)
            fl = floor(prog, bank, n, "zip")
            print("round %d: backup of %d coins %.2f s, %.0f coins/s | zip floor %.0f/s | ratio %.2f | peak %.0f MiB" %
                  (i + 1, n, secs, n / secs, fl, n / secs / fl, s.peak / 1024.0))
            sys.stdout.flush()
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
