"""Command-line mode: the data root, config.toml, the API port and the start-up failures.
A wallet that must serve reads a config.toml with the local server list of a running test
network; a start with the built-in values asks the built-in guardian hosts, which no test can
reach, and so ends with their failure unless a fresh directory cache is in the data root."""

import json
import os
import stat
import unittest

import zmtest

TOO_FEW = "Too few Guardians initialized"
ALL_UP = "p" * 25


class CliStart(zmtest.TestCase):
    def main_log(self, folder="zelmark_desktop", offset=0):
        return zmtest.read_text(os.path.join(self.home.root(folder), "main.log"), offset)

    def test_first_start_writes_the_default_config_which_reads_back_unchanged(self):
        root = self.home.root()
        cfg = os.path.join(root, "config.toml")
        # The built-in guardians cannot be reached: the start ends with their failure, after the
        # default file and the folders were written.
        code, out, _ = self.home.run(["-cli", "-cliport", str(zmtest.free_port())])
        self.assertEqual(code, 1)
        self.assertFatal(out, 4165, TOO_FEW)
        self.assertTrue(os.path.isdir(os.path.join(root, "Templates")))
        self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)
        with open(cfg) as f:
            text = f.read()
        self.assertTrue(text.startswith('title = "Zelmark Desktop"\nhelp = '), text)
        self.assertIn('\n\n[main]\n  http_timeout = 3\n  domain = ""\n  max_notes_to_send = 1000\n', text)
        self.assertIn("  use_local_novkas = false\n", text)
        self.assertIn("  coin_id = 6\n", text)
        self.assertNotIn("private_novkas", text)
        self.assertEqual(text.count("guardian"), 26 + 1)  # the key and 26 hosts
        log = self.main_log()
        self.assertIn("Program started. Version 24.11.19", log)
        self.assertIn("CLI mode true, isKeyManager false", log)
        self.assertIn("We will query Guadians to find out NOVKA IP addresses", log)
        self.assertEqual(log.count("Initializing Guardian "), 26)
        self.assertIn("Too few Guardians initialized. It is not enough to continue", log)
        self.assertFalse(os.path.exists(zmtest.cache_path(root)))

        # A second start reads the file back and leaves it as it is; with a fresh directory cache
        # (the test network's servers) no guardian is asked and the wallet serves.
        net = self.home.testnet()
        zmtest.write_cache(root, net.addresses)
        with open(cfg, "rb") as f:
            before = f.read()
        offset = zmtest.file_size(os.path.join(root, "main.log"))
        p, port = self.home.start_cli()
        r = zmtest.get("http://127.0.0.1:%d/" % port)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()["status"], "success")
        r = zmtest.get("http://127.0.0.1:%d/api/v1/anything" % port)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"payload": {"code": 4153, "message": "Service Not Found. Invalid URL",
                                                "details": None}, "status": "error"})
        p.stop()
        with open(cfg, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)
        log = self.main_log(offset=offset)
        self.assertIn("NOVKA initialized from the Cache File", log)
        self.assertNotIn("Requesting https://", log)
        self.assertEqual(zmtest.connections(log), [ALL_UP])

    def test_a_wallet_on_the_test_network_serves_after_a_real_monitor_pass(self):
        net = self.home.testnet()
        self.home.write_config(net.wallet_config())
        p, port = self.home.start_cli()
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).json()["status"], "success")
        log = self.main_log()
        self.assertIn("We will use Local NOVKA hints file", log)
        self.assertNotIn("Requesting https://", log)
        # The first pass ran before the API listened: every server answered its echo.
        self.assertEqual(zmtest.connections(log), [ALL_UP])
        stats = net.control("GET", "/stats")
        self.assertIn("echo_count", json.dumps(stats))

    def test_a_second_instance_cannot_take_the_port(self):
        net = self.home.testnet()
        self.home.write_config(net.wallet_config())
        p, port = self.home.start_cli()
        # Another data root, the same port.
        other = zmtest.Home(name=self.home.name + "-other")
        self.addCleanup(other.cleanup)
        other.write_config(net.wallet_config())
        code, out, _ = other.run(["-cli", "-cliport", str(port)])
        self.assertEqual(code, 1)
        self.assertFatal(out, 4185, prefix="Failed to listen: ")
        self.assertIsNone(p.poll())
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).status, 200)

    def test_a_second_process_on_the_same_data_root_refuses_before_it_touches_anything(self):
        net = self.home.testnet()
        self.home.write_config(net.wallet_config())
        p, port = self.home.start_cli()
        root = self.home.root()
        log = os.path.join(root, "main.log")
        before = os.path.getsize(log)
        text = "The data root %s is in use by another process (pid %d)" % (root, p.p.pid)
        cases = [("a second wallet on another port", ["-cli", "-cliport", str(zmtest.free_port())], "zelmark_desktop"),
                 ("a key-manager command", ["mintcoins", "Default", "1", "1"], "zelmark_key_manager")]
        for name, args, binary in cases:
            with self.subTest(name):
                code, out, _ = self.home.run(args, name=binary, timeout=20)
                self.assertEqual(code, 1)
                self.assertFatal(out, 4100, text)
        self.assertEqual(os.path.getsize(log), before)
        self.assertEqual(os.listdir(os.path.join(root, "Wallets", "Default", "Bank")), [])
        self.assertIsNone(p.poll())
        p.stop()
        # Once the first has ended, the data root is free again.
        p2, _ = self.home.start_cli()
        self.assertIsNone(p2.poll())

    def test_cliport_that_is_not_a_port_ends_with_4185(self):
        self.home.write_config(zmtest.config_text())
        for port in ("abc", "99999", "-1", "80x", ""):
            with self.subTest(port=port):
                code, out, _ = self.home.run(["-cli", "-cliport=" + port] if port else ["-cli", "-cliport", "x y"])
                self.assertEqual(code, 1)
                self.assertFatal(out, 4185, prefix="Failed to listen: ")

    def test_malformed_config_applies_nothing_and_the_last_failure_is_reported(self):
        # The file names 25 local servers, but one bad value rejects the whole file: the built-in
        # values stay, so the built-in guardians are asked and their failure (4165) is the last one
        # recorded, replacing the parse failure (4103).
        cfg = self.home.write_config(zmtest.config_text(extra='  max_notes_to_send = "lots"'))
        with open(cfg, "rb") as f:
            before = f.read()
        code, out, _ = self.home.run(["-cli", "-cliport", str(zmtest.free_port())])
        self.assertEqual(code, 1)
        self.assertFatal(out, 4165, TOO_FEW)
        log = self.main_log()
        self.assertIn("Reading config %s" % cfg, log)
        self.assertIn("We will query Guadians to find out NOVKA IP addresses", log)
        self.assertNotIn("We will use Local NOVKA hints file", log)
        self.assertIn("Too few Guardians initialized. It is not enough to continue", log)
        with open(cfg, "rb") as f:
            self.assertEqual(f.read(), before)  # a file that cannot be read is never rewritten

    def test_malformed_config_is_4103_when_it_is_the_last_failure(self):
        # With a fresh directory cache the directory step succeeds, so the parse failure is the
        # last one: command-line mode ends with it, and the key manager prints it before it looks
        # at the command.
        zmtest.write_cache(self.home.root(), zmtest.local_novkas())
        cases = [
            ("syntax", "[main\n"),
            ("wrong type", '[main]\n  max_notes_to_send = "lots"\n'),
            ("out of range", "[main]\n  coin_id = 70000\n"),
            ("list of numbers", "[main]\n  guardians = [1, 2]\n"),
            ("main not a table", "main = 3\n"),
        ]
        runs = [("cli", ["-cli", "-cliport", str(zmtest.free_port())], "zelmark_desktop"),
                ("key manager, no command", [], "zelmark_key_manager"),
                ("key manager, a command", ["status"], "zelmark_key_manager")]
        for what, text in cases:
            self.home.write_config(text)
            for how, args, name in runs:
                with self.subTest(config=what, run=how):
                    code, out, _ = self.home.run(args, name=name)
                    self.assertEqual(code, 1)
                    self.assertFatal(out, 4103, prefix="Failed to parse config: ")

    def test_wrong_number_of_local_servers_is_recorded(self):
        self.home.write_config(zmtest.config_text(count=3))
        code, out, _ = self.home.run(["-cli", "-cliport", str(zmtest.free_port())])
        self.assertEqual(code, 1)
        self.assertFatal(out, 4100, "Internal Error: Invalid number of LocalNOVKA servers in the config file")

    def test_chat_edition_uses_its_own_data_folder(self):
        net = self.home.testnet()
        self.home.write_config(net.wallet_config(), folder="hushline_chat")
        p, port = self.home.start_cli(name="hushline_anonymous")
        self.assertTrue(os.path.isdir(os.path.join(self.home.root("hushline_chat"), "Templates")))
        self.assertTrue(zmtest.wait_file(os.path.join(self.home.root("hushline_chat"), "db")))
        self.assertFalse(os.path.exists(self.home.root("toyvane_manager")))
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).status, 200)
        self.assertEqual(zmtest.connections(self.main_log("hushline_chat")), [ALL_UP])


