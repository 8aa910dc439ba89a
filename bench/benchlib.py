"""Small helpers shared by the whole-process benchmarks: free loopback ports, waiting for a
listener, a process's peak resident memory, JSON requests, and starting the test network and a
-cli wallet configured for it."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request


def built(build, *parts):
    """The absolute paths of programs of the build folder (each given as its path parts below it);
    ends the benchmark when one is not built."""
    paths = [os.path.abspath(os.path.join(build, *p)) for p in parts]
    for p in paths:
        if not os.path.exists(p):
            sys.exit("not built: " + p)
    return paths


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def status_kib(pid, key):
    """A KiB field of the process's /proc status (VmHWM, VmRSS, RssAnon...); 0 when it cannot be read."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def peak_kib(pid):
    """VmHWM of the process in KiB (0 when it cannot be read)."""
    return status_kib(pid, "VmHWM")


def call(method, url, body=None, timeout=900):
    """One JSON request; the decoded answer (text when it is no JSON) and its size in bytes."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        raw = r.read()
    try:
        return json.loads(raw), len(raw)
    except ValueError:
        return raw.decode(), len(raw)


def wait(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    sys.exit("timed out waiting for " + what)


def start_testnet(testnet, tmp, delay_ms, procs):
    """The test network on free ports (appended to procs); the base URL of its control API."""
    ready = os.path.join(tmp, "ready.json")
    procs.append(subprocess.Popen([testnet, "--port-base", "0", "--control", "0", "--ready-file", ready,
                                   "--delay-ms", str(delay_ms)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def status():
        try:
            with open(ready) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None
    wait(lambda: status() is not None, 20, "the test network")
    return "http://127.0.0.1:%d" % status()["control_port"]


def start_wallet(wallet, tmp, base, procs, max_notes=None):
    """A -cli wallet in a fresh home under tmp, configured for the network at base (appended to
    procs), with max_notes_to_send set when given; (process, API base URL, data root). Waits for
    the monitor's first pass."""
    home = os.path.join(tmp, "home")
    root = os.path.join(home, "zelmark_desktop")
    os.makedirs(root)
    cfg, _ = call("GET", base + "/config")
    if max_notes is not None:
        cfg = cfg.replace("[main]", "[main]\n  max_notes_to_send = %d" % max_notes, 1)
    with open(os.path.join(root, "config.toml"), "w") as f:
        f.write('title = "Zelmark Desktop"\nhelp = "bench"\n\n' + cfg)
    port = free_port()
    w = subprocess.Popen([wallet, "-home", home, "-cli", "-cliport", str(port)], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(w)
    wait(lambda: port_open(port), 20, "the wallet")
    time.sleep(1.0)  # the monitor's first pass marks the servers available
    return w, "http://127.0.0.1:%d/api/v1" % port, root


def run_task(api, method, path, body=None, poll=0.05):
    """Starts a task route and polls it every poll seconds until it ends; (task record, size of its
    last answer, seconds). Short tasks (an echo, a join) are timed with a short poll."""
    t0 = time.monotonic()
    task, _ = call(method, api + path, body)
    tid = task["payload"]["id"]
    while True:
        t, size = call("GET", api + "/tasks/" + tid)
        if t["payload"]["status"] != "running":
            return t["payload"], size, time.monotonic() - t0
        time.sleep(poll)


def stop_all(procs):
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
