"""The exchange end to end: the wallet in -cli mode against the test network with its depository
and the rate host's stand-in (HTTPS with the test CA). The rate is read from the servers and the
rate file; a deposit registered on the network is sent for and its locker opened into Default; a
waiting deposit leaves the code in the error and can be taken later; coins stored in a locker are
withdrawn to an address; a send during a locker store is refused. No locker code reaches the logs."""

import glob
import os
import shutil
import struct
import tempfile
import threading
import time
import unittest

import logkeep
import zmtest
from test_locker import locker_keys

TXN = "ab" * 32
ADDRESS = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"  # 34 characters


@unittest.skipUnless(zmtest.TESTNET_BIN and os.path.exists(zmtest.TESTNET_BIN), "test network not built")
class ExchangeE2E(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="zm-exchange-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.net = self.home.testnet(args=("--rate-port", "0"))
        self.assertGreater(self.net.status["rate_port"], 0)
        self.home.env["ZM_RATE_HOST"] = "127.0.0.1:%d" % self.net.status["rate_port"]
        self.home.env["CURL_CA_BUNDLE"] = self.net.status["ca_file"]
        text = self.net.wallet_config()
        text = text.replace("[main]", "[main]\n  default_timeout_mult = 10", 1)
        self.home.write_config(text)
        self.wallet, self.port = self.home.start_cli()
        self.api = "http://127.0.0.1:%d/api/v1" % self.port

    def files(self, folder):
        return sorted(glob.glob(os.path.join(self.home.root(), "Wallets", "Default", folder, "*")))

    def bank(self):
        out = {}
        for p in self.files("Bank"):
            with open(p, "rb") as f:
                body = f.read()[32:]
            den, sn = body[2], struct.unpack(">I", body[3:7])[0]
            out[(den, sn)] = [body[7 + 16 * i:23 + 16 * i].hex() for i in range(25)]
        return out

    def start(self, method, path, body=None):
        env = zmtest.request(method, self.api + path, body=body).json()
        self.assertEqual(env["status"], "success", env)
        return env["payload"]["id"]

    def wait(self, tid, timeout=60):
        return zmtest.wait_task(self.api + "/", tid, timeout=timeout)

    def task(self, method, path, body=None, timeout=60):
        return self.wait(self.start(method, path, body), timeout)

    def require_servers(self, t):
        data = t.get("data") or {}
        if t["status"] == "error" and data.get("code") == 4160:
            self.skipTest("no coin server is marked available at start-up")

    def secret(self, code):
        logkeep.secret(code, *locker_keys(code))

    def send(self, txn=TXN, amount=0.001):
        return self.task("POST", "/swapline/send", {"ticker": "BTC", "crypto_amount": amount, "txn": txn})

    def assert_deposit_in_bank(self, deposit):
        bank = self.bank()
        for c in deposit["coins"]:
            self.assertIn((c["den"], c["sn"]), bank)
            held = self.net.control("GET", "/coins/%d/%d" % (c["den"], c["sn"]))["ans"]
            self.assertEqual(bank[(c["den"], c["sn"])], held)
        self.assertEqual(self.files("Limbo"), [])

    def test_rate(self):
        self.net.control("POST", "/rates", {"ticker": "BTC", "rate": 12345600000})
        self.net.control("POST", "/ratefile", {"body": " 0.5\n"})
        t = self.task("GET", "/swapline/rate/BTC")
        self.require_servers(t)
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"], {"rate": 123.456, "zmrate": 0.5})

        self.net.control("POST", "/ratefile", {"body": "abc"})
        t = self.task("GET", "/swapline/rate/BTC")
        self.assertEqual(t["status"], "error", t)
        self.assertIn('"abc"', t["data"]["message"])

        env = zmtest.get(self.api + "/swapline/rate/btc").json()
        self.assertEqual(env["status"], "error")
        self.assertEqual(env["payload"]["code"], 4121)

    def test_send_confirmed_deposit_then_open_its_locker(self):
        dep = self.net.control("POST", "/deposits", {"txn": TXN, "state": "confirmed",
                                                     "coins": [{"den": 0, "count": 2}, {"den": 1, "count": 1}]})
        t = self.send()
        self.require_servers(t)
        self.assertEqual(t["status"], "completed", t)
        code = t["data"]["locker_code"]
        self.secret(code)
        self.assertEqual(list(t["data"].keys()), ["locker_code"])
        res = self.net.control("GET", "/depository")["reservations"]
        self.assertEqual(len({r["server"] for r in res}), 25)
        self.assertEqual({r["amount"] for r in res}, {100000})
        self.assertEqual({r["tag"] for r in res}, {"Exchange"})

        t = self.task("POST", "/locker/" + code, {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["total"], 12)
        self.assert_deposit_in_bank(dep)

    def test_waiting_deposit_keeps_the_code_for_later(self):
        dep = self.net.control("POST", "/deposits", {"txn": TXN, "state": "waiting", "coins": [{"den": 0, "count": 3}]})
        t = self.send()
        self.require_servers(t)
        self.assertEqual(t["status"], "error", t)
        self.assertEqual(t["data"]["code"], 4104, t)
        self.assertEqual(t["data"]["message"], "Waiting")
        details = t["data"]["details"]
        self.assertEqual(len(details), 1, t)
        code = details[0]
        self.secret(code)
        self.assertRegex(code, r"^[^-]{3}-[^-]{4}$")
        self.assertEqual(self.files("Bank"), [])

        self.net.control("POST", "/deposits", {"txn": TXN, "state": "confirmed"})
        t = self.task("POST", "/locker/" + code, {"name": "Default"})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["total"], 3)
        self.assert_deposit_in_bank(dep)

    def import_minted(self, count):
        coins = os.path.join(self.tmp, "coins")
        os.makedirs(coins, exist_ok=True)
        minted = self.net.control("POST", "/mint", {"den": 0, "count": count, "dir": coins})["coins"]
        t = self.task("POST", "/import", {"name": "Default", "items": [{"type": "file", "data": c["file"]} for c in minted]})
        self.require_servers(t)
        self.assertEqual(t["status"], "completed", t)

    def test_withdraw_a_stored_locker(self):
        self.import_minted(3)
        t = self.task("POST", "/locker", {"name": "Default", "amount": 2})
        self.assertEqual(t["status"], "completed", t)
        code = t["data"]["transmit_code"]
        self.secret(code)

        t = self.task("POST", "/swapline/withdraw", {"locker_code": code, "ticker": "BTC", "address": ADDRESS,
                                                     "conversion_cost": 0.01})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"], {})
        pays = self.net.control("GET", "/depository")["payouts"]
        self.assertEqual(len(pays), 25, pays)
        self.assertEqual({p["address"] for p in pays}, {ADDRESS})
        self.assertEqual({p["cost"] for p in pays}, {1000000})
        self.assertEqual({p["tag"] for p in pays}, {"Exchange"})

        t = self.task("GET", "/locker/" + code)
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["total"], 0)

        # The locker is empty now: a second withdrawal finds nothing.
        t = self.task("POST", "/swapline/withdraw", {"locker_code": code, "ticker": "BTC", "address": ADDRESS,
                                                     "conversion_cost": 0.01})
        self.assertEqual(t["status"], "error", t)

    def test_send_during_a_locker_store_is_refused(self):
        self.import_minted(1)
        self.net.control("POST", "/deposits", {"txn": TXN, "state": "confirmed", "coins": [{"den": 0, "count": 1}]})
        # The store is held at its detect pass long enough for the send to start.
        self.net.control("POST", "/faults", {"server": "all", "command": [1, 11], "delay_ms": 1500})
        store = self.start("POST", "/locker", {"name": "Default", "amount": 1})
        time.sleep(0.3)
        t = self.send()
        self.assertEqual(t["status"], "error", t)
        self.assertEqual(t["data"]["code"], 4100, t)
        self.assertEqual(t["data"]["message"], "We can't do this operation now. Another task is running. "
                                               "Please wait unitl it finishes and try again")
        s = self.wait(store)
        self.assertEqual(s["status"], "completed", s)
        self.secret(s["data"]["transmit_code"])
        self.assertEqual(self.net.control("GET", "/depository")["reservations"], [])

    def test_requests_refused_at_once(self):
        cases = [
            ("/swapline/send", {"ticker": "ETH", "crypto_amount": 1, "txn": TXN}, "ticker"),
            ("/swapline/send", {"ticker": "BTC", "crypto_amount": 0, "txn": TXN}, "crypto_amount: cannot be blank"),
            ("/swapline/send", {"ticker": "BTC", "crypto_amount": 1e12, "txn": TXN}, "must be no greater than 1e+11"),
            ("/swapline/withdraw", {"locker_code": "ABC-DEFG", "ticker": "BTC", "address": "x" * 25,
                                    "conversion_cost": 0.01}, "address"),
            ("/swapline/withdraw", {"locker_code": "", "ticker": "BTC", "address": ADDRESS,
                                    "conversion_cost": 0.01}, "locker_code: cannot be blank"),
        ]
        for path, body, text in cases:
            with self.subTest(path=path, body=body):
                env = zmtest.post(self.api + path, body).json()
                self.assertEqual(env["status"], "error", env)
                self.assertEqual(env["payload"]["code"], 4121, env)
                self.assertIn(text, env["payload"]["message"])


if __name__ == "__main__":
    unittest.main()
