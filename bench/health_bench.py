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
import signal
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, peak_kib, port_open
from import_bench import call, wait


def run_task(api, path, body, timeout=1800):
    task = call("POST", api + path, body)["payload"]
    t0 = time.monotonic()
    deadline = t0 + timeout
    while time.monotonic() < deadline:
        t = call("GET", api + "/tasks/" + task["id"])["payload"]
        if t["status"] != "running":
            return t, time.monotonic() - t0
        time.sleep(0.05)
    sys.exit("task %s did not end" % path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", type=int, default=10000)
    ap.add_argument("--fracked", type=int, default=100, help="coins failed by one server before the second check")
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--max-notes", type=int, default=1000)
    a = ap.parse_args()
    wallet = os.path.abspath(os.path.join(a.build, "zelmark_desktop"))
    testnet = os.path.abspath(os.path.join(a.build, "testnet", "testnet"))
    for p in (wallet, testnet):
        if not os.path.exists(p):
            sys.exit("not built: " + p)

    tmp = tempfile.mkdtemp(prefix="zm-health-bench-")
    procs = []
    try:
        control = free_port()
        ready = os.path.join(tmp, "ready.json")
        procs.append(subprocess.Popen([testnet, "--port-base", "0", "--control", str(control), "--ready-file", ready,
                                       "--delay-ms", str(a.delay_ms)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait(lambda: os.path.exists(ready) and port_open(control), 20, "the test network")
        base = "http://127.0.0.1:%d" % control
        coins_dir = os.path.join(tmp, "coins")
        minted = call("POST", base + "/mint", {"den": 0, "count": a.coins, "dir": coins_dir, "one_file": True},
                      timeout=600)["coins"]

        home = os.path.join(tmp, "home")
        root = os.path.join(home, "zelmark_desktop")
        os.makedirs(root)
        cfg = call("GET", base + "/config").replace("[main]", "[main]\n  max_notes_to_send = %d" % a.max_notes, 1)
        with open(os.path.join(root, "config.toml"), "w") as f:
            f.write('title = "Zelmark Desktop"\nhelp = "bench"\n\n' + cfg)
        port = free_port()
        w = subprocess.Popen([wallet, "-home", home, "-cli", "-cliport", str(port)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        procs.append(w)
        wait(lambda: port_open(port), 20, "the wallet")
        api = "http://127.0.0.1:%d/api/v1" % port
        time.sleep(1.0)  # the monitor's first pass marks the servers available

        files = sorted({c["file"] for c in minted})
        t, secs = run_task(api, "/import", {"name": "Default", "items": [{"type": "file", "data": p} for p in files],
                                            "tag": "bench"})
        if t["status"] != "completed":
            print("import failed: %s" % json.dumps(t["data"])[:2000])
            return 1
        print("imported %d coins in %.2f s" % (a.coins, secs))

        t, secs = run_task(api, "/health", {"name": "Default"})
        if t["status"] != "completed":
            print("health check failed: %s" % json.dumps(t["data"])[:2000])
            return 1
        print("health check of %d coins, all unchanged: %.2f s, %.0f coins/s (authentic %.0f)" %
              (a.coins, secs, a.coins / secs if secs else 0, t["data"]["total_authentic"]))

        changed = []
        for c in minted[:a.fracked]:
            ans = call("GET", base + "/coins/%d/%d" % (c["den"], c["sn"]))["ans"]
            ans[3] = "ab" * 16
            changed.append({"den": c["den"], "sn": c["sn"], "ans": ans, "shard": 3})
        if changed:
            call("POST", base + "/coins", {"coins": changed})
        t, secs = run_task(api, "/health", {"name": "Default"})
        if t["status"] != "completed":
            print("health check failed: %s" % json.dumps(t["data"])[:2000])
            return 1
        print("health check of %d coins, %d moved to Fracked: %.2f s, %.0f coins/s (fracked %.0f)" %
              (a.coins, len(changed), secs, a.coins / secs if secs else 0, t["data"]["total_fracked"]))
        print("wallet peak memory (VmHWM): %.1f MiB" % (peak_kib(w.pid) / 1024.0))
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
