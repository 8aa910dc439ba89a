"""Shared helpers of the end-to-end tests: a temporary -home, the binary under edition names,
starting and stopping the process, waiting for a port, HTTP JSON requests, free ports, the test
network and the server-directory cache. A Home keeps its logs and outputs for the closing log
scan (logkeep) before it is removed."""

import json
import glob
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import re
import time
import unittest
import urllib.error
import urllib.request
import uuid

import logkeep

BINARY = os.environ.get("ZM_BINARY", "")
TESTNET = os.environ.get("ZM_TESTNET", "")
TESTNET_BIN = os.path.join(TESTNET, "testnet") if TESTNET else ""
VERSION = "24.11.19"


# Ports handed to tests are claimed: a lock file per port in one folder shared by every test
# process on the machine, locked for as long as the test case that took it runs (for the life of
# the process outside a TestCase). Two tests running at once therefore never get the same port, not
# even one that the other's wallet or network has let go of for a moment and means to take again.
# Claimed ports lie below the kernel's range of ephemeral ports, where every port-0 listener
# (the test networks' own, the wallet's outgoing connections) takes its ports.
CLAIM_DIR = os.path.join(tempfile.gettempdir(), "zm-test-ports")
CLAIM_LO, CLAIM_HI = 20000, 32000
_claims = []  # open lock files of the ports this process holds


def _lock_port(port, wait=0.0):
    """The lock file of a port, locked (waiting up to wait seconds), or None."""
    import fcntl
    os.makedirs(CLAIM_DIR, exist_ok=True)
    f = open(os.path.join(CLAIM_DIR, "%d.lock" % port), "a")
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return f
        except OSError:
            if time.monotonic() >= deadline:
                f.close()
                return None
            time.sleep(0.1)


def _bindable(port):
    """Nothing listens on the port (a connection in TIME_WAIT there does not keep a listener out)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the wallet and the network listen
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def claim_ports(count, tries=200):
    """The first of count consecutive ports, all claimed by this process and free now."""
    for _ in range(tries):
        base = random.randrange(CLAIM_LO, CLAIM_HI - count)
        held = []
        for p in range(base, base + count):
            f = _lock_port(p)
            if f is None or not _bindable(p):
                if f is not None:
                    f.close()
                break
            held.append(f)
        if len(held) == count:
            _claims.extend(held)
            return base
        for f in held:
            f.close()
    raise AssertionError("no %d consecutive free ports found" % count)


def hold_fixed_ports(ports, timeout=600.0):
    """Claims the given fixed ports, waiting while another test (of this or another checkout's
    suite) holds one of them. Every caller takes them in ascending order, so two never wait for
    each other."""
    for p in sorted(ports):
        f = _lock_port(p, wait=timeout)
        if f is None:
            raise AssertionError("port %d stayed claimed by another test" % p)
        _claims.append(f)


def release_claims(keep=0):
    """Gives up every claim taken after the first keep."""
    while len(_claims) > keep:
        _claims.pop().close()


def free_port():
    """A claimed loopback TCP port that nothing listens on right now."""
    return claim_ports(1)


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


def fixed_port_base(count):
    """The first of count consecutive claimed loopback ports, all free now, so that a range can
    be given up and taken again by a later process of the same test. Only this suite's
    fixed-port tests (under a resource lock) use 8000-9999 and 3000-3999, below the claimed range."""
    return claim_ports(count)


def cache_path(root, coin_id=6):
    """The guardian directory's cache in a data root."""
    return os.path.join(root, "._id%d.guardians" % coin_id)


def write_cache(root, primary, backup=None, coin_id=6):
    """A server-directory cache file of 51 lines (25 primaries, the separator, 25 mirrors)."""
    backup = backup if backup is not None else [""] * len(primary)
    os.makedirs(root, exist_ok=True)
    path = cache_path(root, coin_id)
    with open(path, "w") as f:
        f.write("".join(a + "\n" for a in primary) + "\n" + "".join(a + "\n" for a in backup))
    return path


def read_text(path, offset=0):
    """The text of a file from a byte offset on ("" when it is missing)."""
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def file_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def connections(log):
    """Every "Connections to the NOVKA updated: ..." state in a main.log text, in order."""
    return re.findall(r"Connections to the NOVKA updated: ([pb-]{25})\b", log)


