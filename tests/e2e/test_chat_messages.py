"""Messages and files between chat editions against the whole test network: contacts on both
sides, a text posted twice and fetched, the conversation files and their local download, stripes
lost or altered on the way, a file ending in zero bytes and one of random bytes, a FIFO refused, a pending invitation
bound by the first message that fits it, a restart, and no text or secret in the logs."""

import base64
import os
import stat
import tempfile
import unittest

import logkeep
import zmtest

S = "0123456789abcdef0123456789abcdef"
S2 = "fedcba9876543210fedcba9876543210"
HELLO = "hello bob"
PARITY = "through the parity stripes"
ALTERED = "altered on the way"
CAROL = "hello from carol"
FILE_TEXT = b"plain file text" + b"\x00\x00"


def call(w, method, path, body=None):
    r = zmtest.request(method, w.api(path), body=body, timeout=60.0).json()
    return r


def ok(test, w, method, path, body=None):
    r = call(w, method, path, body)
    test.assertEqual(r["status"], "success", r)
    return r["payload"]


class ChatMessages(zmtest.TestCase):
    def receive(self, w):
        headers = ok(self, w, "GET", "chat/poll")
        if not headers:
            return []
        return ok(self, w, "POST", "chat/messages/get", {"headers": headers})

    def local(self, w, partner):
        return ok(self, w, "POST", "chat/messages/download/local", {"to": partner, "conversation_id": 0})

    def test_messages_files_and_invitations(self):
        logkeep.secret(S, S2, HELLO, PARITY, ALTERED, CAROL, FILE_TEXT[:-2].decode())
        net = zmtest.chat_net(self.home)
        a, b, c = self.home.start_chat(net, count=3)
        sa, sb, sc = zmtest.chat_sn(a), zmtest.chat_sn(b), zmtest.chat_sn(c)

        self.assertEqual(ok(self, a, "POST", "chat/contacts", {"codename": "bob", "sn": sb, "secret": S}), {})
        self.assertEqual(ok(self, b, "POST", "chat/contacts", {"codename": "alice", "sn": sa, "secret": S}), {})
        self.assertEqual(ok(self, a, "GET", "chat/contacts"), [{"nickname": "bob", "sn": sb}])

        # Twice the same text: two different sets of 25 stripes.
        first = ok(self, a, "POST", "chat/messages", {"to": sb, "message": HELLO})
        second = ok(self, a, "POST", "chat/messages", {"to": sb, "message": HELLO})
        self.assertEqual(len(first), 25)
        self.assertEqual(len(second), 25)
        self.assertNotEqual(first, second)

        headers = ok(self, b, "GET", "chat/poll")
        self.assertEqual(len(headers), 2)
        self.assertEqual({h["from"] for h in headers}, {sa})
        got = ok(self, b, "POST", "chat/messages/get", {"headers": headers})
        self.assertEqual([m["message"] for m in got], [HELLO, HELLO])
        self.assertEqual(sorted(m["id"] for m in got), sorted(h["id"] for h in headers))
        db = os.path.join(b.root, "db", "db%d.0.db" % sa)
        with open(db) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2)
        for line in lines:
            fields = line.split(" ")
            self.assertEqual(fields[1:4], ["I", "-1", "aGVsbG8gYm9i"])
        self.assertEqual([(m["message"], m["is_outgoing"]) for m in self.local(b, sa)], [(HELLO, False)] * 2)
        self.assertEqual(ok(self, b, "GET", "chat/poll"), [])

        # Servers 5 and 10 keep nothing: rebuilt from parity. Server 5 alters its stripe: the
        # message is refused, never shown altered.
        net.control("POST", "/chat/faults", {"server": [5, 10], "mode": "nochunk"})
        ok(self, a, "POST", "chat/messages", {"to": sb, "message": PARITY})
        self.assertEqual([m["message"] for m in self.receive(b)], [PARITY])
        net.control("POST", "/chat/faults", {"server": [5, 10], "mode": "ok"})
        net.control("POST", "/chat/faults", {"server": 5, "mode": "flipbit"})
        ok(self, a, "POST", "chat/messages", {"to": sb, "message": ALTERED})
        self.assertEqual([m["message"] for m in self.receive(b)], ["* Failed to decrypt message *"])
        net.control("POST", "/chat/faults", {"server": 5, "mode": "ok"})

        # A file ending in two zero bytes comes back exact; the sender records its path and size.
        tmp = tempfile.mkdtemp(dir=self.home.dir)
        path = os.path.join(tmp, "note.txt")
        with open(path, "wb") as f:
            f.write(FILE_TEXT)
        self.assertEqual(len(ok(self, a, "POST", "chat/file", {"to": sb, "path": path})), 25)
        headers = ok(self, b, "GET", "chat/poll")
        self.assertEqual(len(headers), 1)
        got = ok(self, b, "POST", "chat/file/get", {"header": headers[0]})
        self.assertEqual(got["message"].encode("utf-8"), FILE_TEXT)
        self.assertEqual(base64.b64decode(got["data"], validate=True), FILE_TEXT)
        self.assertEqual(self.local(a, sb)[-1]["message"], "%s (%d b) " % (path, len(FILE_TEXT)))
        self.assertEqual(len(self.local(b, sa)), 4)  # the file is not recorded on the receiving side

        # 20,000 random bytes (most of them no UTF-8) arrive byte for byte under "data".
        blob = os.urandom(20000)
        path = os.path.join(tmp, "blob.bin")
        with open(path, "wb") as f:
            f.write(blob)
        ok(self, a, "POST", "chat/file", {"to": sb, "path": path})
        headers = ok(self, b, "GET", "chat/poll")
        self.assertEqual(len(headers), 1)
        got = ok(self, b, "POST", "chat/file/get", {"header": headers[0]})
        self.assertEqual(base64.b64decode(got["data"], validate=True), blob)

        fifo = os.path.join(tmp, "fifo")
        os.mkfifo(fifo)
        r = call(a, "POST", "chat/file", {"to": sb, "path": fifo})
        self.assertEqual(r["status"], "error")
        self.assertEqual((r["payload"]["code"], r["payload"]["message"]), (4100, "Failed to read file"))

        # B holds a pending invitation with S2; C holds B under S2 and writes first.
        with open(os.path.join(b.root, "contacts.txt"), "a") as f:
            f.write("carol *** 0 *** %s\n" % S2)
        ok(self, c, "POST", "chat/contacts", {"codename": "bob", "sn": sb, "secret": S2})
        ok(self, c, "POST", "chat/messages", {"to": sb, "message": CAROL})
        got = self.receive(b)
        self.assertEqual([(m["message"], m["sn"]) for m in got], [(CAROL, sc)])
        contacts = ok(self, b, "GET", "chat/contacts")
        self.assertEqual(sorted((x["nickname"], x["sn"]) for x in contacts), [("alice", sa), ("carol", sc)])

        # A restart changes nothing; the files are the owner's only.
        before = {w: (ok(self, w, "GET", "chat/contacts"), self.local(w, p)) for w, p in ((a, sb), (b, sa))}
        for w in (a, b):
            w.proc.stop()
        (a2,) = self.home.start_chat(net, keep_root=a)
        (b2,) = self.home.start_chat(net, keep_root=b)
        self.assertEqual((ok(self, a2, "GET", "chat/contacts"), self.local(a2, sb)), before[a])
        self.assertEqual((ok(self, b2, "GET", "chat/contacts"), self.local(b2, sa)), before[b])
        for w in (a2, b2):
            files = [os.path.join(w.root, "contacts.txt")]
            files += [os.path.join(w.root, "db", n) for n in os.listdir(os.path.join(w.root, "db"))]
            for p in files:
                self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o600, p)

        # No text, file byte or secret in any log line.
        for w in (a2, b2, c):
            log = w.log()
            for s in (S, S2, HELLO, PARITY, ALTERED, CAROL, FILE_TEXT[:-2].decode()):
                self.assertNotIn(s, log)


if __name__ == "__main__":
    unittest.main()
