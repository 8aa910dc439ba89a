"""Repair end to end: POST /api/v1/fix on the real binary against the test network. A coin one
server refused on import is mended into Bank; coins an import left in Limbo come back into Bank
with a "RecoveredFromLimbo" transaction."""
# Each route is slowed by 800 ms so that the other asks while it runs: on a loaded machine the
# slowed exchange can outlast the wallet's time limit.
# ctest-label: timing

import glob
import os
import shutil
import tempfile
import time
import unittest

import zmtest
from test_import import TESTNET_BIN, Net, TestnetCase, coin_file_ans

COIN = 100000000


@unittest.skipUnless(TESTNET_BIN and os.path.exists(TESTNET_BIN), "test network not built")
class FixE2E(TestnetCase):
    tmp_prefix = "zm-fix-"

    def setUp(self):
        super().setUp()
        self.start_wallet()

    def import_minted(self, count):
        minted = self.net.mint(self.coins_dir, count, den=0)
        t = self.task("/import", {"name": "Default", "items": [{"type": "file", "data": c["file"]} for c in minted]})
        self.assertEqual(t["status"], "completed", t)
        return minted

    def import_with_first_fracked(self, count):
        """Mints count coins and imports them while server 3 refuses the first; its refusal is
        then lifted. The minted coins."""
        minted = self.net.mint(self.coins_dir, count, den=0)
        first = {"server": 3, "coin": {"den": 0, "sn": minted[0]["sn"]}}
        self.net.post("/faults", dict(first, verdict="fail"))
        t = self.task("/import", {"name": "Default", "items": [{"type": "file", "data": m["file"]} for m in minted]})
        self.assertEqual(t["status"], "completed", t)
        self.net.post("/faults", dict(first, verdict="ok"))
        return minted

    def assert_bank_holds_server_numbers(self, minted):
        bank = {(d, s): ans for d, s, ans in (coin_file_ans(p) for p in self.files("Bank"))}
        self.assertEqual(sorted(bank), sorted((c["den"], c["sn"]) for c in minted))
        for c in minted:
            self.assertEqual(bank[(c["den"], c["sn"])], self.net.ans(c["den"], c["sn"]))

    def test_fracked_coin_is_mended_into_bank(self):
        # Server 3 refuses the coin on import, then holds a number of its own for it.
        minted = self.import_with_first_fracked(1)
        c = minted[0]
        self.assertEqual(len(self.files("Fracked")), 1)
        ans = [""] * 25
        ans[3] = "0123456789abcdef0123456789abcdef"
        self.net.post("/coins", {"coins": [{"den": 0, "sn": c["sn"], "ans": ans}]})

        t = self.task("/fix", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"], {"total_fracked": COIN, "total_fixed": COIN, "total_errors": 0,
                                     "total_skipped": 0, "total_limbo_recovered": 0, "total_limbo": 0})
        self.assertEqual(self.files("Fracked"), [])
        self.assert_bank_holds_server_numbers(minted)
        self.assertNotEqual(self.net.ans(0, c["sn"])[3], ans[3])
        fixes = [r for r in self.net.get("/requests")["requests"] if (r["group"], r["command"]) == (2, 80)]
        self.assertEqual([r["server"] for r in fixes], [3])

    def test_second_fix_is_refused_while_the_first_runs(self):
        minted = self.import_with_first_fracked(1)
        # The ticket exchange of the first run takes a while.
        self.net.post("/faults", {"server": "all", "command": [2, 40], "delay_ms": 800})
        ids = [zmtest.post(self.api + "/fix", {"name": "Default"}).json()["payload"]["id"] for _ in range(2)]
        done = {}
        deadline = time.monotonic() + 60
        while len(done) < 2 and time.monotonic() < deadline:
            for i in ids:
                t = zmtest.get(self.api + "/tasks/" + i).json()["payload"]
                if t["status"] != "running":
                    done[i] = t
            time.sleep(0.1)
        # The first to start runs (nearly always the first asked); the other is refused.
        ran = [t for t in done.values() if t["status"] == "completed"]
        refused = [t for t in done.values() if t["status"] == "error"]
        self.assertEqual((len(ran), len(refused)), (1, 1), done)
        self.assertEqual(ran[0]["data"]["total_fixed"], COIN)
        self.assertEqual(refused[0]["data"]["code"], 1122)
        self.assertEqual(refused[0]["data"]["message"], "Fixer is already running")
        self.assert_bank_holds_server_numbers(minted)

    def test_fix_and_health_check_exclude_each_other(self):
        # One coin in Fracked for the fix, one in Bank for the health check.
        minted = self.import_with_first_fracked(2)
        c = minted[0]
        self.assertEqual((len(self.files("Bank")), len(self.files("Fracked"))), (1, 1))
        ans = [""] * 25
        ans[3] = "0123456789abcdef0123456789abcdef"
        self.net.post("/coins", {"coins": [{"den": 0, "sn": c["sn"], "ans": ans}]})
        texts = {"/fix": "Fixer is already running", "/health": "Healthcheck is already running"}
        # Each round the first route's exchange is slowed, so the second asks while it runs.
        for first, second, slow in (("/health", "/fix", [1, 10]), ("/fix", "/health", [2, 40])):
            self.net.post("/faults", {"server": "all", "command": slow, "delay_ms": 800})
            # The busy flag is taken by the task, not by the request: the second starts once the
            # first is into its slowed exchange, so that the first is the one that runs.
            ids = {zmtest.post(self.api + first, {"name": "Default"}).json()["payload"]["id"]: first}
            time.sleep(0.4)
            ids[zmtest.post(self.api + second, {"name": "Default"}).json()["payload"]["id"]] = second
            done = {}
            deadline = time.monotonic() + 60
            while len(done) < 2 and time.monotonic() < deadline:
                for i in ids:
                    t = zmtest.get(self.api + "/tasks/" + i).json()["payload"]
                    if t["status"] != "running":
                        done[ids[i]] = t
                time.sleep(0.1)
            self.net.post("/faults", {"server": "all", "command": slow, "mode": "ok"})
            refused = [r for r, t in done.items() if t["status"] == "error"]
            self.assertEqual(len(refused), 1, done)
            self.assertEqual(done[refused[0]]["data"]["code"], 1122)
            self.assertEqual(done[refused[0]]["data"]["message"], texts[refused[0]])
            ran = [r for r, t in done.items() if t["status"] == "completed"]
            self.assertEqual(len(ran), 1, done)
        self.assertEqual(self.files("Fracked"), [])
        self.assert_bank_holds_server_numbers(minted)

    def test_limbo_coins_come_back_into_bank(self):
        minted = self.net.mint(self.coins_dir, 2, den=0)
        self.net.fault(list(range(13)), "silent")
        t = self.task("/import", {"name": "Default", "items": [{"type": "file", "data": c["file"]} for c in minted]})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(len(self.files("Limbo")), 2)
        self.net.fault("all", "ok")

        t = self.task("/fix", {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["total_limbo"], 2 * COIN)
        self.assertEqual(t["data"]["total_limbo_recovered"], 2 * COIN)
        self.assertEqual(self.files("Limbo"), [])
        self.assert_bank_holds_server_numbers(minted)
        w = zmtest.get(self.api + "/wallets/Default").json()["payload"]
        self.assertEqual(w["balance"], 2)
        rec = [x for x in w["transactions"] if x["type"] == "RecoveredFromLimbo"]
        self.assertEqual(len(rec), 1, w["transactions"])
        self.assertIs(rec[0]["negative"], False)
        self.assertEqual(rec[0]["message"], "recovered")

    def test_bad_bodies_are_answered_at_once(self):
        for body, text in (({}, "name: cannot be blank."), ({"name": ""}, "name: cannot be blank."),
                           ({"name": "x" * 65}, "name: the length must be between 1 and 64.")):
            env = zmtest.post(self.api + "/fix", body).json()
            self.assertEqual(env["status"], "error", env)
            self.assertEqual(env["payload"]["code"], 4121)
            self.assertEqual(env["payload"]["message"], "Validation error. " + text)
        env = zmtest.post(self.api + "/fix", b"{not json").json()
        self.assertEqual(env["payload"]["code"], 4110)
        t = self.task("/fix", {"name": "NoSuchWallet"})
        self.assertEqual(t["status"], "error", t)
        self.assertEqual(t["data"]["code"], 4115)


if __name__ == "__main__":
    unittest.main()
