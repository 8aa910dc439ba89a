"""The wallet, location, settings and info routes end to end: the wallet in -cli mode against the
test network with its DNS server (e-mail domains) and its latest-version service."""

import base64
import json
import os
import random
import tempfile
import time
import unittest

import zmtest


def b64(path):
    return base64.b64encode(path.encode()).decode()


def url_form(path):
    """The base64 of a spelling of path that names the same folder once normalised (doubled "/"
    and "." segments) and holds no "/", which a path variable cannot carry."""
    rng = random.Random(path)
    parts = path.strip("/").split("/")
    for _ in range(5000):
        spelled = "/" + "/".join(p + rng.choice(["", "/", "/.", "//"]) for p in parts)
        if "/" not in b64(spelled):
            return b64(spelled)
    raise AssertionError("no spelling of %s fits a path variable" % path)


@unittest.skipUnless(zmtest.TESTNET_BIN and os.path.exists(zmtest.TESTNET_BIN), "test network not built")
class WalletAPIE2E(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.net = self.home.testnet(args=["--dns-port", "0", "--latest-version-port", "0"])
        self.home.env["ZM_DNS_SERVER"] = "127.0.0.1:%d" % self.net.status["dns_port"]
        self.home.env["ZM_LATEST_VERSION_URL"] = "http://127.0.0.1:%d/" % self.net.status["latest_version_port"]
        self.cfg = self.home.write_config(self.net.wallet_config(extra="  default_timeout_mult = 20"))
        self.wallet, port = self.home.start_cli()
        self.api = "http://127.0.0.1:%d/api/v1" % port

    def call(self, method, path, body=None):
        r = zmtest.request(method, self.api + path, body=body, timeout=20)
        self.assertEqual(r.status, 200, (path, r.body))
        return r.json()

    def ok(self, method, path, body=None):
        env = self.call(method, path, body)
        self.assertEqual(env["status"], "success", (path, env))
        return env["payload"]

    def err(self, method, path, body=None):
        env = self.call(method, path, body)
        self.assertEqual(env["status"], "error", (path, env))
        return env["payload"]

    def names(self):
        return [w["name"] for w in self.ok("GET", "/wallets")]

    def start_import(self, count):
        coins_dir = tempfile.mkdtemp(dir=self.home.dir)
        minted = self.net.control("POST", "/mint", {"den": 0, "count": count, "dir": coins_dir})["coins"]
        return self.ok("POST", "/import", {"name": "Default", "items": [{"type": "file", "data": c["file"]} for c in minted]})

    def wait_task(self, task):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            t = self.ok("GET", "/tasks/" + task["id"])
            if t["status"] != "running":
                self.assertEqual(t["status"], "completed", t)
                return t["data"]
            time.sleep(0.1)
        self.fail("the import did not end")

    def import_coins(self, count):
        return self.wait_task(self.start_import(count))

    def test_a_select_during_an_import_leaves_it_in_its_wallet(self):
        # Every server answers after 800 ms, so the import is still running when the selection
        # changes; its coins are filed into the wallet it opened.
        self.net.control("POST", "/faults", {"server": "all", "mode": "slow", "delay_ms": 800})
        first = os.path.join(self.home.root(), "Wallets", "Default")
        task = self.start_import(3)
        # The selection changes once the import has opened its wallet (its coins wait in Suspect
        # for the slow servers); a selection made before that rightly sends them to the new one.
        suspect = os.path.join(first, "Suspect")
        deadline = time.monotonic() + 30
        while not (os.path.isdir(suspect) and os.listdir(suspect)):
            self.assertLess(time.monotonic(), deadline, "the import never saved its coins")
            time.sleep(0.01)
        loc = tempfile.mkdtemp(dir=self.home.dir)
        self.assertEqual(self.ok("POST", "/locations", {"path": loc}), {})
        self.assertEqual(self.ok("GET", "/tasks/" + task["id"])["status"], "running")
        data = self.wait_task(task)
        self.assertEqual(data["pown_results"]["authentic"], 3, data)
        self.assertEqual(len(os.listdir(os.path.join(first, "Bank"))), 3)
        self.assertEqual(os.listdir(os.path.join(first, "Suspect")), [])
        self.assertEqual(os.listdir(os.path.join(loc, "Default", "Bank")), [])
        self.assertEqual(os.listdir(os.path.join(loc, "Default", "Suspect")), [])
        self.assertEqual([w["balance"] for w in self.ok("GET", "/wallets")], [0])

    def test_wallets(self):
        self.assertEqual(self.names(), ["Default"])
        self.assertEqual(self.ok("POST", "/wallets", {"name": "Savings", "email": "me@zelmark.test", "password": "abcd"}), {})
        savings = [w for w in self.ok("GET", "/wallets") if w["name"] == "Savings"][0]
        self.assertEqual(savings["balance"], 0)
        self.assertEqual(savings["email"], "me@zelmark.test")
        e = self.err("POST", "/wallets", {"name": "Spare", "email": "me@nowhere.test"})
        self.assertEqual((e["code"], e["message"]), (4121, "Validation error. email: must be a valid email address."))
        # A domain given an address record through the control API passes.
        self.net.control("POST", "/dns", {"name": "nowhere.test", "a": ["127.0.0.5"]})
        self.assertEqual(self.ok("POST", "/wallets", {"name": "Spare", "email": "me@nowhere.test"}), {})

        self.assertEqual(self.ok("PUT", "/wallets/Savings", {"new_name": "Holiday"}), {})
        self.assertEqual(self.ok("DELETE", "/wallets/Holiday"), {})
        self.assertEqual(self.names(), ["Default", "Spare"])

        data = self.import_coins(2)
        receipt = data["receipt_id"]
        e = self.err("DELETE", "/wallets/Default")
        self.assertEqual((e["code"], e["message"]), (4116, "Wallet not empty"))
        r = self.ok("GET", "/transactions/Default/" + receipt)
        self.assertEqual((r["total_coins"], r["total_authentic"]), (2, 2))
        self.assertEqual(self.ok("GET", "/wallets/Default/leftovers")["amount_stats"], {"Suspect": 0})
        self.assertTrue(self.ok("GET", "/wallets/Default")["transactions"])
        self.assertEqual(self.ok("DELETE", "/transactions/Default"), {})
        wallet_dir = os.path.join(self.home.root(), "Wallets", "Default")
        self.assertEqual(os.path.getsize(os.path.join(wallet_dir, "transactions.csv")), 0)
        self.assertEqual(os.listdir(os.path.join(wallet_dir, "Receipts")), [])
        default = self.ok("GET", "/wallets/Default")
        self.assertEqual(default["balance"], 2)
        # The emptied log is taken up again by the balance it no longer matches.
        self.assertTrue(all(t["type"] == "Adjustment" for t in default["transactions"]), default["transactions"])

    def test_locations(self):
        first = self.ok("GET", "/locations")
        self.assertEqual(len(first), 1)
        first = first[0]["path"]
        loc = tempfile.mkdtemp(dir=self.home.dir)
        self.assertEqual(self.ok("POST", "/locations", {"path": loc}), {})
        self.assertEqual(self.ok("GET", "/locations"), [{"path": first, "is_selected": False},
                                                         {"path": loc, "is_selected": True}])
        self.assertTrue(os.path.isdir(os.path.join(loc, "Default", "Bank")))
        self.assertEqual(self.names(), ["Default"])
        self.assertEqual(self.ok("POST", "/wallets", {"name": "OnlyHere"}), {})
        self.assertEqual(self.names(), ["Default", "OnlyHere"])
        self.assertEqual(self.err("POST", "/locations", {"path": loc + "/"})["code"], 4114)

        self.assertEqual(self.ok("GET", "/locations/" + url_form(first)), {})
        self.assertEqual(self.names(), ["Default"])
        self.assertEqual(self.ok("GET", "/locations/" + url_form(loc)), {})
        self.assertEqual(self.names(), ["Default", "OnlyHere"])
        slashed = "/??"  # base64 "Lz8/"
        self.assertEqual(self.err("GET", "/locations/" + b64(slashed))["code"], 4153)  # cannot be named
        self.assertEqual(self.ok("DELETE", "/locations/" + url_form(loc)), {})
        self.assertEqual(self.ok("GET", "/locations"), [{"path": first, "is_selected": True}])
        e = self.err("DELETE", "/locations/" + url_form(first))
        self.assertEqual((e["code"], e["message"]), (4100, "Can not delete last location"))
        e = self.err("GET", "/locations/L3Rt!A==")
        self.assertTrue(e["message"].startswith("Path validation error. "), e)
        missing = os.path.join(self.home.dir, "missing")
        self.assertEqual(self.err("POST", "/locations", {"path": missing}), {"Op": "open", "Path": missing, "Err": 2})

    def test_settings_and_info(self):
        s = self.ok("GET", "/settings")
        self.assertEqual([s["default_timeout_mult"], s["echo_timeout_mult"], s["max_notes"], s["change_server_sn"],
                          s["use_local_novkas"]], [20, 100, 1000, 2, True])
        self.assertEqual(s["local_novkas"], self.net.addresses)
        s["max_notes"] = 500
        self.assertEqual(self.ok("POST", "/settings", s), {})
        with open(self.cfg) as f:
            self.assertIn("max_notes_to_send = 500", f.read())
        with open(self.cfg, "rb") as f:
            before = f.read()
        bad = dict(s, local_novkas=s["local_novkas"][:24])
        self.assertEqual(self.err("POST", "/settings", bad)["code"], 4183)
        with open(self.cfg, "rb") as f:
            self.assertEqual(f.read(), before)

        info = self.ok("GET", "/info")
        self.assertEqual((info["version"], info["latest_version"], info["upgrade_available"]), ("24.11.19", "24.11.19", False))
        self.assertEqual(info["fatal_error"], "")
        self.net.control("POST", "/latest-version", {"body": "24.12.0"})
        info = self.ok("GET", "/info")
        self.assertEqual((info["latest_version"], info["upgrade_available"]), ("24.12.0", True))
        self.net.control("POST", "/latest-version", {"mode": "silent"})
        t0 = time.monotonic()
        info = self.ok("GET", "/info")
        self.assertLess(time.monotonic() - t0, 5)
        self.assertEqual((info["latest_version"], info["upgrade_available"]), ("", False))


if __name__ == "__main__":
    unittest.main()