class Testnet:
    """The test network (build/testnet/testnet) on loopback: 25 servers on free ports (or on
    port_base..+24), the control API on a free port, HTTPS guardians when asked. What it prints
    with --print-config becomes .config_lines; its /status (--ready-file) becomes .status."""

    def __init__(self, tmp, args=(), guardians=0, port_base=0, timeout=20.0):
        if not TESTNET_BIN or not os.path.exists(TESTNET_BIN):
            raise AssertionError("ZM_TESTNET does not hold the test network: %r" % TESTNET)
        self.dir = os.path.join(tmp, "testnet-" + uuid.uuid4().hex[:8])
        os.makedirs(self.dir)
        self.ready = os.path.join(self.dir, "ready.json")
        self.ca_file = os.path.join(self.dir, "ca.pem") if guardians else None
        cmd = [TESTNET_BIN, "--port-base", str(port_base), "--control", "0", "--ready-file", self.ready,
               "--print-config"]
        if guardians:
            cmd += ["--guardians", str(guardians), "--ca-file", self.ca_file]
        cmd += list(args)
        # Its standard output holds the servers' admin key: it goes to a file, never to the kept logs.
        self._stdout_path = os.path.join(self.dir, "stdout.txt")
        self._stderr_path = os.path.join(self.dir, "stderr.txt")
        with open(self._stdout_path, "wb") as out, open(self._stderr_path, "wb") as err:
            self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        deadline = time.monotonic() + timeout
        self.status = None
        self.config_lines = ""
        while time.monotonic() < deadline:
            if self.status is None and os.path.exists(self.ready):
                try:
                    with open(self.ready) as f:
                        self.status = json.load(f)
                except ValueError:
                    pass  # still being written
            text = read_text(self._stdout_path)
            if (self.status is not None and "admin_key" in text and text.endswith("\n")
                    and (not guardians or "guardians =" in text)):
                self.config_lines = text[text.index("[main]"):]
                break
            if self.p.poll() is not None:
                raise AssertionError("the test network ended with status %s: %s" %
                                     (self.p.returncode, read_text(self._stderr_path)))
            time.sleep(0.02)
        else:
            self.stop()
            raise AssertionError("the test network did not get ready")
        m = re.search(r'admin_key = "([0-9a-fA-F]+)"', self.config_lines)
        self.admin_key = m.group(1) if m else ""
        logkeep.secret(self.admin_key)
        self.addresses = list(self.status["addresses"])
        self.ports = list(self.status["ports"])
        self.coin_id = self.status["coin_id"]
        self.guardian_ports = list(self.status.get("guardian_ports") or [])
        self.guardian_names = ["127.0.0.1:%d" % p for p in self.guardian_ports]
        self.base = "http://127.0.0.1:%d" % self.status["control_port"]

    def stop(self, timeout=10.0):
        """SIGTERM and wait; the exit status (None when it had to be killed)."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
                return None
        return self.p.returncode

    def control(self, method, path, body=None):
        r = request(method, self.base + path, body=body)
        assert r.status == 200, (path, body, r.status, r.body)
        return r.json()

    def fault(self, server, mode, **kw):
        body = {"server": server, "mode": mode}
        body.update(kw)
        return self.control("POST", "/faults", body)

    def guardian(self, g, mode):
        return self.control("POST", "/guardians", {"guardian": g, "mode": mode})

    def wallet_config(self, guardians=False, extra=""):
        """A config.toml for a wallet on this network: its printed lines (the local server list),
        or with guardians=True the directory from its guardians instead (use_local_novkas off, no
        private_novkas)."""
        lines = []
        for l in self.config_lines.splitlines():
            if guardians and l.strip().startswith("private_novkas"):
                continue
            if guardians and l.strip().startswith("use_local_novkas"):
                l = "  use_local_novkas = false"
            lines.append(l)
        if guardians and not any(l.strip().startswith("guardians") for l in lines):
            raise AssertionError("the test network runs no guardians")
        if extra:
            lines.append(extra)
        return 'title = "Zelmark Desktop"\nhelp = "test"\n\n' + "\n".join(lines) + "\n"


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
    """A started wallet process; stop() ends it (SIGTERM, then SIGKILL). The captured output is
    kept in .output once the process has been waited for."""

    def __init__(self, popen):
        self.p = popen
        self._out = None

    @property
    def output(self):
        """(stdout, stderr) bytes once waited for or stopped, else None."""
        return self._out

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
        if self._out is not None:
            return self.p.returncode, self._out[0], self._out[1]
        try:
            out, err = self.p.communicate(timeout=5)
        except (ValueError, subprocess.TimeoutExpired):
            out, err = b"", b""
        self._out = (out, err)
        return self.p.returncode, out, err


class Home:
    """A temporary base folder for -home, and copies of the binary under edition names. Every
    wallet started here gets the variables of .env on top of the test's environment. cleanup()
    stops what was started, keeps the logs and outputs for the log scan and removes the folder."""

    def __init__(self, name="e2e"):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="zm-e2e-")
        self.base = os.path.join(self.dir, "home")
        self.bindir = os.path.join(self.dir, "bin")
        os.mkdir(self.base)
        os.mkdir(self.bindir)
        self.procs = []
        self.outputs = []  # (stdout, stderr) of the runs to the end
        self.nets = []
        self.env = {}
        self.chat_bases = []

    def cleanup(self):
        outs = list(self.outputs)
        for p in self.procs:
            _, out, err = p.stop()
            outs.append((out, err))
        for n in self.nets:
            n.stop()
        logkeep.keep(self.name, roots=[self.base] + self.chat_bases, outputs=outs)
        shutil.rmtree(self.dir, ignore_errors=True)

    def environ(self):
        """The test's environment with .env on top; a value of None removes the variable."""
        e = dict(os.environ)
        for k, v in self.env.items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return e

    def testnet(self, *args, **kw):
        """A test network that this home stops at cleanup (see Testnet). Without a port_base its
        coin servers sit on claimed ports, so that no wallet of another test ever reaches them
        (another range is tried when a process outside the claims took one of them)."""
        if kw.get("port_base"):
            n = Testnet(self.dir, *args, **kw)
        else:
            for attempt in range(3):
                kw["port_base"] = claim_ports(25)
                try:
                    n = Testnet(self.dir, *args, **kw)
                    break
                except AssertionError:
                    if attempt == 2:
                        raise
        self.nets.append(n)
        return n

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
        # The export templates the start-up copies into the data root lie beside the binary.
        assets = os.path.join(os.path.dirname(BINARY), "backassets")
        link = os.path.join(self.bindir, "backassets")
        if os.path.isdir(assets) and not os.path.exists(link):
            os.symlink(assets, link)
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
                           capture_output=True, timeout=timeout, env=self.environ())
        self.outputs.append((p.stdout, p.stderr))
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def start(self, args, name="zelmark_desktop", home=True):
        p = Proc(subprocess.Popen([self.binary(name)] + self.args(args, home), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.environ()))
        self.procs.append(p)
        return p

    def _log_sizes(self):
        return {p: os.path.getsize(p) for p in glob.glob(os.path.join(self.base, "*", "*.log"))}

    def start_cli(self, port=None, name="zelmark_desktop", extra=()):
        """A -cli wallet on a free (or the given) API port, waited for until this very process
        listens there; (proc, port). A free port can be taken by another process before the
        wallet binds it (the wallet then ends with 4185): a new free port is tried then."""
        fixed = port is not None
        for _ in range(1 if fixed else 5):
            port = port if fixed else free_port()
            logs = self._log_sizes()
            p = self.start(["-cli", "-cliport", str(port)] + list(extra), name=name)
            if wait_listening(p, port):
                return p, port
            code, out, err = p.stop()
            if fixed or code != 1 or b'"code":4185' not in out:
                break
            # The attempt that lost its port wrote a whole start into the logs: cut it away so
            # that a test reads only the start that serves.
            for path in glob.glob(os.path.join(self.base, "*", "*.log")):
                with open(path, "r+b") as f:
                    f.truncate(logs.get(path, 0))
        raise AssertionError("wallet did not listen on %d (status %s): %s %s" % (port, code, out, err))


