#!/usr/bin/env python3
"""Import benchmark: N coins (default 10,000) minted on the test network are imported into a fresh
wallet through POST /api/v1/import, and the task polled until it ends. Prints coins per second and
the wallet process's peak memory (VmHWM). Figures are printed, never asserted.

  bench/import_bench.py --build build [--coins 10000] [--delay-ms 20] [--max-notes 1000]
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
import urllib.request

from benchlib import free_port, peak_kib, port_open


def wait(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    sys.exit("timed out waiting for " + what)


def call(method, url, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        raw = r.read()
    try:
        return json.loads(raw)
    except ValueError:
        return raw.decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--coins", type=int, default=10000)
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--max-notes", type=int, default=1000)
    ap.add_argument("--one-file", action="store_true", help="mint all coins into one file")
    a = ap.parse_args()
    wallet = os.path.abspath(os.path.join(a.build, "zelmark_desktop"))
    testnet = os.path.abspath(os.path.join(a.build, "testnet", "testnet"))
    for p in (wallet, testnet):
        if not os.path.exists(p):
            sys.exit("not built: " + p)

    tmp = tempfile.mkdtemp(prefix="zm-bench-")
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
        t0 = time.monotonic()
        minted = call("POST", base + "/mint", {"den": 0, "count": a.coins, "dir": coins_dir, "one_file": a.one_file},
                      timeout=600)["coins"]
        print("minted %d coins in %.2f s" % (len(minted), time.monotonic() - t0))

        home = os.path.join(tmp, "home")
        root = os.path.join(home, "zelmark_desktop")
        os.makedirs(root)
        cfg = call("GET", base + "/config")
        cfg = cfg.replace("[main]", "[main]\n  max_notes_to_send = %d" % a.max_notes, 1)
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
        t0 = time.monotonic()
        task = call("POST", api + "/import", {"name": "Default", "items": [{"type": "file", "data": p} for p in files],
                                              "tag": "bench"})["payload"]
        while True:
            t = call("GET", api + "/tasks/" + task["id"])["payload"]
            if t["status"] != "running":
                break
            time.sleep(0.05)
        secs = time.monotonic() - t0
        peak = peak_kib(w.pid)
        if t["status"] != "completed":
            print("import failed: %s" % json.dumps(t["data"]))
            return 1
        res = t["data"]["pown_results"]
        bank = len(os.listdir(os.path.join(root, "Wallets", "Default", "Bank")))
        print("imported %d coins in %.2f s: %.0f coins/s" % (a.coins, secs, a.coins / secs if secs else 0))
        print("authentic %.0f, fracked %.0f, limbo %.0f, counterfeit %.0f; %d files in Bank" %
              (res["authentic"], res["fracked"], res["limbo"], res["counterfeit"], bank))
        print("wallet peak memory (VmHWM): %.1f MiB" % (peak / 1024.0))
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
