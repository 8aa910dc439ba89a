"""Invitations and the migration of older wallets, with two chat editions against the whole test
network. A invites bob and B accepts as alice: B holds alice at once, A holds bob once B's first
message reached it. A restarted with a home folder holding the three older wallet layouts counts
their coins and pays them to chat server 3, which credits the token ledger. No invitation code,
key id or secret reaches a log."""
# The key deposit is checked at all 25 chat servers, whose 20 ms answers the chat monitor's
# latency rule and the time limits judge: on a loaded machine one can be cut.
# ctest-label: timing

import hashlib
import json
import os
import threading
import time
import unittest

import logkeep
import zmtest



def call(w, path, body=None, method=None):
    if method is None:
        method = "GET" if body is None else "POST"
    return zmtest.request(method, w.api(path), body=body).json()


def ok(r):
    assert r["status"] == "success", r
    return r["payload"]


def contacts_file(w):
    """The lines of the contacts file: (nickname, sn, secret)."""
    path = os.path.join(w.root, "contacts.txt")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [tuple(l.rstrip("\n").split(" *** ")) for l in f if l.strip()]


def receive(w, timeout=20.0):
    """Polls until messages wait, and fetches them."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        headers = ok(call(w, "chat/poll"))
        if headers:
            return ok(call(w, "chat/messages/get", {"headers": headers}))
        time.sleep(0.2)
    raise AssertionError("no message arrived")


def locker_name(whole, sn):
    return "%s.00_000_000.BTC.%s.%d.extra.0.g.bin" % (whole, "p" * 25, sn)


def put(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def ledger(w):
    path = os.path.join(w.root, ".versions")
    if not os.path.exists(path):
        return [0] * 25
    with open(path) as f:
        return json.load(f)["tokens_used"]


@unittest.skipUnless(zmtest.TESTNET_BIN and os.path.exists(zmtest.TESTNET_BIN), "test network not built")
class Migration(zmtest.TestCase):
    def layouts(self, home, tag):
        """Oldest: 1.x and 2.x (3 coins); second generation: a.bin, b.bin and notes.txt; locker:
        two coins of 1. Returns each kind's files (name, bytes) in name order."""
        zm = os.path.join(home, "ZelmarkWallet", "Accounts", "Default", "Bank")
        zm2 = os.path.join(home, "zelmark_manager", "Wallets", "Default", "Bank")
        lk = os.path.join(home, "toyvane_manager", "Wallets", "Default", "Bank")
        files = {
            1: [("1.Zelmark.%s.stack" % tag, b"one" + tag.encode()), ("2.Zelmark.%s.stack" % tag, b"two" + tag.encode())],
            2: [("a%s.bin" % tag, b"A" * 40), ("b%s.bin" % tag, b"B" * 41)],
            3: [(locker_name("1", 100 + ord(tag[0])), b"L1" + tag.encode()), (locker_name("1", 200 + ord(tag[0])), b"L2" + tag.encode())],
        }
        for (n, d) in files[1]:
            put(zm, n, d)
        for (n, d) in files[2]:
            put(zm2, n, d)
        put(zm2, "notes.txt", b"not a coin")
        for (n, d) in files[3]:
            put(lk, n, d)
        return files, {1: zm, 2: zm2, 3: lk}

    def test_migration_pays_moves_and_credits(self):
        net = zmtest.chat_net(self.home)
        (a,) = self.home.start_chat(net)
        zmtest.chat_sn(a)
        empty = ok(call(a, "chat/migration"))
        self.assertEqual(empty, {"zelmark_count": 0, "brellik_count": 0, "locker_coin_count": 0})

        old = os.path.join(self.home.dir, "old-home")
        files, folders = self.layouts(old, "x")
        a.proc.stop()
        self.home.env["HOME"] = old
        (a,) = self.home.start_chat(net, keep_root=a)
        zmtest.chat_sn(a)
        before = ledger(a)
        counts = ok(call(a, "chat/migration"))
        self.assertEqual(counts, {"zelmark_count": 3, "brellik_count": 2, "locker_coin_count": 2})
        r = call(a, "chat/migration", {"zelmark_count": 3, "brellik_count": 2, "coin_locker_count": 2})
        self.assertEqual(r, {"payload": {}, "status": "success"})

        pays = net.control("GET", "/chat/ai/payments?server=3")["payments"]
        self.assertEqual([p["type"] for p in pays], [1, 2, 3])
        for p in pays:
            self.assertEqual(bytes.fromhex(p["hex"]), b"".join(d for _, d in files[p["type"]]), p["type"])
        sent = os.path.join(a.root, "AlienCoinsSent")
        prefix = {1: "ZM", 2: "ZM2", 3: "ZMLocker"}
        want = sorted("%s_%s" % (prefix[t], n) for t in files for n, _ in files[t])
        self.assertEqual(sorted(os.listdir(sent)), want)
        for t in files:
            for n, d in files[t]:
                self.assertFalse(os.path.exists(os.path.join(folders[t], n)))
                with open(os.path.join(sent, "%s_%s" % (prefix[t], n)), "rb") as f:
                    self.assertEqual(f.read(), d)
        self.assertEqual(os.listdir(folders[2]), ["notes.txt"])
        after = ledger(a)
        self.assertEqual(after[0], before[0] - 2)
        self.assertEqual(after[1:], before[1:])
        self.assertEqual(ok(call(a, "chat/migration")), {"zelmark_count": 0, "brellik_count": 0, "locker_coin_count": 0})

        # Server 3 refuses the second kind: the oldest layout is paid and moved, nothing else, and
        # nothing is credited.
        net.control("POST", "/chat/ai/refuse", {"server": 3, "type": 2})
        files, folders = self.layouts(old, "y")
        r = call(a, "chat/migration", {"zelmark_count": 3, "brellik_count": 2, "coin_locker_count": 2})
        self.assertEqual(r["status"], "error", r)
        self.assertEqual(r["payload"]["code"], 4104, r)
        self.assertEqual(r["payload"]["message"], "Failed to post message on novka 3")
        for n, _ in files[1]:
            self.assertTrue(os.path.exists(os.path.join(sent, "ZM_" + n)))
        self.assertEqual(sorted(os.listdir(folders[2])), sorted(["notes.txt"] + [n for n, _ in files[2]]))
        self.assertEqual(sorted(os.listdir(folders[3])), sorted(n for n, _ in files[3]))
        self.assertEqual(ledger(a), after)

        # Two migrations at once: the second waits for the first, then finds its files gone.
        net.control("POST", "/chat/ai/refuse", {"server": 3, "type": 2, "refuse": False})
        n = len(net.control("GET", "/chat/ai/payments?server=3")["payments"])
        body = {"brellik_count": 2, "coin_locker_count": 2}
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(call(a, "chat/migration", body))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(r["status"] for r in answers), ["error", "success"], answers)
        self.assertIn(4192, [r["payload"].get("code") for r in answers])
        pays = net.control("GET", "/chat/ai/payments?server=3")["payments"][n:]
        self.assertEqual([p["type"] for p in pays], [1, 2, 3])
        self.assertEqual(ledger(a)[0], after[0] - 2)

        # Requests the wallets cannot meet change nothing.
        for body, code in [({"zelmark_count": 1}, 4192), ({"brellik_count": 3}, 4192),
                           ({"coin_locker_count": 2.5}, 4192), ({"coin_locker_count": -1}, 4110),
                           ({"zelmark_count": 1.5}, 4110), ({"zelmark_count": -1}, 4110)]:
            r = call(a, "chat/migration", body)
            self.assertEqual((r["status"], r["payload"]["code"]), ("error", code), (body, r))

        # A paid file that cannot go into AlienCoinsSent (a folder holds its name there) is named
        # in the answer, stays where it was, is no longer counted and is never paid again.
        files, folders = self.layouts(old, "z")
        blocked = files[1][0][0]
        os.makedirs(os.path.join(sent, "ZM_" + blocked, "keep"))
        n = len(net.control("GET", "/chat/ai/payments?server=3")["payments"])
        r = ok(call(a, "chat/migration", {"zelmark_count": 3}))
        self.assertEqual(r, {"paid_not_moved": [os.path.join(folders[1], blocked)]})
        self.assertTrue(os.path.exists(os.path.join(folders[1], blocked)))
        self.assertTrue(os.path.exists(os.path.join(sent, "ZM_" + files[1][1][0])))
        pays = net.control("GET", "/chat/ai/payments?server=3")["payments"][n:]
        self.assertEqual([p["type"] for p in pays], [1, 2, 3])
        self.assertEqual(bytes.fromhex(pays[0]["hex"]), b"".join(d for _, d in files[1]))
        self.assertEqual(ok(call(a, "chat/migration"))["zelmark_count"], 0)
        r = call(a, "chat/migration", {"zelmark_count": 1})
        self.assertEqual((r["status"], r["payload"]["code"]), ("error", 4192), r)
        self.assertEqual(len(net.control("GET", "/chat/ai/payments?server=3")["payments"]), n + 3)


