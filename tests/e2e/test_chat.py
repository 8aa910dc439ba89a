"""The chat edition against the whole test network: the chat directory from the DNS seeds and its
cache, the chat echo as a task and the chat monitor's judgement, the chat settings update, and
the chat echo of an edition without chat."""
# The echo counts the chat servers online by the chat monitor's latency rule over their 20 ms
# answers: on a loaded machine it can cut one.
# ctest-label: timing

import json
import os
import time
import unittest

import zmtest

ALL_UP = "p" * 25


def echo(w, timeout=30.0):
    r = zmtest.get(w.api("chat/echo")).json()
    assert r["status"] == "success", r
    return zmtest.wait_task(w.api(""), r["payload"]["id"], timeout=timeout)


def chosen(log):
    """The letters after each "NovkaChosen after Monitor: 'p' - pass, '-' - discarded" line."""
    lines = log.splitlines()
    out = []
    for i, l in enumerate(lines):
        if l.endswith("NovkaChosen after Monitor: 'p' - pass, '-' - discarded") and i + 1 < len(lines):
            out.append(lines[i + 1].split()[-1])
    return out


class ChatDirectoryAndEcho(zmtest.TestCase):
    def test_seeds_cache_echo_and_faults(self):
        net = zmtest.chat_net(self.home)
        (w,) = self.home.start_chat(net)
        # The directory came from the seeds and went to the cache.
        with open(os.path.join(w.root, ".chat.cache")) as f:
            self.assertEqual(f.read(), zmtest.chat_cache_text(net))
        t = echo(w)
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["online"], 25)
        self.assertEqual(t["data"]["pownstring"], ALL_UP)
        for l in t["data"]["latencies"]:
            self.assertGreaterEqual(l, 15)

        # A silent server: the echo waits for it (5 s) and shows it unanswered.
        net.control("POST", "/chat/faults", {"server": 3, "mode": "silent"})
        start = time.monotonic()
        t = echo(w)
        self.assertLess(time.monotonic() - start, 12)
        self.assertEqual(t["data"]["pownstring"][3], "n")
        self.assertEqual(t["data"]["latencies"][3], 0)

        # Server 5 answers 251: a restarted wallet's monitor discards it, and the echo shows it
        # untried.
        net.control("POST", "/reset", {})
        net.control("POST", "/chat/faults", {"server": 5, "mode": "error", "status": 251})
        w.proc.stop()
        (w,) = self.home.start_chat(net, keep_root=w)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and len(chosen(w.log())) < 3:
            time.sleep(0.1)
        last = chosen(w.log())[-1]
        self.assertEqual(last[5], "-", chosen(w.log()))
        t = echo(w)
        self.assertEqual(t["data"]["pownstring"][5], "u")
        self.assertIn("NOVKA initialized from the Cache File", w.log())

    def test_seed_outages_and_agreement(self):
        net = zmtest.chat_net(self.home)
        (w,) = self.home.start_chat(net)
        w.proc.stop()
        # Silent seeds: the cache serves.
        net.control("POST", "/dns/seeds", {"seed": "all", "mode": "silent"})
        (w,) = self.home.start_chat(net, keep_root=w)
        self.assertIn("NOVKA initialized from the Cache File", w.log())
        self.assertEqual(echo(w)["data"]["pownstring"], ALL_UP)
        w.proc.stop()
        # The cache 8 days old as well: too few seeds.
        cache = os.path.join(w.root, ".chat.cache")
        old = time.time() - 8 * 86400
        os.utime(cache, (old, old))
        code, out, _ = self.home.run(["-home", w.base, "-cli", "-cliport", str(zmtest.free_port())],
                                     name="hushline_anonymous", home=False, timeout=60)
        self.assertEqual(code, 1, out)
        self.assertFatal(out, 4165, "Too few Seeds initialized")
        self.assertFalse(os.path.exists(cache))

    def test_seeds_that_disagree(self):
        net = zmtest.chat_net(self.home)
        net.control("POST", "/dns/seeds", {"seed": 1, "mode": "different", "shift": 1})
        net.control("POST", "/dns/seeds", {"seed": 2, "mode": "different", "shift": 2})
        base = os.path.join(self.home.dir, "disagree")
        root = os.path.join(base, "hushline_chat")
        os.makedirs(root)
        with open(os.path.join(root, "config.toml"), "w") as f:
            f.write(net.wallet_config(guardians=True))
        self.home.env["CURL_CA_BUNDLE"] = net.ca_file
        self.home.env["ZM_DNS_SERVER"] = "127.0.0.1:%d" % net.status["dns_port"]
        self.home.chat_bases.append(base)
        code, out, _ = self.home.run(["-home", base, "-cli", "-cliport", str(zmtest.free_port())],
                                     name="hushline_anonymous", home=False, timeout=60)
        self.assertEqual(code, 1, out)
        self.assertFatal(out, 4165, "Failed to find at least three same config host.txt files on the Seeds")


class ChatSettingsUpdate(zmtest.TestCase):
    def test_update_and_desktop_echo(self):
        net = self.home.testnet()
        self.home.write_config(net.wallet_config())
        p, port = self.home.start_cli()
        url = "http://127.0.0.1:%d/api/v1/chat/settings" % port
        for body in (b"{}", b"null", b'{"any":1}'):
            r = zmtest.post(url, body=body)
            self.assertEqual(r.body, b'{"payload":{},"status":"success"}\n', body)
        for body in (b"[]", b""):
            r = zmtest.post(url, body=body).json()
            self.assertEqual(r["status"], "error", body)
            self.assertEqual(r["payload"]["code"], 4110)
            self.assertEqual(r["payload"]["message"], "Failed to parse Input JSON")
        # The desktop edition has no chat servers: 25 untried.
        r = zmtest.get("http://127.0.0.1:%d/api/v1/chat/echo" % port).json()
        t = zmtest.wait_task("http://127.0.0.1:%d/api/v1/" % port, r["payload"]["id"])
        self.assertEqual(t["status"], "completed")
        self.assertEqual(t["data"]["online"], 0)
        self.assertEqual(t["data"]["pownstring"], "u" * 25)


if __name__ == "__main__":
    unittest.main()
