"""Lockers end to end: the wallet in -cli mode against the test network. Minted coins are
imported into Default, stored in a locker, peeked, removed back, and the wallet's unopened codes
synced; a removal whose servers go silent leaves every coin in Limbo; two stores at once leave one
refused; no transmit code or locker key reaches the logs."""

import glob
import hashlib
import os
import shutil
import struct
import tempfile
import threading
import time
import unittest

import logkeep
import zmtest


def coin_file(path):
    """(denomination, serial number, 25 ANs, 25 PANs or None) of a one-coin format-9 file."""
    with open(path, "rb") as f:
        data = f.read()
    body = data[32:]
    den, sn = body[2], struct.unpack(">I", body[3:7])[0]
    ans = [body[7 + 16 * i:23 + 16 * i].hex() for i in range(25)]
    pans = None
    if len(body) >= 807:
        pans = [body[407 + 16 * i:423 + 16 * i].hex() for i in range(25)]
    return den, sn, ans, pans


def locker_keys(code):
    first, second = code.split("-")[:2]
    return [hashlib.md5(("%d%s-%s" % (i, first, second)).encode()).hexdigest()[:24] + "ffffffff" for i in range(25)]


@unittest.skipUnless(zmtest.TESTNET_BIN and os.path.exists(zmtest.TESTNET_BIN), "test network not built")
class LockerE2E(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="zm-locker-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.net = self.home.testnet()
        text = self.net.wallet_config()
        # Silent servers are given up on after 1 s instead of 10.
        text = text.replace("[main]", "[main]\n  default_timeout_mult = 10", 1)
        self.home.write_config(text)
        self.wallet, self.port = self.home.start_cli()
        self.api = "http://127.0.0.1:%d/api/v1" % self.port

    def wallet_dir(self, folder=""):
        return os.path.join(self.home.root(), "Wallets", "Default", folder)

    def files(self, folder):
        return sorted(glob.glob(os.path.join(self.wallet_dir(folder), "*")))

    def task(self, method, path, body=None, timeout=60):
        r = zmtest.request(method, self.api + path, body=body)
        env = r.json()
        self.assertEqual(env["status"], "success", env)
        tid = env["payload"]["id"]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            t = zmtest.get(self.api + "/tasks/" + tid).json()["payload"]
            if t["status"] != "running":
                data = t.get("data") or {}
                if t["status"] == "error" and data.get("code") in (4104, 4160):
                    self.skipTest("no coin server is marked available at start-up")
                return t
            time.sleep(0.05)
        self.fail("task did not end")

    def mint_and_import(self, count, den=0):
        coins = os.path.join(self.tmp, "coins-%d" % time.monotonic_ns())
        os.mkdir(coins)
        minted = self.net.control("POST", "/mint", {"den": den, "count": count, "dir": coins})["coins"]
        t = self.task("POST", "/import", {"name": "Default", "items": [{"type": "file", "data": c["file"]} for c in minted]})
        self.assertEqual(t["status"], "completed", t)
        return minted

    def store(self, amount):
        t = self.task("POST", "/locker", {"name": "Default", "amount": amount})
        if t["status"] == "completed":
            code = t["data"]["transmit_code"]
            logkeep.secret(code, *locker_keys(code))
        return t

    def test_store_peek_remove_sync(self):
        self.mint_and_import(4)
        t = self.store(3)
        self.assertEqual(t["status"], "completed", t)
        code = t["data"]["transmit_code"]
        self.assertEqual(t["data"]["total_stored"], 3)
        self.assertEqual(t["data"]["total_failed"], 0)
        self.assertEqual(len(self.files("Sent")), 3)
        with open(self.wallet_dir("unopened.db")) as f:
            self.assertIn(code + ",", f.read())
        lk = self.net.control("GET", "/lockers/" + code)
        self.assertEqual(len(lk["coins"]), 3)
        self.assertTrue(all(c["servers"] == 25 for c in lk["coins"]), lk["coins"])

        t = self.task("GET", "/locker/" + code)
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["total"], 3)
        self.assertEqual(len(t["data"]["coins"]), 3)
        for c in t["data"]["coins"]:
            self.assertEqual(c["ans"], [])
            self.assertEqual(sorted(c.keys()), ["ans", "coin_id", "denomination", "sn"])

        # The body's code is overridden by the path's.
        t = self.task("POST", "/locker/" + code, {"name": "Default", "transmit_code": "ZZZ-2222"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["total"], 3)
        self.assertEqual(len(t["data"]["receipt_id"]), 32)
        bank = {}
        for p in self.files("Bank"):
            den, sn, ans, _ = coin_file(p)
            bank[(den, sn)] = ans
        self.assertEqual(len(bank), 4)
        for c in lk["coins"]:
            self.assertEqual(bank[(c["den"], c["sn"])], self.net.control("GET", "/coins/%d/%d" % (c["den"], c["sn"]))["ans"])
        self.assertEqual(self.files("Limbo"), [])

        t = self.task("POST", "/locker/" + code, {"name": "Default"})
        self.assertEqual(t["status"], "error", t)
        self.assertEqual(t["data"]["code"], 4192)
        self.assertEqual(t["data"]["message"], "No coins were withdrawn. The code is used")

        t = self.task("POST", "/sync_unopened_lockers", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"], {"total_synced": 1, "total_used": 1})
        with open(self.wallet_dir("unopened.db")) as f:
            self.assertNotIn(code, f.read())

    def test_removal_with_silent_servers_leaves_coins_in_limbo(self):
        self.mint_and_import(3)
        t = self.store(2)
        self.assertEqual(t["status"], "completed", t)
        code = t["data"]["transmit_code"]
        self.net.control("POST", "/faults", {"server": list(range(15)), "command": [8, 84], "mode": "silent"})
        t = self.task("POST", "/locker/" + code, {"name": "Default"})
        self.assertEqual(t["status"], "error", t)
        limbo = self.files("Limbo")
        self.assertEqual(len(limbo), 2)
        for p in limbo:
            den, sn, ans, pans = coin_file(p)
            held = self.net.control("GET", "/coins/%d/%d" % (den, sn))["ans"]
            for i in range(15, 25):
                self.assertEqual(ans[i], held[i], (sn, i))
                self.assertEqual(pans[i], held[i], (sn, i))
            logkeep.secret(*[a for a in pans])

    def test_task_ends_only_after_its_busy_flag_is_released(self):
        # A removal started the moment the store shows "completed" is never refused as busy.
        self.mint_and_import(4)
        for _ in range(4):
            r = zmtest.post(self.api + "/locker", {"name": "Default", "amount": 1}).json()
            tid = r["payload"]["id"]
            deadline = time.monotonic() + 60
            while True:
                t = zmtest.get(self.api + "/tasks/" + tid).json()["payload"]
                if t["status"] != "running" or time.monotonic() > deadline:
                    break
            self.assertEqual(t["status"], "completed", t)
            code = t["data"]["transmit_code"]
            logkeep.secret(code, *locker_keys(code))
            t = self.task("POST", "/locker/" + code, {"name": "Default"})
            self.assertEqual(t["status"], "completed", t)

    def test_store_from_a_wallet_enciphers_with_its_own_coin_when_default_is_empty(self):
        """The locker keys never go in the clear: with Default empty, a coin of the wallet the
        coins come from enciphers every StoreSum."""
        r = zmtest.post(self.api + "/wallets", {"name": "Store"}).json()
        self.assertEqual(r["status"], "success", r)
        coins = os.path.join(self.tmp, "store-coins")
        os.mkdir(coins)
        minted = self.net.control("POST", "/mint", {"den": 0, "count": 3, "dir": coins})["coins"]
        t = self.task("POST", "/import", {"name": "Store", "items": [{"type": "file", "data": c["file"]} for c in minted]})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(self.files("Bank"), [])  # Default
        t = self.task("POST", "/locker", {"name": "Store", "amount": 2})
        self.assertEqual(t["status"], "completed", t)
        logkeep.secret(t["data"]["transmit_code"], *locker_keys(t["data"]["transmit_code"]))
        self.assertEqual(t["data"]["total_stored"], 2)
        stores = [q for q in self.net.control("GET", "/requests")["requests"] if (q["group"], q["command"]) == (8, 82)]
        self.assertEqual(len(stores), 25)
        self.assertEqual({q["en"] for q in stores}, {1})

    def test_requests_refused_at_once(self):
        cases = [
            ({"name": "Default", "amount": 0}, "amount: cannot be blank."),
            ({"name": "Default", "amount": 0.000000001}, "amount: must be no less than 1e-08."),
            ({"name": "Default", "amount": 1, "transmit_code": "0BC-DEFG"}, "transmit_code: must be in a valid format."),
        ]
        for body, text in cases:
            r = zmtest.post(self.api + "/locker", body).json()
            self.assertEqual(r["status"], "error", body)
            self.assertEqual(r["payload"]["code"], 4121, r)
            self.assertEqual(r["payload"]["message"], "Validation error. " + text)
        r = zmtest.post(self.api + "/sync_unopened_lockers", b"{oops").json()
        self.assertEqual(r["payload"]["code"], 4110)
        self.assertEqual(r["payload"]["message"], "Failed to parse Input JSON")

    def test_two_stores_at_once_one_refused(self):
        self.mint_and_import(2)
        # The first store is held at its detect pass long enough for the second to start.
        self.net.control("POST", "/faults", {"server": "all", "command": [1, 11], "delay_ms": 700})
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.store(1))) for _ in range(2)]
        for th in threads:
            th.start()
            time.sleep(0.1)
        for th in threads:
            th.join()
        codes = sorted((r["status"], (r.get("data") or {}).get("code")) for r in results)
        self.assertEqual(codes, [("completed", None), ("error", 4100)], results)
        refused = [r for r in results if r["status"] == "error"][0]
        self.assertEqual(refused["data"]["message"], "We can't do this operation now. Another task is running. "
                                                     "Please wait unitl it finishes and try again")


if __name__ == "__main__":
    unittest.main()