@unittest.skipUnless(zmtest.TESTNET_BIN and os.path.exists(zmtest.TESTNET_BIN), "test network not built")
class Invitations(zmtest.TestCase):
    def test_invite_accept_and_first_message(self):
        net = zmtest.chat_net(self.home)
        a, b = self.home.start_chat(net, count=2)
        sa, sb = zmtest.chat_sn(a), zmtest.chat_sn(b)

        code = ok(call(a, "chat/invite", {"nickname": "bob"}))
        self.assertRegex(code, r"^[A-Z2-9]{3}-[A-Z2-9]{4}$")
        key_id = hashlib.md5(code.encode()).hexdigest()
        logkeep.secret(code, key_id)
        deposit = net.control("GET", "/keys/" + key_id)
        self.assertTrue(all(s["sn"] == sa for s in deposit["servers"]), deposit)
        pending = contacts_file(a)
        self.assertEqual([(n, s) for n, s, _ in pending], [("bob", "0")])
        secret = pending[0][2]
        logkeep.secret(secret)
        self.assertRegex(secret, r"^[0-9a-f]{32}$")

        self.assertEqual(ok(call(b, "chat/invite/accept", {"nickname": "alice", "code": code})), "OK")
        self.assertEqual(ok(call(b, "chat/contacts")), [{"nickname": "alice", "sn": sa}])
        self.assertEqual(contacts_file(b), [("alice", str(sa), secret)])
        # A's pending invitation is not listed until B's first message names its partner.
        self.assertEqual(ok(call(a, "chat/contacts")), [])

        # The same code once more: alice is a contact already. An empty code has no key id.
        r = call(b, "chat/invite/accept", {"nickname": "alice2", "code": code})
        self.assertEqual((r["status"], r["payload"]["code"]), ("error", 4128), r)
        r = call(b, "chat/invite/accept", {"nickname": "carol", "code": ""})
        self.assertEqual(r["payload"], {"code": 4205, "message": "Invalid code", "details": None})
        # Validation failures answer the object of failing fields.
        r = call(b, "chat/invite/accept", {"nickname": "a b", "code": "abc"})
        self.assertEqual(r, {"payload": {"code": "must be in a valid format", "nickname": "must be in a valid format"},
                             "status": "error"})
        r = call(a, "chat/invite", {"code": ""})
        self.assertEqual(r, {"payload": {"nickname": "cannot be blank"}, "status": "error"})
        r = call(a, "chat/invite", {"nickname": 5})
        self.assertEqual(r["payload"]["code"], 4110)
        self.assertEqual(len(contacts_file(b)), 1)

        # B writes first; A's fetch binds bob, and A's reply reaches B.
        ok(call(b, "chat/messages", {"to": sa, "message": "hello alice"}))
        got = receive(a)
        self.assertEqual([m["message"] for m in got], ["hello alice"])
        self.assertEqual(ok(call(a, "chat/contacts")), [{"nickname": "bob", "sn": sb}])
        ok(call(a, "chat/messages", {"to": sb, "message": "hello bob"}))
        self.assertEqual([m["message"] for m in receive(b)], ["hello bob"])


if __name__ == "__main__":
    unittest.main()
