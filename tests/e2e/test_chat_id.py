"""The chat edition's identity coin against the test network: the free coin of a first start, the
check of later starts, the repair of a fracked coin, the counterfeit one, and the failures of
obtaining and reading it, seen through GET /api/v1/chat/settings and the chat servers' tables."""
# The identity coin's check counts the chat servers that the chat monitor's latency rule over
# their 20 ms answers keeps: on a loaded machine it can cut one.
# ctest-label: timing

import json
import os
import stat
import time
import unittest

import logkeep
import zmtest


def settings(w):
    return zmtest.get(w.api("chat/settings")).json()


def wait_log(w, text, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in w.log():
            return True
        time.sleep(0.1)
    return False


def id_file(w):
    return os.path.join(w.root, ".chat.id.bin")


def file_numbers(w):
    with open(id_file(w), "rb") as f:
        data = f.read()
    return [data[48 + 16 * i:64 + 16 * i].hex() for i in range(25)]


def wait_file(w, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not os.path.exists(id_file(w)):
        time.sleep(0.05)
    return os.path.exists(id_file(w))


class IdentityCoin(zmtest.TestCase):
    def requests(self, net, command):
        return [r for r in net.control("GET", "/chat/requests")["requests"] if r["command"] == command]

    def test_first_start_check_repair_and_counterfeit(self):
        net = zmtest.chat_net(self.home)
        (w,) = self.home.start_chat(net)
        self.assertTrue(wait_file(w))
        with open(id_file(w), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 448)
        self.assertEqual(data[3], 3)
        self.assertEqual(stat.S_IMODE(os.stat(id_file(w)).st_mode), 0o600)
        sn = int.from_bytes(data[32:35], "big")
        self.assertTrue(27000 <= sn <= 99999, sn)
        for n in file_numbers(w):
            logkeep.secret(n)
        self.assertEqual(settings(w), {"payload": {"sn": sn}, "status": "success"})
        self.assertTrue(wait_log(w, "ID coin is authentic") or len(self.requests(net, 1)) == 25)
        self.assertEqual(net.control("GET", "/chat/coins/%d" % sn)["ans"], file_numbers(w))
        freeid, detect = self.requests(net, 30), self.requests(net, 1)
        self.assertEqual(sorted(r["server"] for r in freeid), list(range(25)))
        self.assertEqual(sorted(r["server"] for r in detect), list(range(25)))
        self.assertTrue(all(r["transport"] == "ws" for r in freeid + detect))

        # A restart sends no freeid and finds the coin authentic.
        w.proc.stop()
        net.control("POST", "/reset", {})
        (w,) = self.home.start_chat(net, keep_root=w)
        self.assertTrue(wait_log(w, "ID coin is authentic"))
        self.assertEqual(self.requests(net, 30), [])

        # Servers 4 and 9 hold other numbers: fracked, tickets from all 25, fix2 to 4 then 9.
        w.proc.stop()
        net.control("POST", "/reset", {})
        other = [""] * 25
        other[4], other[9] = "a" * 32, "b" * 32
        net.control("POST", "/chat/coins", {"coins": [{"sn": sn, "ans": other}]})
        (w,) = self.home.start_chat(net, keep_root=w)
        self.assertTrue(wait_log(w, "The ID coin is fixed"), w.log()[-3000:])
        self.assertIn("ID coin is fracked", w.log())
        self.assertEqual(sorted(r["server"] for r in self.requests(net, 11)), list(range(25)))
        self.assertEqual([r["server"] for r in self.requests(net, 50)], [4, 9])
        self.assertEqual(net.control("GET", "/chat/coins/%d" % sn)["ans"], file_numbers(w))
        for t in net.control("GET", "/chat/tickets")["tickets"]:
            logkeep.secret(t["ticket"])

        # Twelve servers with other numbers: counterfeit; the settings still answer.
        w.proc.stop()
        other = ["c" * 32] * 12 + [""] * 13
        net.control("POST", "/chat/coins", {"coins": [{"sn": sn, "ans": other}]})
        (w,) = self.home.start_chat(net, keep_root=w)
        self.assertTrue(wait_log(w, "Failed (non-critical error) to handle ID coin: ID Coin is counterfeit"))
        self.assertEqual(settings(w)["payload"], {"sn": sn})

    def test_no_coin_obtainable_and_unparsable_file(self):
        net = zmtest.chat_net(self.home)
        net.control("POST", "/chat/faults", {"server": list(range(13)), "mode": "silent", "transport": "ws"})
        (w,) = self.home.start_chat(net)
        self.assertTrue(wait_log(w, "Download failed. error", timeout=30))
        self.assertFalse(os.path.exists(id_file(w)))
        r = settings(w)
        self.assertEqual(r["status"], "error")
        self.assertEqual(r["payload"], {"Op": "open", "Path": id_file(w), "Err": 2})
        w.proc.stop()

        # A 31-byte file: 4145 and no freeid.
        net.control("POST", "/reset", {})
        with open(id_file(w), "wb") as f:
            f.write(b"x" * 31)
        (w,) = self.home.start_chat(net, keep_root=w)
        self.assertTrue(wait_log(w, "Failed (non-critical error) to handle ID coin: Failed to parse ID coin"))
        r = settings(w)
        self.assertEqual(r["payload"]["code"], 4145)
        self.assertEqual(r["payload"]["message"], "Failed to parse ID coin")
        self.assertEqual(self.requests(net, 30), [])


if __name__ == "__main__":
    unittest.main()