class KeyManager(zmtest.TestCase):
    def test_no_command_is_4121(self):
        self.home.write_config(zmtest.config_text())
        for args in ([], [""], ["", "x"]):
            with self.subTest(args=args):
                code, out, _ = self.home.run(args, name="zelmark_key_manager")
                self.assertEqual(code, 1)
                self.assertEqual(out, '{"code":4121,"message":"Command is required","details":null}\n')

    def test_unknown_command_is_4121_invalid_command_after_the_monitor_passes(self):
        net = self.home.testnet()
        self.home.write_config(net.wallet_config())
        code, out, _ = self.home.run(["status"], name="zelmark_key_manager")
        self.assertEqual(code, 1)
        self.assertEqual(out, '{"code":4121,"message":"Invalid command","details":null}\n')
        log = zmtest.read_text(os.path.join(self.home.root(), "main.log"))
        self.assertIn("Initializing NOVKA", log)
        # Two passes over the servers (the local-list pass and the plain one), each finding all 25.
        self.assertEqual(zmtest.connections(log), [ALL_UP, ALL_UP])

    def test_the_name_selects_the_edition_values(self):
        # zelmark_key_manager: coin id 6 in zelmark_desktop; any longer name: coin id 4 in
        # toyvane_manager. A fresh cache for that coin id (the test network's servers: a server
        # that answers, even with an error for another coin id, keeps the monitor from its slow
        # HTTP-mode pass) lets the start reach the command.
        net = self.home.testnet()
        cases = [("zelmark_key_manager", "zelmark_desktop", 6), ("zelmark_key_manager.exe", "toyvane_manager", 4)]
        for name, folder, coin in cases:
            with self.subTest(name=name):
                cache = zmtest.write_cache(self.home.root(folder), net.addresses, coin_id=coin)
                code, out, _ = self.home.run(["x"], name=name)
                self.assertEqual(code, 1)
                self.assertEqual(out, '{"code":4121,"message":"Invalid command","details":null}\n')
                cfg = os.path.join(self.home.root(folder), "config.toml")
                with open(cfg) as f:
                    self.assertIn("  coin_id = %d\n" % coin, f.read())
                log = zmtest.read_text(os.path.join(self.home.root(folder), "main.log"))
                self.assertIn("Using Cache File %s" % cache, log)


if __name__ == "__main__":
    unittest.main()