CHAT_FOLDERS = {"hushline_anonymous": "hushline_chat", "spectrel_chat": "spectrel_chats"}


class ChatWallet:
    """One chat edition started by Home.start_chat: .proc, .port, .base (its -home), .root (its
    data root), .api(path) the URL of an API path."""

    def __init__(self, proc, port, base, root):
        self.proc, self.port, self.base, self.root = proc, port, base, root

    def api(self, path):
        return "http://127.0.0.1:%d/api/v1/%s" % (self.port, path.lstrip("/"))

    def log(self):
        return read_text(os.path.join(self.root, "main.log"))


def chat_net(home, guardians=3, args=()):
    """The whole network a chat edition needs: coin servers, guardians, 25 chat servers and the
    DNS server with the chat seeds, as ZM_RUN_NET_ONLY=1 scripts/run starts it."""
    return home.testnet(args=("--chat-servers", "25", "--dns-port", "0") + tuple(args), guardians=guardians)


def chat_cache_text(net, shift=0):
    """A .chat.cache for the network's chat servers."""
    return "".join("127.0.0.1:%d %d\n" % (p + shift, w + shift)
                   for p, w in zip(net.status["chat_ports"], net.status["chat_ws_ports"]))


def _home_start_chat(self, net, count=1, name="hushline_anonymous", cache=False, extra=(), keep_root=None):
    """count chat editions, each with its own -home, API port and environment, configured as
    scripts/run configures one: the guardians of net (use_local_novkas off), its CA for TLS
    (CURL_CA_BUNDLE) and its DNS server (ZM_DNS_SERVER) for the seeds; with cache=True the chat
    servers come from a written .chat.cache instead. keep_root=ChatWallet restarts in that one's
    home. Returns the ChatWallets, each already listening."""
    out = []
    for k in range(count):
        if keep_root is not None:
            base = keep_root.base
        else:
            base = os.path.join(self.dir, "chat-%s-%d-%s" % (name, k, uuid.uuid4().hex[:6]))
            os.makedirs(base)
            self.chat_bases.append(base)
        root = os.path.join(base, CHAT_FOLDERS.get(name, name))
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "config.toml"), "w") as f:
            f.write(net.wallet_config(guardians=True))
        if cache:
            with open(os.path.join(root, ".chat.cache"), "w") as f:
                f.write(chat_cache_text(net))
        env = dict(self.environ())
        env["CURL_CA_BUNDLE"] = net.ca_file
        env["ZM_DNS_SERVER"] = "127.0.0.1:%d" % net.status["dns_port"]
        last = None
        for _ in range(5):
            port = free_port()
            p = Proc(subprocess.Popen([self.binary(name), "-home", base, "-cli", "-cliport", str(port)] + list(extra),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env))
            self.procs.append(p)
            if wait_listening(p, port, timeout=30.0):
                out.append(ChatWallet(p, port, base, root))
                break
            last = p.stop()
            if last[0] != 1 or b'"code":4185' not in last[1]:
                break
        else:
            raise AssertionError("chat wallet did not listen: %r" % (last,))
        if len(out) != k + 1:
            raise AssertionError("chat wallet did not listen (status %s): %s %s" % last)
    return out


