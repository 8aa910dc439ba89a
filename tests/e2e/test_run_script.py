"""scripts/run as a user meets it: started in a run folder of its own (without installing or
building), an import through it, then stopped by Ctrl-C, by SIGTERM to the script and by a closed
terminal. Each stop ends the wallet and the test network, and the test network's state file holds
every coin the wallet holds, with the numbers the servers hold. A second scripts/run beside the
first refuses at once and touches nothing of the first."""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import zmtest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "run")
BUILD = os.path.dirname(zmtest.BINARY) if zmtest.BINARY else ""


@unittest.skipUnless(BUILD and os.path.exists(os.path.join(BUILD, "testnet", "testnet")), "not built")
class RunScript(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="zm-run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.runs = []
        self.addCleanup(self.kill_all)

    def kill_all(self):
        for p in self.runs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def start(self, port, home=None, **env):
        env = dict(os.environ, ZM_RUN_HOME=home or self.tmp, ZM_RUN_NO_BUILD="1", BUILD_DIR=BUILD, **env)
        # A session of its own stands for the terminal: its process group gets Ctrl-C and the hang-up.
        p = subprocess.Popen([SCRIPT, "-cliport", str(port)], env=env, cwd=REPO, start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.runs.append(p)
        return p

    def start_edition(self, edition, home=None, **env):
        """A run of an edition whose wallet answers on its (claimed) port; (process, port)."""
        port = zmtest.free_port()
        p = self.start(port, home=home, ZM_RUN_EDITION=edition, **env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and p.poll() is None:
            if self.wallet_up(port):
                return p, port
            time.sleep(0.05)
        out, err = p.communicate(timeout=30) if p.poll() is not None else (b"", b"")
        self.fail("scripts/run of %s did not come up: %s %s" % (edition, out, err))

    def wallet_up(self, port):
        try:
            return zmtest.get("http://127.0.0.1:%d/" % port, timeout=1).json()["status"] == "success"
        except Exception:
            return False

    def start_up(self):
        """A run whose wallet answers on its port (another free port when the test network took
        the one chosen first)."""
        for _ in range(5):
            port = zmtest.free_port()
            p = self.start(port)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and p.poll() is None:
                if os.path.exists(os.path.join(self.tmp, "testnet", "ready.json")) and self.wallet_up(port):
                    return p, port
                time.sleep(0.05)
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            p.wait(timeout=30)
        self.fail("scripts/run did not come up")

    def ready(self):
        with open(os.path.join(self.tmp, "testnet", "ready.json")) as f:
            return json.load(f)

    def import_minted(self, api, control, count):
        coins = os.path.join(self.tmp, "testnet", "coins", "batch%d" % time.monotonic_ns())
        r = zmtest.post("http://127.0.0.1:%d/mint" % control, {"den": 0, "count": count, "dir": coins})
        self.assertEqual(r.status, 200, r.body)
        items = [{"type": "file", "data": c["file"]} for c in r.json()["coins"]]
        env = zmtest.post(api + "/import", {"name": "Default", "items": items, "tag": "run"}).json()
        self.assertEqual(env["status"], "success", env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            t = zmtest.get(api + "/tasks/" + env["payload"]["id"]).json()["payload"]
            if t["status"] != "running":
                return t
            time.sleep(0.1)
        self.fail("the import did not end")

    def bank(self):
        out = set()
        for p in glob.glob(os.path.join(self.tmp, "zelmark_desktop", "Wallets", "Default", "Bank", "*")):
            m = re.match(r"^\d+\.[\d_]+\.[A-Z]+\.[a-z]{25}\.(\d+)\.", os.path.basename(p))
            if m:
                out.add(int(m.group(1)))
        return out

    def run_and_stop(self, stop, stop_saves=True):
        p, port = self.start_up()
        control = self.ready()["control_port"]
        api = "http://127.0.0.1:%d/api/v1" % port
        t = self.import_minted(api, control, 3)
        self.assertEqual(t["status"], "completed", t)
        if (t["data"].get("pown_results") or {}).get("authentic", 0) == 0:
            self.skipTest("no coin server is marked available at start-up")
        held = zmtest.get("http://127.0.0.1:%d/coins" % control).json()["coins"]
        stop(p)
        p.wait(timeout=30)
        def closed(q):
            deadline = time.monotonic() + 5  # a process killed outright needs a moment to go
            while zmtest.port_open(q) and time.monotonic() < deadline:
                time.sleep(0.05)
            return not zmtest.port_open(q)
        self.assertTrue(closed(port), "the wallet still listens")
        self.assertTrue(closed(control), "the test network still listens")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "testnet", "ready.json")) and stop_saves,
                         "ready.json names a network that stopped")
        with open(os.path.join(self.tmp, "testnet", "state.json")) as f:
            state = {(c["den"], c["sn"]): c["ans"] for c in json.load(f)["coins"]}
        for sn in self.bank():
            self.assertIn((0, sn), state, "coin %d is in Bank but not in the state file" % sn)
        for c in held:
            self.assertEqual(state.get((c["den"], c["sn"])), c["ans"], "the state file lost the servers' numbers")
        return p

    def test_each_stop_keeps_the_coins(self):
        for name, stop in [("Ctrl-C", lambda p: os.killpg(p.pid, signal.SIGINT)),
                           ("SIGTERM to the script", lambda p: p.send_signal(signal.SIGTERM)),
                           ("closed terminal", lambda p: os.killpg(p.pid, signal.SIGHUP))]:
            with self.subTest(name):
                start = time.monotonic()
                self.run_and_stop(stop)
                self.assertLess(time.monotonic() - start, 60)
        self.assertGreaterEqual(len(self.bank()), 9)

    def test_kill_9_loses_at_most_the_last_second(self):
        def kill9(p):
            time.sleep(1.5)  # the test network writes its tables at least once a second
            os.killpg(p.pid, signal.SIGKILL)
        self.run_and_stop(kill9, stop_saves=False)

    def test_a_second_run_refuses_at_once_and_touches_nothing(self):
        first, port = self.start_up()
        watched = [os.path.join(self.tmp, "testnet", "ready.json"),
                   os.path.join(self.tmp, "zelmark_desktop", "config.toml"),
                   os.path.join(self.tmp, "testnet", "config.lines")]
        def read(w):
            with open(w, "rb") as f:
                return f.read()
        before = {w: read(w) for w in watched}
        second = self.start(zmtest.free_port())
        out, err = second.communicate(timeout=10)
        self.assertNotEqual(second.returncode, 0)
        lines = err.decode().strip().splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn("another scripts/run (pid %d)" % first.pid, lines[0])
        for w in watched:
            self.assertEqual(read(w), before[w], w)
        t = self.import_minted("http://127.0.0.1:%d/api/v1" % port, self.ready()["control_port"], 2)
        self.assertEqual(t["status"], "completed", t)
        first.send_signal(signal.SIGTERM)
        first.wait(timeout=30)

    def test_an_unknown_edition_is_refused_with_the_list(self):
        for name in ("hushline", "zelmark_key_manager", "z6_admin"):
            with self.subTest(name):
                home = os.path.join(self.tmp, "unknown-" + name)
                p = self.start(zmtest.free_port(), home=home, ZM_RUN_EDITION=name)
                out, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 2, err)
                self.assertEqual(out, b"")
                lines = err.decode().strip().splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertIn('unknown edition "%s"' % name, lines[0])
                self.assertIn("zelmark_desktop, kestvale_stable_token, hushline_anonymous, spectrel_chat", lines[0])
                self.assertFalse(os.path.exists(home), "the refused run created its folder")

    def test_a_real_edition_runs_as_itself(self):
        p, port = self.start_edition("kestvale_stable_token")
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, "kestvale_stable_token")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "zelmark_desktop")))
        self.assertEqual(os.stat(os.path.join(BUILD, "kestvale_stable_token")).st_ino,
                         os.stat(os.path.join(BUILD, "zelmark_desktop")).st_ino, "not a hard link")
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=30)
        self.assertIn("wallet: kestvale_stable_token, data root %s/kestvale_stable_token, API on "
                      "http://127.0.0.1:%d/" % (self.tmp, port), out.decode())

    def test_editions_share_one_network_in_either_order(self):
        # The run that started the network stops: the wallet that joined it (in the same run
        # folder, or in its own with ZM_RUN_NETWORK) stops too, with one line.
        for first, second, joined_home in [("zelmark_desktop", "hushline_anonymous", None),
                                           ("spectrel_chat", "zelmark_desktop", None),
                                           ("zelmark_desktop", "spectrel_chat", "own")]:
            with self.subTest(first=first, second=second, home=joined_home):
                home2, env2 = None, {}
                if joined_home:
                    home2 = tempfile.mkdtemp(prefix="zm-run-joined-")
                    self.addCleanup(shutil.rmtree, home2, True)
                    env2 = {"ZM_RUN_NETWORK": self.tmp}
                a, _ = self.start_edition(first)
                control = self.ready()["control_port"]
                b, port_b = self.start_edition(second, home=home2, **env2)
                self.assertEqual(self.ready()["control_port"], control, "a second network was started")
                self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port_b).json()["status"], "success")
                os.killpg(a.pid, signal.SIGINT)
                a.wait(timeout=30)
                out, err = b.communicate(timeout=30)
                self.assertIn(b"test network: already running", out)
                lines = err.decode().strip().splitlines()
                self.assertEqual(lines, ["scripts/run: the test network in %s/testnet stopped, so the %s wallet stops "
                                         "too" % (self.tmp, second)])
                self.assertFalse(zmtest.port_open(port_b))
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "testnet", "ready.json")))
                with open(os.path.join(self.tmp, "testnet", "state.json")) as f:
                    self.assertIn("chat_coins", json.load(f))

    def test_joining_needs_a_running_network(self):
        home = os.path.join(self.tmp, "joiner")
        p = self.start(zmtest.free_port(), home=home, ZM_RUN_EDITION="hushline_anonymous", ZM_RUN_NETWORK=self.tmp)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1, err)
        self.assertEqual(err.decode().strip().splitlines(),
                         ["scripts/run: no test network runs in %s/testnet: start scripts/run in %s first" % (self.tmp, self.tmp)])


if __name__ == "__main__":
    unittest.main()
