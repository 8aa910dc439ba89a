"""Shared helpers of the end-to-end tests: a temporary -home, the binary under edition names,
starting and stopping the process, waiting for a port, HTTP JSON requests and free ports."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BINARY = os.environ.get("ZM_BINARY", "")
TESTNET = os.environ.get("ZM_TESTNET", "")
VERSION = "24.11.19"


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_port(port, timeout=10.0, proc=None):
    """Waits until something accepts connections on the port; False on timeout or when proc ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_open(port):
            return True
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def wait_file(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.02)
    return False


def local_novkas(n=25):
    """n coin-server addresses on loopback ports where nothing listens."""
    return ["127.0.0.1:%d" % free_port() for _ in range(n)]


def toml_list(items):
    return "[" + ", ".join(json.dumps(i) for i in items) + "]"


def config_text(coin_id=None, local=True, count=25, extra=""):
    """A config.toml that uses the local server list (so no guardian is asked)."""
    lines = ['title = "Zelmark Desktop"', 'help = "test"', "", "[main]"]
    if local:
        lines.append("  use_local_novkas = true")
        lines.append("  private_novkas = " + toml_list(local_novkas(count)))
    if coin_id is not None:
        lines.append("  coin_id = %d" % coin_id)
    if extra:
        lines.append(extra)
    return "\n".join(lines) + "\n"


class Http:
    """One answer: status, headers (lower-case names), raw body."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))


def request(method, url, body=None, headers=None, timeout=10.0):
    data = None
    hdrs = dict(headers or {})
    if body is not None:
        data = body if isinstance(body, (bytes, bytearray)) else json.dumps(body).encode("utf-8")
        hdrs.setdefault("Content-Type", "application/json")
    req = urllib.request.Request(url, data=data, method=method, headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return Http(r.status, {k.lower(): v for k, v in r.headers.items()}, r.read())
    except urllib.error.HTTPError as e:
        return Http(e.code, {k.lower(): v for k, v in e.headers.items()}, e.read())


def get(url, **kw):
    return request("GET", url, **kw)


def post(url, body=None, **kw):
    return request("POST", url, body=body, **kw)


class Proc:
    """A started wallet process; stop() ends it (SIGTERM, then SIGKILL)."""

    def __init__(self, popen):
        self.p = popen
        self._out = None

    @property
    def pid(self):
        return self.p.pid

    def poll(self):
        return self.p.poll()

    def wait(self, timeout=30.0):
        out, err = self.p.communicate(timeout=timeout)
        self._out = (out, err)
        return self.p.returncode, out, err

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
        try:
            out, err = self.p.communicate(timeout=5)
        except (ValueError, subprocess.TimeoutExpired):
            out, err = b"", b""
        return self.p.returncode, out, err


class Home:
    """A temporary base folder for -home, and copies of the binary under edition names."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zm-e2e-")
        self.base = os.path.join(self.dir, "home")
        self.bindir = os.path.join(self.dir, "bin")
        os.mkdir(self.base)
        os.mkdir(self.bindir)
        self.procs = []

    def cleanup(self):
        for p in self.procs:
            p.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def root(self, folder="zelmark_desktop"):
        """The data root of an edition: home/folder."""
        return os.path.join(self.base, folder)

    def binary(self, name="zelmark_desktop"):
        """The binary under another name (a hard link, else a copy) in a folder of this home."""
        path = os.path.join(self.bindir, name)
        if not os.path.exists(path):
            try:
                os.link(BINARY, path)
            except OSError:
                shutil.copy2(BINARY, path)
        return path

    def write_config(self, text, folder="zelmark_desktop"):
        root = self.root(folder)
        os.makedirs(root, exist_ok=True)
        path = os.path.join(root, "config.toml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def args(self, args, home=True):
        return (["-home", self.base] if home else []) + list(args)

    def run(self, args, name="zelmark_desktop", home=True, timeout=60.0):
        """Runs to the end; (status, stdout text, stderr text)."""
        p = subprocess.run([self.binary(name)] + self.args(args, home), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def start(self, args, name="zelmark_desktop", home=True):
        p = Proc(subprocess.Popen([self.binary(name)] + self.args(args, home), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        self.procs.append(p)
        return p

    def start_cli(self, port=None, name="zelmark_desktop", extra=()):
        """A -cli wallet on a free (or the given) API port, waited for; (proc, port)."""
        port = port or free_port()
        p = self.start(["-cli", "-cliport", str(port)] + list(extra), name=name)
        if not wait_port(port, proc=p):
            code, out, err = p.stop()
            raise AssertionError("wallet did not listen on %d (status %s): %s %s" % (port, code, out, err))
        return p, port


class TestCase(unittest.TestCase):
    """A test case with a fresh Home per test, cleaned up afterwards."""

    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.fail("ZM_BINARY does not name the wallet binary: %r" % BINARY)
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def assertFatal(self, out, code, message=None, prefix=None):
        """out is one ProgramError JSON object and a line break."""
        self.assertTrue(out.endswith("\n"), repr(out))
        self.assertEqual(out.count("\n"), 1, repr(out))
        obj = json.loads(out)
        self.assertEqual(list(obj.keys()), ["code", "message", "details"])
        if code is not None:
            self.assertEqual(obj["code"], code, out)
        if message is not None:
            self.assertEqual(obj["message"], message)
        if prefix is not None:
            self.assertTrue(obj["message"].startswith(prefix), obj["message"])
        return obj
