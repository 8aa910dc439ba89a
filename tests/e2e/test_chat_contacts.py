"""Chat contacts and the stored conversations of two chat editions: contacts created through the
API, listed with nickname and serial number only, renamed and deleted, the local download of a
conversation, and everything as it was after a restart, in owner-only files."""

import os
import stat
import time
import unittest

import logkeep
import zmtest



def call(method, url, body=None):
    return zmtest.request(method, url, body).json()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class ChatContacts(zmtest.TestCase):
    def test_contacts_and_local_conversation_survive_a_restart(self):
        net = zmtest.chat_net(self.home)
        a, b = self.home.start_chat(net, count=2)
        sa, sb = zmtest.chat_sn(a), zmtest.chat_sn(b)
        secret = os.urandom(16).hex()
        logkeep.secret(secret)

        r = call("POST", a.api("chat/contacts"), {"codename": "bob", "sn": sb, "secret": secret})
        self.assertEqual(r, {"payload": {}, "status": "success"})
        r = call("POST", b.api("chat/contacts"), {"codename": "alice", "sn": sa, "secret": secret})
        self.assertEqual(r, {"payload": {}, "status": "success"})
        r = call("POST", a.api("chat/contacts"), {"codename": "bob2", "sn": sb, "secret": secret})
        self.assertEqual(r["status"], "error")
        self.assertEqual(r["payload"]["code"], 4128)
        r = call("POST", a.api("chat/contacts"), {"codename": "carol", "sn": 0, "secret": secret[1:]})
        self.assertEqual(r, {"payload": {"secret": "must be in a valid format", "sn": "cannot be blank"},
                             "status": "error"})
        r = call("POST", a.api("chat/contacts"), {"codename": "dave", "sn": 5, "secret": secret})
        self.assertEqual(r["status"], "success")

        # Listing: nickname and serial number, sorted by nickname, never the secret.
        r = call("GET", a.api("chat/contacts"))
        self.assertEqual(r, {"payload": [{"nickname": "bob", "sn": sb}, {"nickname": "dave", "sn": 5}],
                             "status": "success"})
        self.assertEqual(call("GET", b.api("chat/contacts"))["payload"], [{"nickname": "alice", "sn": sa}])

        # The {sn} of the path: not a number, zero, and a number whose low 32 bits are 5.
        r = call("DELETE", a.api("chat/contacts/abc"))
        self.assertEqual(r["payload"]["message"], "Contact SN is incorrect")
        r = call("DELETE", a.api("chat/contacts/0"))
        self.assertEqual(r, {"payload": {"sn": "cannot be blank"}, "status": "error"})
        r = call("DELETE", a.api("chat/contacts/4294967301"))
        self.assertEqual(r["payload"]["code"], 4121)
        self.assertEqual(r["payload"]["message"], "Contact SN is incorrect")
        self.assertEqual(len(call("GET", a.api("chat/contacts"))["payload"]), 2)
        r = call("PATCH", a.api("chat/contacts/5"), {"newnickname": "dan", "secret": ""})
        self.assertEqual(r, {"payload": {}, "status": "success"})
        self.assertEqual(call("DELETE", a.api("chat/contacts/5")), {"payload": {}, "status": "success"})
        self.assertEqual(call("DELETE", a.api("chat/contacts/5"))["payload"]["code"], 4213)

        # A conversation never used downloads as an empty list; a stored one comes back in order.
        local = {"to": sa, "conversation_id": 0}
        self.assertEqual(call("POST", b.api("chat/messages/download/local"), local),
                         {"payload": [], "status": "success"})
        conv = os.path.join(b.root, "db", "db%d.0.db" % sa)
        with open(conv, "w") as f:
            f.write("100 I -1 aGVsbG8gYm9i 1\n101 O -1 aGkgYWxpY2U= 0\n")
        os.chmod(conv, 0o644)
        r = call("POST", b.api("chat/messages/download/local"), local)
        self.assertEqual(r["status"], "success", r)
        self.assertEqual([(m["is_outgoing"], m["message"], m["novka_idx"]) for m in r["payload"]],
                         [(False, "hello bob", -1), (True, "hi alice", -1)])
        self.assertEqual(sorted(r["payload"][0].keys()), ["is_outgoing", "message", "novka_idx", "time"])

        # After a restart: the same contacts and conversation, the files owner-only.
        before_a = call("GET", a.api("chat/contacts"))
        before_b = call("GET", b.api("chat/contacts"))
        before_local = call("POST", b.api("chat/messages/download/local"), local)
        a.proc.stop()
        b.proc.stop()
        (a,) = self.home.start_chat(net, keep_root=a)
        (b,) = self.home.start_chat(net, keep_root=b)
        self.assertEqual(call("GET", a.api("chat/contacts")), before_a)
        self.assertEqual(call("GET", b.api("chat/contacts")), before_b)
        self.assertEqual(call("POST", b.api("chat/messages/download/local"), local), before_local)
        self.assertEqual(mode(conv), 0o600)  # written 0644 above, closed at the start
        for w in (a, b):
            self.assertEqual(mode(os.path.join(w.root, "contacts.txt")), 0o600)
            self.assertEqual(mode(os.path.join(w.root, "db")), 0o700)
            with open(os.path.join(w.root, "contacts.txt")) as f:
                self.assertEqual(f.read().count(secret), 1)
            self.assertNotIn(secret, w.log())
        self.assertNotIn("hello bob", b.log())


if __name__ == "__main__":
    unittest.main()
