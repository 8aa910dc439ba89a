"""Paying out end to end: coins minted on the test network are imported into Default, then exported
to a bin, zip and png file, moved to another wallet and backed up, all through the API; the files
are read back through POST /api/v1/unpack and compared with what the servers hold."""

import base64
import glob
import io
import os
import shutil
import struct
import tempfile
import time
import unittest
import zipfile

import zmtest
from test_import import TESTNET_BIN, Net, TestnetCase, coin_file_ans

VALUE = {0: 100000000, 255: 10000000, 254: 1000000}
FOLDERS = ["Bank", "Fracked", "Counterfeit", "Limbo", "Import", "Export", "Trash", "Imported", "Sent", "Suspect"]


@unittest.skipUnless(TESTNET_BIN and os.path.exists(TESTNET_BIN), "test network not built")
class ExportE2E(TestnetCase):
    tmp_prefix = "zm-export-"

    def setUp(self):
        super().setUp()
        self.start_wallet()

    def wallet_dir(self, name="Default", folder=""):
        return os.path.join(self.home.root(), "Wallets", name, folder)

    def files(self, folder, name="Default"):
        return sorted(glob.glob(os.path.join(self.wallet_dir(name, folder), "*")))

    def import_minted(self, minted):
        t = self.task("/import", {"name": "Default", "items": [{"type": "file", "data": c["file"]} for c in minted]})
        data = t.get("data") or {}
        if t["status"] == "error" and data.get("code") in (4104, 4160):
            self.skipTest("no coin server is marked available at start-up")
        self.assertEqual(t["status"], "completed", t)

    def unpack(self, raw):
        env = zmtest.post(self.api + "/unpack", {"data": base64.b64encode(raw).decode()}).json()
        self.assertEqual(env["status"], "success", env)
        return env["payload"]

    def assert_servers_hold(self, coins):
        for c in coins:
            self.assertEqual(c["ans"], self.net.ans(c["denomination"], c["sn"]), c["sn"])

    def make_wallet(self, name):
        # The wallet's folders as the wallet store makes them.
        for f in FOLDERS:
            os.makedirs(self.wallet_dir(name, f), exist_ok=True)
        shutil.copy(self.wallet_dir("Default", "config.toml"), self.wallet_dir(name, "config.toml"))

    def test_backup_of_an_empty_wallet_beside_one_with_coins(self):
        minted = self.net.mint(self.coins_dir, 5, den=0)
        self.import_minted(minted)
        env = zmtest.post(self.api + "/wallets", {"name": "Empty", "email": "", "password": "pass1"}).json()
        self.assertEqual(env["status"], "success", env)
        bdir = os.path.join(self.tmp, "backup-all")
        os.mkdir(bdir)
        t = self.task("/backup", {"folder": bdir})
        self.assertEqual(t["status"], "completed", t)
        archives = sorted(os.listdir(bdir))
        self.assertEqual(len(archives), 2, archives)  # no temporary left beside them
        empty = [a for a in archives if a.startswith("0.Empty.Backup.ZM.")]
        self.assertEqual(len(empty), 1, archives)
        with zipfile.ZipFile(os.path.join(bdir, empty[0])) as z:
            self.assertEqual(z.namelist(), [])
        full = [a for a in archives if ".Default.Backup.ZM." in a]
        self.assertEqual(len(full), 1, archives)
        self.assertEqual(os.stat(os.path.join(bdir, full[0])).st_mode & 0o777, 0o600)
        held = {}
        for p in self.files("Bank") + self.files("Fracked"):
            with open(p, "rb") as f:
                held[coin_file_ans(p)[1]] = f.read()
        with zipfile.ZipFile(os.path.join(bdir, full[0])) as z:
            self.assertIsNone(z.testzip())
            entries = {n: z.read(n) for n in z.namelist()}
        self.assertEqual(len(entries), len(held))
        for name, data in entries.items():
            self.assertTrue(name.endswith(".backup.bin"), name)
            sn = int(name.split(".")[-3])
            self.assertEqual(data, held[sn], name)
        self.assertEqual(full[0].split(".")[0], str(5 * VALUE[0]))

        # one wallet: the empty one alone, total 0
        one = os.path.join(self.tmp, "backup-one")
        os.mkdir(one)
        t = self.task("/backup", {"name": "Empty", "folder": one})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["TotalCoins"], 0, t)
        self.assertTrue(os.path.basename(t["data"]["FileName"]).startswith("0.Empty."), t)
        self.assertEqual(os.listdir(one), [os.path.basename(t["data"]["FileName"])])

    def test_export_transfer_backup_and_template(self):
        minted = self.net.mint(self.coins_dir, 14, den=0)
        self.import_minted(minted)
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)

        # bin: 12.5 needs change made by the servers
        t = self.task("/export", {"name": "Default", "amount": 12.5, "tag": "gift", "type": "bin", "folder": out})
        self.assertEqual(t["status"], "completed", t)
        path = os.path.join(out, "12.50000000.Zelmark.gift.bin")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path, "rb") as f:
            raw = f.read()
        coins = self.unpack(raw)
        self.assertEqual(sum(VALUE[c["denomination"]] for c in coins), 1250000000)
        self.assert_servers_hold(coins)
        self.assertEqual(struct.unpack(">H", raw[6:8])[0], len(coins))
        sent = {coin_file_ans(p)[1] for p in self.files("Sent")}
        self.assertTrue({c["sn"] for c in coins} <= sent)
        bank = {coin_file_ans(p)[1] for p in self.files("Bank") + self.files("Fracked")}
        self.assertFalse({c["sn"] for c in coins} & bank, "an exported coin still in the wallet")
        self.assertTrue(os.path.exists(self.wallet_dir("Default", "Export/12.50000000.Zelmark.gift.bin")))
        with open(os.path.join(self.home.root(), ".exportfolder")) as f:
            self.assertEqual(f.read(), out)
        # Created under the creation mask, not world-writable.
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(os.path.join(self.home.root(), ".exportfolder")).st_mode & 0o777, 0o666 & ~mask)
        with open(self.wallet_dir("Default", "transactions.csv")) as f:
            self.assertIn("Export", f.read())

        # The same name again: refused after picking, the coins stay.
        before = self.files("Bank")
        shutil.copy(path, os.path.join(out, "0.20000000.Zelmark.gift.bin"))
        t = self.task("/export", {"name": "Default", "amount": 0.2, "tag": "gift", "type": "bin", "folder": out})
        self.assertEqual(t["status"], "error", t)
        self.assertEqual(t["data"]["code"], 4097, t)
        self.assertEqual(self.files("Bank"), before)

        # A NUL in the tag would cut the file name short: it becomes "-".
        t = self.task("/export", {"name": "Default", "amount": 0.1, "tag": "a\u0000b", "type": "bin", "folder": out})
        self.assertEqual(t["status"], "completed", t)
        self.assertTrue(os.path.exists(os.path.join(out, "0.10000000.Zelmark.a-b.bin")), os.listdir(out))

        # zip and png
        t = self.task("/export", {"name": "Default", "amount": 0.2, "tag": "z", "type": "zip", "folder": out})
        self.assertEqual(t["status"], "completed", t)
        with zipfile.ZipFile(os.path.join(out, "0.20000000.Zelmark.z.zip")) as z:
            names = z.namelist()
            self.assertEqual(len(names), 2)
            self.assertTrue(all(n.endswith(".zipped.bin") for n in names), names)
        t = self.task("/export", {"name": "Default", "amount": 0.3, "tag": "p", "type": "png", "folder": out})
        self.assertEqual(t["status"], "completed", t)
        with open(os.path.join(out, "0.30000000.Zelmark.p.png"), "rb") as f:
            png = f.read()
        self.assertEqual(png[37:41], b"zRVk")
        coins = self.unpack(png)
        self.assertEqual(sum(VALUE[c["denomination"]] for c in coins), 30000000)
        self.assert_servers_hold(coins)

        # transfer of 0.29: exactly 29,000,000 units
        self.make_wallet("Savings")
        t = self.task("/transfer", {"srcname": "Default", "dstname": "Savings", "amount": 0.29})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"], {"amount": 29000000})
        moved = self.files("Bank", "Savings") + self.files("Fracked", "Savings")
        self.assertEqual(sum(VALUE[coin_file_ans(p)[0]] for p in moved), 29000000)
        with open(self.wallet_dir("Default", "transactions.csv")) as f:
            out_log = [l for l in f if "Transfer.Out" in l]
        with open(self.wallet_dir("Savings", "transactions.csv")) as f:
            in_log = [l for l in f if "Transfer.In" in l]
        self.assertEqual(len(out_log), 1)
        self.assertEqual(len(in_log), 1)
        rid = [p for p in out_log[0].split(",") if len(p) == 32]
        self.assertTrue(rid and rid[0] in in_log[0], (out_log, in_log))

        # to itself: 4161, nothing moves
        t = self.task("/transfer", {"srcname": "Default", "dstname": "Default", "amount": 0.1})
        self.assertEqual(t["status"], "error", t)
        self.assertEqual(t["data"]["code"], 4161, t)

        # backup of every wallet: one archive each, holding every Bank and Fracked coin
        bdir = os.path.join(self.tmp, "backup")
        os.mkdir(bdir)
        t = self.task("/backup", {"folder": bdir})
        self.assertEqual(t["status"], "completed", t)
        archives = sorted(os.listdir(bdir))
        self.assertEqual(len(archives), 2, archives)
        for name in ("Default", "Savings"):
            arc = [a for a in archives if ".%s.Backup.ZM." % name in a]
            self.assertEqual(len(arc), 1, archives)
            with open(os.path.join(bdir, arc[0]), "rb") as f:
                raw = f.read()
            coins = self.unpack(raw)
            held = self.files("Bank", name) + self.files("Fracked", name)
            self.assertEqual(sorted(c["sn"] for c in coins), sorted(coin_file_ans(p)[1] for p in held))
            self.assertEqual(arc[0].split(".")[0], str(sum(VALUE[c["denomination"]] for c in coins)))

        # the coin template: upload, read back, used by a png export, removed
        tpl = os.path.join(self.tmp, "mine.png")
        shutil.copy(os.path.join(self.home.root(), "Templates", "bgImg.png"), tpl)
        with open(tpl, "ab") as f:
            f.write(b"")
        env = zmtest.post(self.api + "/cointemplate", {"path": tpl}).json()
        self.assertEqual(env, {"payload": {}, "status": "success"})
        userbg = os.path.join(self.home.root(), "Templates", "userbg.png")
        self.assertEqual(os.stat(userbg).st_mode & 0o777, 0o666 & ~mask)
        env = zmtest.get(self.api + "/cointemplate").json()
        with open(tpl, "rb") as f:
            self.assertEqual(base64.b64decode(env["payload"]), f.read())
        t = self.task("/export", {"name": "Default", "amount": 0.1, "tag": "t", "type": "png", "folder": out})
        self.assertEqual(t["status"], "completed", t)
        with open(os.path.join(out, "0.10000000.Zelmark.t.png"), "rb") as f:
            self.assertEqual(len(self.unpack(f.read())), 1)
        env = zmtest.request("DELETE", self.api + "/cointemplate").json()
        self.assertEqual(env["status"], "success", env)
        env = zmtest.get(self.api + "/cointemplate").json()
        self.assertEqual(env["status"], "error")
        self.assertEqual(env["payload"]["code"], 4097)
        self.assertTrue(env["payload"]["message"].startswith("File error. stat "), env)

    def test_a_log_that_cannot_be_written_after_the_coins_left_is_a_warning(self):
        self.import_minted(self.net.mint(self.coins_dir, 3, den=0))
        self.make_wallet("Savings")
        # The log brought up to the balance first (a load writes that adjustment).
        env = zmtest.get(self.api + "/wallets/Default").json()
        self.assertEqual(env["status"], "success", env)

        def break_receipts(name):
            # A plain file where the wallet's receipts go: none of its transactions can be written.
            receipts = self.wallet_dir(name, "Receipts")
            shutil.rmtree(receipts, ignore_errors=True)
            with open(receipts, "w") as f:
                f.write("")
            return receipts

        receipts = break_receipts("Default")
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        t = self.task("/export", {"name": "Default", "amount": 1, "tag": "w", "type": "bin", "folder": out})
        self.assertEqual(t["status"], "completed", t)
        path = os.path.join(out, "1.00000000.Zelmark.w.bin")
        self.assertEqual(t["data"]["FileName"], path)
        self.assertTrue(t["data"]["warning"].startswith("Failed to save transaction: "), t)
        self.assertTrue(os.path.exists(path))
        with open(os.path.join(self.home.root(), ".exportfolder")) as f:
            self.assertEqual(f.read(), out)
        # Default's receipts back, Savings' broken: the next load of Default repairs its running
        # balance, its Transfer.Out is written, Savings' Transfer.In is not.
        os.remove(receipts)
        os.mkdir(receipts)
        break_receipts("Savings")
        t = self.task("/transfer", {"srcname": "Default", "dstname": "Savings", "amount": 1})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["amount"], 100000000)
        self.assertTrue(t["data"]["warning"].startswith("Failed to save transaction: "), t)
        self.assertEqual(len(self.files("Bank", "Savings") + self.files("Fracked", "Savings")), 1)
        with open(self.wallet_dir("Default", "transactions.csv")) as f:
            text = f.read()
        self.assertIn("Adjustment", text)
        self.assertIn("Transfer.Out", text)
        log = zmtest.read_text(os.path.join(self.home.root(), "main.log"))
        self.assertIn("Failed to save transaction for wallet Default", log)
        self.assertIn("Failed to save transaction for wallet Savings", log)

    def test_png_export_imports_into_another_wallet(self):
        minted = self.net.mint(self.coins_dir, 3, den=0)
        self.import_minted(minted)
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        t = self.task("/export", {"name": "Default", "amount": 2, "tag": "img", "type": "png", "folder": out})
        self.assertEqual(t["status"], "completed", t)
        png = os.path.join(out, "2.00000000.Zelmark.img.png")
        exported = {c["sn"] for c in self.unpack(open(png, "rb").read())}
        self.assertEqual(len(exported), 2)

        self.make_wallet("Second")
        t = self.task("/import", {"name": "Second", "items": [{"type": "file", "data": png}], "tag": "img"})
        self.assertEqual(t["status"], "completed", t)
        res = t["data"]["pown_results"]
        self.assertEqual((res["total"], res["authentic"]), (2, 2), res)
        bank = {}
        for p in self.files("Bank", "Second"):
            den, sn, ans = coin_file_ans(p)
            bank[sn] = (den, ans)
        self.assertEqual(set(bank), exported)
        for sn, (den, ans) in bank.items():
            self.assertEqual(ans, self.net.ans(den, sn), sn)
        self.assertFalse(os.path.exists(png), "the imported image stays in the export folder")
        self.assertEqual(len(self.files("Imported", "Second")), 1)

    def test_transfer_of_half_a_single_coin_makes_change(self):
        minted = self.net.mint(self.coins_dir, 1, den=0)
        self.import_minted(minted)
        self.make_wallet("Savings")
        t = self.task("/transfer", {"srcname": "Default", "dstname": "Savings", "amount": 0.5})
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"], {"amount": 50000000})
        for name, want in (("Savings", 50000000), ("Default", 50000000)):
            held = self.files("Bank", name) + self.files("Fracked", name)
            self.assertEqual(sum(VALUE[coin_file_ans(p)[0]] for p in held), want, name)
            for p in held:
                den, sn, ans = coin_file_ans(p)
                self.assertEqual(ans, self.net.ans(den, sn), (name, sn))

    def test_refusals_before_the_task(self):
        cases = [
            ({"name": "Default", "amount": 0.000000001, "type": "bin", "folder": "/tmp"}, "amount: must be no less than 1e-08"),
            ({"name": "Default", "amount": -1, "type": "bin", "folder": "/tmp"}, "amount: must be no less than 1e-08"),
            ({"name": "Default", "amount": 1e300, "type": "bin", "folder": "/tmp"}, "amount: must be no greater than 1e+07"),
            ({"name": "Default", "amount": 1, "folder": "/tmp"}, "type: cannot be blank"),
            ({"name": "Default", "amount": 1, "type": "PNG", "folder": "/tmp"}, "type: must be a valid value"),
        ]
        for body, text in cases:
            env = zmtest.post(self.api + "/export", body).json()
            self.assertEqual(env["status"], "error", body)
            self.assertEqual(env["payload"]["code"], 4121, body)
            self.assertIn(text, env["payload"]["message"], body)
        env = zmtest.post(self.api + "/transfer", {"srcname": "Default", "dstname": "X", "amount": -1}).json()
        self.assertIn("amount: must be no less than 1e-08", env["payload"]["message"])
        env = zmtest.post(self.api + "/backup", {"name": "x" * 65, "folder": "/tmp"}).json()
        self.assertIn("the length must be between 1 and 64", env["payload"]["message"])
        env = zmtest.post(self.api + "/cointemplate", {"path": "/tmp/picture.PNG"}).json()
        self.assertEqual(env["payload"]["code"], 4097 if not os.path.exists("/tmp/picture.PNG") else 4121)
        fifo = os.path.join(self.tmp, "pipe.png")
        os.mkfifo(fifo)
        env = zmtest.post(self.api + "/cointemplate", {"path": fifo}).json()
        self.assertEqual(env["payload"]["code"], 4097, env)
        self.assertTrue(env["payload"]["message"].startswith("Failed to open file. "), env)


