"""The server file store through the API and the key manager, and minting through the key
manager, with the real binary against the real test network."""
import json
import os
import subprocess
import time
import unittest

import zmtest


def wait_task(port, payload, timeout=30.0):
    tid = payload["payload"]["id"]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        t = zmtest.get("http://127.0.0.1:%d/api/v1/tasks/%s" % (port, tid)).json()["payload"]
        if t["status"] != "running":
            return t
        time.sleep(0.1)
    raise AssertionError("task %s did not end" % tid)


class FileStore(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.net = self.home.testnet()
        self.home.write_config(self.net.wallet_config())
        self.blob = os.path.join(self.home.dir, "a.bin")
        data = bytearray(os.urandom(100 * 1024))
        data[-1] = 1
        with open(self.blob, "wb") as f:
            f.write(data)
        self.data = bytes(data)

    def api(self, port, path, body):
        r = zmtest.post("http://127.0.0.1:%d/api/v1/%s" % (port, path), body=body)
        self.assertEqual(r.status, 200)
        return r.json()

    def put_coin_into_default(self, port):
        """A coin in Default's Bank, to encipher the file-store requests with."""
        coins = os.path.join(self.home.dir, "coins")
        os.makedirs(coins, exist_ok=True)
        minted = self.net.control("POST", "/mint", {"den": 0, "count": 1, "dir": coins})["coins"]
        t = wait_task(port, self.api(port, "import", {"name": "Default", "items": [{"type": "file", "data": minted[0]["file"]}]}))
        self.assertEqual(t["status"], "completed", t)

    def file_store_requests(self):
        return [r for r in self.net.control("GET", "/requests")["requests"] if r["group"] == 13]

    def test_folders_objects_and_download(self):
        _, port = self.home.start_cli()
        self.put_coin_into_default(port)
        t = wait_task(port, self.api(port, "novka-folders", {"path": "/docs", "command": "mkdir"}))
        self.assertEqual((t["status"], t["data"]), ("completed", None))
        t = wait_task(port, self.api(port, "novka-folders", {"path": "/", "command": "lsdir"}))
        self.assertEqual(t["data"], {"items": [{"size": 0, "type": 1, "name": "docs"}]})
        t = wait_task(port, self.api(port, "novka-objects", {"path": "/docs/a.bin", "command": "put", "data": self.blob}))
        self.assertEqual((t["status"], t["data"]), ("completed", ""))
        r = zmtest.get("http://127.0.0.1:%d/robj/docs/a.bin" % port)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"], "application/octet-stream")
        self.assertEqual(int(r.headers["content-length"]), len(self.data))
        self.assertEqual(r.body, self.data)
        self.net.fault([0, 5, 9], "error")
        r = zmtest.get("http://127.0.0.1:%d/robj/docs/a.bin" % port)
        self.assertEqual(r.status, 200)
        err = r.json()
        self.assertEqual(err["payload"]["code"], 4100)
        self.assertIn("5 is missing", err["payload"]["message"])
        self.net.fault([0, 5, 9], "ok")
        t = wait_task(port, self.api(port, "novka-objects", {"path": "/docs/a.bin", "command": "rm"}))
        self.assertEqual(t["status"], "completed")
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/robj/docs/a.bin" % port).json()["payload"]["code"], 4216)
        # A whole segment only: /robj/docs/robjects.txt asks for /docs/robjects.txt.
        msg = zmtest.get("http://127.0.0.1:%d/robj/docs/robjects.txt" % port).json()["payload"]["message"]
        self.assertTrue(msg.startswith("Failed to get object: "), msg)

    def test_nothing_goes_in_the_clear(self):
        """With no coin in Default every file-store command is refused before anything is sent;
        with one, every request is enciphered."""
        _, port = self.home.start_cli()
        refused = "No coin to encrypt the request with: put a coin into the Default wallet"
        for path, body in [("novka-folders", {"path": "/docs", "command": "mkdir"}),
                           ("novka-folders", {"path": "/", "command": "lsdir"}),
                           ("novka-objects", {"path": "/docs/a.bin", "command": "put", "data": self.blob}),
                           ("novka-objects", {"path": "/docs/a.bin", "command": "rm"})]:
            t = wait_task(port, self.api(port, path, body))
            self.assertEqual(t["status"], "error", (path, body, t))
            self.assertTrue(t["data"]["message"].endswith(refused), (path, body, t))
        r = zmtest.get("http://127.0.0.1:%d/robj/docs/a.bin" % port).json()
        self.assertEqual(r["status"], "error", r)
        self.assertTrue(r["payload"]["message"].endswith(refused), r)
        self.assertEqual(self.file_store_requests(), [])

        self.put_coin_into_default(port)
        t = wait_task(port, self.api(port, "novka-folders", {"path": "/docs", "command": "mkdir"}))
        self.assertEqual(t["status"], "completed", t)
        sent = self.file_store_requests()
        self.assertEqual(len(sent), 25)
        self.assertEqual({r["en"] for r in sent}, {1})

    def test_key_manager(self):
        km = "zelmark_key_manager"
        code, out, _ = self.home.run(["mintcoins", "Default", "1", "5"], name=km)
        self.assertEqual((code, out), (0, '{"code":0,"message":"Coins minted"}\n'))
        bank = os.path.join(self.home.root(), "Wallets", "Default", "Bank")
        self.assertEqual(len(os.listdir(bank)), 5)
        code, out, _ = self.home.run(["putfile", self.blob, "/docs/a.bin"], name=km)
        self.assertEqual((code, out), (0, ""))
        p = subprocess.run([self.home.binary(km)] + self.home.args(["-debug", "getfile", "/docs/a.bin"]),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60, env=self.home.environ())
        self.home.outputs.append((b"", p.stderr))
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, self.data)
        self.assertIn(b"Downloaded", p.stderr)
        with open("/dev/full", "wb") as full:
            p = subprocess.run([self.home.binary(km)] + self.home.args(["getfile", "/docs/a.bin"]),
                               stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE, timeout=60,
                               env=self.home.environ())
        self.assertEqual(p.returncode, 1)
        # The store's user is the serial number of the coin that enciphered the requests.
        user = "0"
        enc = os.path.join(self.home.root(), "Wallets", "Default", ".encryption")
        if os.path.exists(enc):
            user = zmtest.read_text(enc).strip().split(":")[1]
        code, out, _ = self.home.run(["listfolder", user, "/docs"], name=km)
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(out), {"code": 0, "message": "Success",
                                           "items": [{"type": "file", "size": len(self.data) // 16 + 1, "name": "a.bin"}]})
        code, out, _ = self.home.run(["rmfile", "/docs/a.bin"], name=km)
        self.assertEqual((code, out), (0, ""))
        for args in (["listfolder", "4294967296", "/"], ["status"]):
            code, out, _ = self.home.run(args, name=km)
            self.assertEqual(code, 1)
            self.assertEqual(json.loads(out)["code"], 4121)


if __name__ == "__main__":
    unittest.main()
