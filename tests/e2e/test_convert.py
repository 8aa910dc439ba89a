"""Conversion end to end: coin files of an older generation, minted on the test network, are named
in POST /api/v1/convert; the new coins must lie in the wallet with the numbers the servers hold,
the source files untouched. Refusals (current generation, unreadable files, too many coins) end
the task before any coin goes to a server."""

import glob
import os
import shutil
import tempfile
import unittest
import zipfile

import zmtest
from test_import import TESTNET_BIN, Net, TestnetCase, coin_file_ans

# Commands that carry coins: what a refused conversion must never have sent.
COIN_COMMANDS = {(10, 170), (10, 171), (1, 20), (1, 10), (2, 60)}


@unittest.skipUnless(TESTNET_BIN and os.path.exists(TESTNET_BIN), "test network not built")
class ConvertE2E(TestnetCase):
    tmp_prefix = "zm-convert-"

    def setUp(self):
        super().setUp()
        self.start_wallet()

    def convert(self, paths, timeout=90):
        env = zmtest.post(self.api + "/convert", {"name": "Default", "items": [{"data": p} for p in paths]}).json()
        self.assertEqual(env["status"], "success", env)
        t = zmtest.wait_task(self.api + "/", env["payload"]["id"], timeout=timeout)
        if t["status"] == "error" and (t.get("data") or {}).get("code") in (4104, 4160):
            self.skipTest("no coin server is marked available at start-up")
        return t

    def coin_requests(self):
        return [r for r in self.net.get("/requests")["requests"] if (r["group"], r["command"]) in COIN_COMMANDS]

    def assert_bank_holds(self, coins, dens):
        bank = {}
        for p in self.files("Bank"):
            den, sn, ans = coin_file_ans(p)
            bank[(den, sn)] = ans
        self.assertEqual(sorted(d for d, _ in bank), dens)
        self.assertEqual(sorted((c["denomination"], c["sn"]) for c in coins), sorted(bank))
        for (den, sn), ans in bank.items():
            self.assertEqual(ans, self.net.ans(den, sn))

    def test_older_layout_coins_become_new_coins_worth_255(self):
        minted = self.net.mint(self.coins_dir, 3, layout="old")
        src = minted[0]["file"]
        with open(src, "rb") as f:
            before = f.read()
        t = self.convert([src])
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(list(t["data"].keys()), ["result"])
        coins = t["data"]["result"]["coins"]
        # 255 whole coins: five of 1, five of 10, two of 100.
        self.assert_bank_holds(coins, [0] * 5 + [1] * 5 + [2] * 2)
        bal = zmtest.get(self.api + "/wallets/Default").json()["payload"]
        self.assertEqual(bal["balance"], 255, bal)
        # The source is only read; nothing is recorded.
        with open(src, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.files("Imported"), [])
        self.assertEqual(self.files("Limbo"), [])
        self.assertEqual(self.files("Suspect"), [])

    def test_zip_of_two_stacks_is_one_conversion(self):
        a = self.net.mint(self.coins_dir, 100, den=1, layout="stack")[0]["file"]
        b = self.net.mint(self.coins_dir, 100, den=1, layout="stack")[0]["file"]
        z = os.path.join(self.tmp, "stacks.zip")
        with zipfile.ZipFile(z, "w") as zf:
            zf.write(a, "a.stack")
            zf.write(b, "b.stack")
        t = self.convert([z])
        self.assertEqual(t["status"], "completed", t)
        switches = [r for r in self.net.get("/requests")["requests"] if (r["group"], r["command"]) == (10, 170)]
        self.assertEqual(len({r["server"] for r in switches}), 25)
        self.assertEqual(len(switches), 25, "one SwitchShard per server")
        self.assertEqual({r["coins"] for r in switches}, {200})
        # 200 whole coins: two coins of 100.
        self.assert_bank_holds(t["data"]["result"]["coins"], [2, 2])

    def test_refusals_before_any_server_is_asked(self):
        current = self.net.mint(self.coins_dir, 2, den=0)
        fifo = os.path.join(self.tmp, "pipe")
        os.mkfifo(fifo)
        many = self.net.mint(self.coins_dir, 1537, den=1, layout="stack")[0]["file"]
        cases = [
            ("current generation", [c["file"] for c in current], 4192,
             "Coins of the current generation cannot be converted"),
            ("missing file", [os.path.join(self.tmp, "nope.bin")], 4097, None),
            ("fifo", [fifo], 4097, None),
            ("1537 coins", [many], 4210, "Too many coins. We can only convert 1536 notes at a time"),
        ]
        for name, paths, code, message in cases:
            with self.subTest(name):
                t = self.convert(paths, timeout=30)
                self.assertEqual(t["status"], "error", t)
                self.assertEqual(t["data"]["code"], code, t)
                if message is not None:
                    self.assertEqual(t["data"]["message"], message)
                else:
                    self.assertTrue(t["data"]["message"].startswith("Failed to read file: "), t)
        self.assertEqual(self.coin_requests(), [])
        for f in ("Bank", "Limbo", "Suspect"):
            self.assertEqual(self.files(f), [], f)
        for c in current:
            self.assertTrue(os.path.exists(c["file"]))

    def test_validation(self):
        cases = [
            ({"name": "Default", "items": []}, "items"),
            ({"name": "Default"}, "items"),
            ({"name": "Default", "items": [{"data": "ab"}]}, "data"),
            ({"items": [{"data": "/tmp/x.bin"}]}, "name"),
        ]
        for body, word in cases:
            with self.subTest(body=body):
                env = zmtest.post(self.api + "/convert", body).json()
                self.assertEqual(env["status"], "error", env)
                self.assertEqual(env["payload"]["code"], 4121, env)
                self.assertIn(word, env["payload"]["message"])
        env = zmtest.post(self.api + "/convert", b"{not json").json()
        self.assertEqual(env["payload"]["code"], 4110)


if __name__ == "__main__":
    unittest.main()
