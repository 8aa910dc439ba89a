"""AI conversations of a chat edition against the whole test network: a prompt, its answer polled
and fetched in two stages, the token it adds, the conversation as the local download gives it;
a debt of ten paid once in ten coins of Default by two prompts sent at once; no prompt or answer
text in main.log; the token page that an unpaid prompt's refusal names, as config.toml sets it."""

import json
import os
import subprocess
import threading
import time
import unittest

import logkeep
import zmtest

TESTNET_BIN = os.environ.get("ZM_TESTNET")


def envelope(r):
    return r.json()


class ChatAI(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        if not TESTNET_BIN or not os.path.exists(TESTNET_BIN):
            self.skipTest("test network not built")
        self.net = zmtest.chat_net(self.home)
        (self.w,) = self.home.start_chat(self.net)

    def api_post(self, path, body):
        return zmtest.post(self.w.api(path), body, timeout=60.0).json()

    def wallet(self, folder=""):
        return os.path.join(self.w.root, "Wallets", "Default", folder)

    def files(self, folder):
        d = self.wallet(folder)
        return sorted(n for n in os.listdir(d) if os.path.isfile(os.path.join(d, n)))

    def ledger(self):
        with open(os.path.join(self.w.root, ".versions")) as f:
            return json.load(f)

    def import_coins(self, count):
        d = os.path.join(self.home.dir, "minted")
        os.makedirs(d, exist_ok=True)
        minted = self.net.control("POST", "/mint", {"den": 0, "count": count, "dir": d})["coins"]
        items = [{"type": "file", "data": c["file"]} for c in minted]
        deadline = time.monotonic() + 60
        while True:
            env = self.api_post("import", {"name": "Default", "items": items, "tag": "ai"})
            self.assertEqual(env["status"], "success", env)
            t = zmtest.wait_task(self.w.api(""), env["payload"]["id"], timeout=90)
            if len(self.files("Bank")) == count:
                return
            # The coin servers count only after the monitor's first pass.
            self.assertLess(time.monotonic(), deadline, t)
            time.sleep(0.5)

    def prompt(self, text):
        """Posts text to 26000/1 once the identity coin's check is done."""
        body = {"to": 26000, "conversation_id": 1, "message": text}
        deadline = time.monotonic() + 30
        while True:
            env = self.api_post("chat/ai/messages", body)
            if env["status"] == "success" or time.monotonic() > deadline:
                return env
            if "initializing" not in json.dumps(env["payload"]):
                return env
            time.sleep(0.2)

    def poll(self):
        env = envelope(zmtest.get(self.w.api("chat/ai/poll"), timeout=60.0))
        self.assertEqual(env["status"], "success", env)
        return env["payload"]

    def get(self, headers):
        env = self.api_post("chat/ai/messages/get", {"headers": headers})
        self.assertEqual(env["status"], "success", env)
        return env["payload"]

    def test_prompt_answer_payment_and_logs(self):
        self.import_coins(12)

        # A prompt, then poll and get twice: the answer's first part, then the whole.
        env = self.prompt("hello")
        self.assertEqual(env, {"payload": "OK", "status": "success"})
        headers = []
        for want in ("echo:", "echo: hello"):
            headers = self.poll()
            self.assertEqual(len(headers), 1, headers)
            self.assertEqual(headers[0]["from"], 26000)
            self.assertEqual(headers[0]["conversation_id"], 1)
            got = self.get(headers)
            self.assertEqual([m["message"] for m in got], [want])
            self.assertEqual(got[0]["sn"], 26000)
        r = headers[0]["novka_idx"]
        counts = self.ledger()["tokens_used"]
        self.assertEqual(counts[r], 1, counts)
        self.assertEqual(sum(counts), 1, counts)
        self.assertEqual(self.poll(), [])

        local = self.api_post("chat/messages/download/local", {"to": 26000, "conversation_id": 1})
        self.assertEqual(local["status"], "success", local)
        self.assertEqual([(m["is_outgoing"], m["message"]) for m in local["payload"]],
                         [(True, "hello"), (False, "echo: hello")])

        # Fetching the finished answer again adds no token.
        self.assertEqual([m["message"] for m in self.get(headers)], ["echo: hello"])
        self.assertEqual(self.ledger()["tokens_used"], counts)

        # A debt of 10 and two prompts at once: one payment of ten coins.
        with open(os.path.join(self.w.root, ".versions"), "w") as f:
            f.write(json.dumps({"total_tokens_used": 10, "tokens_used": [10] + [0] * 24}, separators=(",", ":")))
        texts = ["first private prompt 61c2", "second private prompt 61c2"]
        logkeep.secret(*texts)
        out = [None, None]

        def send(k):
            out[k] = self.prompt(texts[k])

        threads = [threading.Thread(target=send, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(out, [{"payload": "OK", "status": "success"}] * 2)
        pays = self.net.control("GET", "/chat/ai/payments")["payments"]
        self.assertEqual(len(pays), 1, pays)
        self.assertEqual(pays[0]["type"], 3)
        self.assertEqual(len(pays[0]["sns"]), 10)
        prompts = self.net.control("GET", "/chat/ai/prompts")["prompts"]
        self.assertEqual(pays[0]["server"], prompts[-1]["server"])
        self.assertEqual(len(self.files("Bank")), 2)
        self.assertEqual(len(self.files("Sent")), 10)
        with open(self.wallet("transactions.csv")) as f:
            self.assertEqual(sum("ChatPay" in l for l in f), 1)
        self.assertEqual(self.ledger()["tokens_used"], [0] * 25)

        # No prompt or answer text reaches main.log.
        log = self.w.log()
        for t in texts + ["hello"]:
            self.assertNotIn(t, log)
        self.assertIn("Prompt: ", log)

    def restart_with(self, extra):
        """The wallet started again on its data root with the config line extra; its stderr."""
        self.w.proc.stop()
        with open(os.path.join(self.w.root, "config.toml"), "w") as f:
            f.write(self.net.wallet_config(guardians=True, extra=extra))
        env = dict(self.home.environ(), CURL_CA_BUNDLE=self.net.ca_file,
                   ZM_DNS_SERVER="127.0.0.1:%d" % self.net.status["dns_port"])
        port = zmtest.free_port()
        p = zmtest.Proc(subprocess.Popen([self.home.binary("hushline_anonymous"), "-home", self.w.base, "-cli",
                                          "-cliport", str(port)], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env))
        self.home.procs.append(p)
        self.assertTrue(zmtest.wait_listening(p, port, timeout=30.0))
        self.w = zmtest.ChatWallet(p, port, self.w.base, self.w.root)
        return p

    def test_purchase_address_is_a_setting(self):
        # A debt of 10 and no coin in Default: the refusal names the configured token page; a
        # value that is not an https:// address is refused at start and the built-in one named.
        cases = [
            ('  purchase_address = "https://tokens.example/buy"', "https://tokens.example/buy", False),
            ('  purchase_address = "http://tokens.example/buy"', "https://zelmark.com/chat/tokens", True),
        ]
        for extra, named, refused in cases:
            with self.subTest(extra=extra):
                p = self.restart_with(extra)
                with open(os.path.join(self.w.root, ".versions"), "w") as f:
                    f.write(json.dumps({"total_tokens_used": 10, "tokens_used": [10] + [0] * 24}, separators=(",", ":")))
                env = self.prompt("a prompt that cannot be paid")
                self.assertEqual(env["status"], "error", env)
                self.assertEqual((env["payload"]["code"], env["payload"]["message"]),
                                 (4135, "Not enough coins. You can purchase tokens at " + named))
                line = 'config.toml: purchase_address "http://tokens.example/buy" is refused'
                self.assertEqual(line in self.w.log(), refused)
                _, _, err = p.stop()
                self.assertEqual(err.decode().count(line), 1 if refused else 0, err)


if __name__ == "__main__":
    unittest.main()
