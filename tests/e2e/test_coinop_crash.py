"""Crash test of the locker store, the mint, the join and the export against the real binary: each operation
is started through the API and the wallet killed with SIGKILL after a random delay; the wallet is
started again (which settles unfinished writes), the Default wallet fixed through POST
/api/v1/fix, and the coins counted against the test network's tables. Every coin that 13 or more
servers hold, in their coin tables or in a locker a round used, is in exactly one of Bank,
Fracked, Limbo and Suspect, in one payout file under its final name in the export folder, or in
a locker whose code is in unopened.db (no unfinished payout file is left there); no coin in Bank or
Fracked holds numbers fewer than 13 servers hold. ZM_CRASH_KILLS sets the kills per operation."""

import os
import random
import signal
import time

import logkeep
import zmtest
from test_import_crash import read_coin_file

KILLS = int(os.environ.get("ZM_CRASH_KILLS", "5"))
ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789"
PLACES = ("Bank", "Fracked", "Limbo", "Suspect")


class CoinOpCrash(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        if not zmtest.TESTNET_BIN or not os.path.exists(zmtest.TESTNET_BIN):
            self.skipTest("test network not built")
        self.net = self.home.testnet()
        text = self.net.wallet_config().replace("[main]", "[main]\n  default_timeout_mult = 10", 1)
        self.home.write_config(text)
        self.rng = random.Random(int(os.environ.get("ZM_CRASH_SEED", "7")))
        self.codes = []
        self.export_dir = os.path.join(self.home.dir, "payouts")
        os.mkdir(self.export_dir)

    def start(self):
        p, port = self.home.start_cli()
        return p, "http://127.0.0.1:%d/api/v1" % port

    def kill(self, p):
        os.kill(p.pid, signal.SIGKILL)
        p.p.wait(timeout=10)
        p.p.communicate(timeout=10)

    def task(self, api, path, body, timeout=60):
        r = zmtest.post(api + path, body).json()
        self.assertEqual(r["status"], "success", r)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            t = zmtest.get(api + "/tasks/" + r["payload"]["id"]).json()["payload"]
            if t["status"] != "running":
                return t
            time.sleep(0.02)
        self.fail("task %s did not end" % path)

    def wallet_dir(self, name=""):
        return os.path.join(self.home.root(), "Wallets", "Default", name)

    def on_disk(self):
        """(den, sn) -> [(folder, ans)] of every coin file in the folders that count as places."""
        found = {}
        for folder in PLACES:
            d = self.wallet_dir(folder)
            for f in os.listdir(d) if os.path.isdir(d) else []:
                if f.startswith("."):
                    continue
                for den, sn, ans in read_coin_file(os.path.join(d, f)):
                    found.setdefault((den, sn), []).append((folder, ans))
        # A payout file under its final name is a coin's place; each file counts on its own, so a
        # coin paid out twice shows two places.
        for f in os.listdir(self.export_dir):
            if not f.startswith("."):
                for den, sn, ans in read_coin_file(os.path.join(self.export_dir, f)):
                    found.setdefault((den, sn), []).append(("payout " + f, ans))
        return found

    def check(self, what):
        recorded = set()
        path = self.wallet_dir("unopened.db")
        if os.path.exists(path):
            with open(path) as f:
                recorded = {line.split(",")[0] for line in f if line.strip()}
        tables = {}
        for c in self.net.control("GET", "/coins")["coins"]:
            if sum(1 for a in c["ans"] if a) >= 13:
                tables[(c["den"], c["sn"])] = c["ans"]
        lockers = {}
        for code in self.codes:
            for c in self.net.control("GET", "/lockers/" + code)["coins"]:
                if c["servers"] >= 13:
                    lockers[(c["den"], c["sn"])] = code
        disk = self.on_disk()
        left = [f for f in os.listdir(self.export_dir) if f.startswith(".")]
        self.assertEqual(left, [], "%s: unfinished payout files left in the export folder" % what)
        for k in set(tables) | set(lockers):
            places = len({f for f, _ in disk.get(k, [])})
            if k in lockers:
                self.assertIn(lockers[k], recorded, "%s: coin %s is in a locker whose code the wallet lost" % (what, k))
                places += 1
            self.assertEqual(places, 1, "%s: coin %s held by the servers lies in %s" % (what, k, disk.get(k)))
        for k, copies in disk.items():
            for folder, ans in copies:
                if folder not in ("Bank", "Fracked"):
                    continue
                held = tables.get(k, [""] * 25)
                agree = sum(1 for i in range(25) if held[i] and held[i] == ans[i])
                self.assertGreaterEqual(agree, 13, "%s: coin %s in %s is one the servers no longer hold" % (what, k, folder))

    def bank_count(self, den=0):
        return sum(1 for copies in self.on_disk().values() for f, _ in copies if f == "Bank") if den is None else \
            sum(1 for (d, _), copies in self.on_disk().items() for f, _ in copies if f == "Bank" and d == den)

    def code(self):
        c = "".join(self.rng.choice(ALPHABET) for _ in range(7))
        code = c[:3] + "-" + c[3:]
        logkeep.secret(code)
        self.codes.append(code)
        return code

    def run_killed(self, name, prepare, request, longest):
        killed = 0
        for i in range(KILLS):
            p, api = self.start()
            prepare(api)
            path, body = request()
            delay = self.rng.uniform(0, longest)
            tid = zmtest.post(api + path, body).json()["payload"]["id"]
            time.sleep(delay)
            # A last look just before the kill: whether the operation still ran.
            last = zmtest.get(api + "/tasks/" + tid).json()["payload"]["status"]
            self.kill(p)
            killed += 1 if last == "running" else 0
            p, api = self.start()
            t = self.task(api, "/fix", {"name": "Default"})
            self.assertEqual(t["status"], "completed", t)
            self.check("%s killed after %.0f ms" % (name, delay * 1000))
            self.kill(p)
        print("%s: %d kills, %d while it ran" % (name, KILLS, killed))

    def mint(self, api, count):
        t = self.task(api, "/mint", {"name": "Default", "items": [{"den": 0, "count": count}]})
        if t["status"] == "error" and (t.get("data") or {}).get("code") in (4104, 4160):
            self.skipTest("no coin server is marked available at start-up")
        self.assertEqual(t["status"], "completed", t)

    def test_kills_lose_no_coin(self):
        # The test network may offer a serial number again once its coin lies in a locker: every
        # coin is minted before the first store.
        def join_prepare(api):
            if self.bank_count() < 21:
                self.mint(api, 21 - self.bank_count())

        self.run_killed("mint", lambda api: None,
                        lambda: ("/mint", {"name": "Default", "items": [{"den": 0, "count": 3}]}), 0.25)
        self.run_killed("join", join_prepare, lambda: ("/join", {"name": "Default"}), 0.25)
        def export_prepare(api):
            if self.bank_count() < 2:
                self.mint(api, 2)

        rounds = iter(range(10 ** 6))

        def export_request():
            n = next(rounds)
            return "/export", {"name": "Default", "amount": 2, "tag": "k%d" % n, "type": "bin",
                               "folder": self.export_dir}

        self.run_killed("export", export_prepare, export_request, 0.03)
        p, api = self.start()
        self.mint(api, min(255, 2 * KILLS + 2))
        self.kill(p)
        self.run_killed("locker store", lambda api: None,
                        lambda: ("/locker", {"name": "Default", "amount": 2, "transmit_code": self.code()}), 0.3)

if __name__ == "__main__":
    import unittest
    unittest.main()