@unittest.skipUnless(TESTNET_BIN and os.path.exists(TESTNET_BIN), "test network not built")
class StartUpSettling(TestnetCase):
    """Files an earlier process left under temporary names, settled by the next start-up."""
    tmp_prefix = "zm-settle-"

    def test_a_coins_only_copy_and_a_payout_file_get_their_names(self):
        self.start_wallet()
        self.wallet.stop()
        a, b = self.net.mint(self.coins_dir, 2, den=0)
        wallet = os.path.join(self.home.root(), "Wallets", "Default")
        name = "1.00_000_000.BTC.%s.%d.extra.0..bin" % ("u" * 25, a["sn"])
        shutil.copy(a["file"], os.path.join(wallet, "Limbo", "." + name + ".tmp-aaaaaaaaaaaa"))
        shutil.copy(a["file"], os.path.join(wallet, "Export", ".1.00000000.Zelmark.x.bin.tmp-bbbbbbbbbbbb"))
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        shutil.copy(b["file"], os.path.join(out, ".1.00000000.Zelmark.x.bin.tmp-0123456789ab"))
        with open(os.path.join(self.home.root(), ".exportfolder"), "w") as f:
            f.write(out)
        self.start_wallet()
        self.assertEqual(os.listdir(os.path.join(wallet, "Limbo")), [name])
        self.assertEqual(os.listdir(os.path.join(wallet, "Export")), [])
        self.assertEqual(os.listdir(out), ["1.00000000.Zelmark.x.bin"])


if __name__ == "__main__":
    unittest.main()
