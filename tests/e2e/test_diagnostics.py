"""Server diagnostics end to end: echo, version, stats and audit as tasks against the test network."""

import os
import shutil
import tempfile
import time
import unittest

import zmtest
from test_import import TESTNET_BIN, Net


@unittest.skipUnless(TESTNET_BIN and os.path.exists(TESTNET_BIN), "test network not built")
class DiagnosticsE2E(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="zm-diag-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.net = Net(self.tmp)
        self.addCleanup(self.net.stop)

    def start(self, config):
        text = 'title = "Zelmark Desktop"\nhelp = "test"\n\n' + config
        text = text.replace("[main]", "[main]\n  default_timeout_mult = 20\n", 1)
        self.home.write_config(text)
        self.wallet, self.port = self.home.start_cli()
        self.api = "http://127.0.0.1:%d/api/v1" % self.port

    def task(self, path, timeout=60):
        env = zmtest.get(self.api + path).json()
        self.assertEqual(env["status"], "success", env)
        return zmtest.wait_task(self.api + "/", env["payload"]["id"], timeout)

    def test_all_four_answer_for_every_server(self):
        self.start(self.net.config())
        t = self.task("/echo")
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["online"], 25, t)
        self.assertEqual(t["data"]["pownarray"], [1] * 25)
        t = self.task("/version")
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["versions"], ["TN-1.0.0"] * 25)
        t = self.task("/stats")
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(len(t["data"]["Data"]), 25)
        self.assertEqual(set(t["data"]["Data"][0]), {"echo_count", "pown_count", "pown_value_count", "request_count"})
        t = self.task("/audit")
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(len(t["data"]["NOVKAResponses"]), 25)

    def test_stats_key_refusals_and_silent_servers(self):
        import re
        config = re.sub(r'admin_key = "[0-9a-f]*"', 'admin_key = "' + "ab" * 15 + '"', self.net.config())
        self.start(config)
        t = self.task("/stats")
        self.assertEqual(t["status"], "error", t)
        self.assertEqual(t["data"]["message"], "Failed to parse admin key")
        self.net.fault("all", "silent")
        t = self.task("/version")
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["versions"], [""] * 25)
        t = self.task("/echo")
        self.assertEqual(t["status"], "completed", t)
        self.assertEqual(t["data"]["online"], 0)


if __name__ == "__main__":
    unittest.main()