Home.start_chat = _home_start_chat


def chat_sn(w, timeout=30.0):
    """A chat edition's address (its identity coin's serial number), once the identity coin that
    the start-up fetches in the background is there."""
    deadline = time.monotonic() + timeout
    r = None
    while time.monotonic() < deadline:
        r = get(w.api("chat/settings")).json()
        if r["status"] == "success":
            return r["payload"]["sn"]
        time.sleep(0.1)
    raise AssertionError("no identity coin: %r" % (r,))


def wait_task(url_base, task_id, timeout=30.0):
    """Polls GET tasks/<id> until the task is completed or in error; its record."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        t = get(url_base + "tasks/" + task_id).json()["payload"]
        if t["status"] in ("completed", "error"):
            return t
        time.sleep(0.1)
    raise AssertionError("task %s did not end" % task_id)


def listening_inodes(port):
    """The socket inodes listening on a loopback TCP port."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if len(parts) > 9 and parts[3] == "0A" and int(parts[1].rsplit(":", 1)[1], 16) == port:
                        found.add(parts[9])
        except OSError:
            continue
    return found


def listens(pid, port):
    """Whether the process itself holds a socket listening on the port (not some other process
    that happens to have taken the same port)."""
    inodes = listening_inodes(port)
    if not inodes:
        return False
    fd_dir = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return False
    for fd in fds:
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


def wait_listening(proc, port, timeout=15.0):
    """Waits until proc listens on the port; False on timeout or when it ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if listens(proc.pid, port):
            return True
        time.sleep(0.02)
    return False


class TestCase(unittest.TestCase):
    """A test case with a fresh Home per test, cleaned up afterwards."""

    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.fail("ZM_BINARY does not name the wallet binary: %r" % BINARY)
        # The ports this test claims are given up once everything it started has stopped.
        self.addCleanup(release_claims, len(_claims))
        self.home = Home(name="e2e-" + self.id().split(".", 1)[-1])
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
