"""Health check and join end to end: coins minted on the test network and imported into Default,
then POST /api/v1/health and POST /api/v1/join run as tasks, and the wallet's folders compared with
what the servers hold."""

import glob
import os
import shutil
import tempfile
import unittest

import zmtest
from test_import import TESTNET_BIN, Net, TestnetCase, coin_file_ans


@unittest.skipUnless(TESTNET_BIN and os.path.exists(TESTNET_BIN), "test network not built")
class HealthE2E(TestnetCase):
    tmp_prefix = "zm-health-"

    def setUp(self):
        super().setUp()
        self.start_wallet()

    def import_minted(self, count, den=0):
        minted = self.net.mint(self.coins_dir, count, den=den)
        t = self.task("/import", {"name": "Default", "items": [{"type": "file", "data": c["file"]} for c in minted]})
        data = t.get("data") or {}
        if t["status"] == "error" and data.get("code") in (4104, 4160):
            self.skipTest("no coin server is marked available at start-up")
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["pown_results"]["authentic"], count, t)
        return minted

    def balance(self):
        env = zmtest.get(self.api + "/wallets/Default").json()
        self.assertEqual(env["status"], "success", env)
        return env["payload"]["balance"]

    def test_health_check_counts_the_balance_and_fracks_a_changed_coin(self):
        minted = self.import_minted(4)
        t = self.task("/health", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["progress"], 100)
        self.assertEqual(t["data"]["total_authentic"], self.balance())
        self.assertEqual(t["data"]["total_checked"], 4)
        self.assertEqual(len(t["data"]["coins"]), 4)
        self.assertEqual(len(self.files("Bank")), 4)

        # Server 3 gets another number for one coin: the next check moves it to Fracked. Not the
        # coin the exchanges are enciphered with: server 3 could read none of them then.
        with open(os.path.join(self.home.root(), "Wallets", "Default", ".encryption")) as f:
            key = tuple(int(x) for x in f.read().split(":"))
        c = [m for m in minted if (m["den"], m["sn"]) != key][0]
        ans = self.net.ans(c["den"], c["sn"])
        ans[3] = "ab" * 16
        self.net.post("/coins", {"coins": [{"den": c["den"], "sn": c["sn"], "ans": ans, "shard": 3}]})
        t = self.task("/health", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["total_fracked"], 1, t["data"]["coins"])
        self.assertEqual(t["data"]["total_authentic"], 3)
        fracked = self.files("Fracked")
        self.assertEqual(len(fracked), 1)
        self.assertEqual(coin_file_ans(fracked[0])[:2], (c["den"], c["sn"]))
        self.assertEqual(len(self.files("Bank")), 3)

        # Coins in Fracked are counted and left to the fix.
        t = self.task("/health", {"name": "Default"})
        self.assertEqual(t["data"]["total_already_fracked"], 1)
        self.assertEqual(t["data"]["total_checked"], 3)

    def test_a_fracked_encryption_coin_fracks_no_other_coin(self):
        """The coin that enciphers the requests is fracked on server 3, which then cannot read a
        request under it (34): that answer fracks the coin itself and says nothing about the
        others; once in Fracked the coin enciphers nothing any more."""
        minted = self.import_minted(6)
        self.assertEqual(self.task("/health", {"name": "Default"})["status"], "completed")  # picks the coin
        enc_path = os.path.join(self.home.root(), "Wallets", "Default", ".encryption")
        with open(enc_path) as f:
            key = tuple(int(x) for x in f.read().split(":"))
        ans = self.net.ans(*key)
        ans[3] = "cd" * 16
        self.net.post("/coins", {"coins": [{"den": key[0], "sn": key[1], "ans": ans, "shard": 3}]})
        others = sorted((m["den"], m["sn"]) for m in minted if (m["den"], m["sn"]) != key)

        t = self.task("/health", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual([coin_file_ans(p)[:2] for p in self.files("Fracked")], [key], t["data"]["coins"])
        self.assertEqual(sorted(coin_file_ans(p)[:2] for p in self.files("Bank")), others)

        t = self.task("/health", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual((t["data"]["total_checked"], t["data"]["total_fracked"], t["data"]["total_already_fracked"]),
                         (5, 0, 1), t["data"]["coins"])
        self.assertEqual(sorted(coin_file_ans(p)[:2] for p in self.files("Bank")), others)
        with open(enc_path) as f:
            self.assertNotEqual(tuple(int(x) for x in f.read().split(":")), key)

    def test_join_gives_ten_coins_for_one(self):
        self.import_minted(21)
        before = self.balance()
        t = self.task("/join", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"], "OK")
        self.assertEqual(len(self.files("Sent")), 10)
        self.assertEqual(self.files("Limbo"), [])
        bank = [coin_file_ans(p) for p in self.files("Bank")]
        self.assertEqual(sorted(d for d, _, _ in bank), [0] * 11 + [1])
        for den, sn, ans in bank:
            self.assertEqual(ans, self.net.ans(den, sn))
        self.assertEqual(self.balance(), before)

        # With eleven coins of code 0 there is nothing to join.
        t = self.task("/join", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"], "OK")
        self.assertEqual(len(self.files("Sent")), 10)

    def test_refused_requests(self):
        for path in ("/health", "/join"):
            env = zmtest.post(self.api + path, {"name": ""}).json()
            self.assertEqual(env["status"], "error")
            self.assertEqual(env["payload"]["code"], 4121)
        t = self.task("/health", {"name": "Nobody"})
        self.assertEqual(t["status"], "error")
        self.assertEqual(t["data"]["code"], 4115)


if __name__ == "__main__":
    unittest.main()
