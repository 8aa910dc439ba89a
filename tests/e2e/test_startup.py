"""Command-line mode: the data root, config.toml, the API port and its failures."""

import json
import os
import stat
import unittest

import zmtest


class CliStart(zmtest.TestCase):
    def test_first_start_writes_root_config_and_templates_and_serves_the_api(self):
        root = self.home.root()
        p, port = self.home.start_cli()
        cfg = os.path.join(root, "config.toml")
        self.assertTrue(zmtest.wait_file(cfg))
        self.assertTrue(os.path.isdir(os.path.join(root, "Templates")))
        self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)
        text = open(cfg).read()
        self.assertTrue(text.startswith('title = "Zelmark Desktop"\nhelp = '), text)
        self.assertIn('\n\n[main]\n  http_timeout = 3\n  domain = ""\n  max_notes_to_send = 1000\n', text)
        self.assertIn("  coin_id = 6\n", text)
        self.assertNotIn("private_novkas", text)
        self.assertEqual(text.count("guardian"), 26 + 1)  # the key and 26 hosts
        r = zmtest.get("http://127.0.0.1:%d/" % port)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()["status"], "success")
        r = zmtest.get("http://127.0.0.1:%d/api/v1/anything" % port)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {"payload": {"code": 4153, "message": "Service Not Found. Invalid URL",
                                                "details": None}, "status": "error"})
        p.stop()
        # A second start reads the file back and leaves it as it is.
        self.home.write_config(text)  # the same bytes, written by the test
        before = open(cfg, "rb").read()
        p, port = self.home.start_cli()
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).status, 200)
        p.stop()
        self.assertEqual(open(cfg, "rb").read(), before)
        log = open(os.path.join(root, "main.log")).read()
        self.assertIn("Program started. Version 24.11.19", log)
        self.assertIn("CLI mode true, isKeyManager false", log)

    def test_a_second_instance_cannot_take_the_port(self):
        self.home.write_config(zmtest.config_text())
        p, port = self.home.start_cli()
        code, out, _ = self.home.run(["-cli", "-cliport", str(port)])
        self.assertEqual(code, 1)
        self.assertFatal(out, 4185, prefix="Failed to listen: ")
        self.assertIsNone(p.poll())
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).status, 200)

    def test_cliport_that_is_not_a_port_ends_with_4185(self):
        self.home.write_config(zmtest.config_text())
        for port in ("abc", "99999", "-1", "80x", ""):
            with self.subTest(port=port):
                code, out, _ = self.home.run(["-cli", "-cliport=" + port] if port else ["-cli", "-cliport", "x y"])
                self.assertEqual(code, 1)
                self.assertFatal(out, 4185, prefix="Failed to listen: ")

    def test_malformed_config_ends_cli_mode_with_4103(self):
        self.home.write_config("[main]\nmax_notes_to_send = \"lots\"\n")
        code, out, _ = self.home.run(["-cli", "-cliport", str(zmtest.free_port())])
        self.assertEqual(code, 1)
        self.assertFatal(out, 4103, prefix="Failed to parse config: ")

    def test_wrong_number_of_local_servers_is_recorded(self):
        self.home.write_config(zmtest.config_text(count=3))
        code, out, _ = self.home.run(["-cli", "-cliport", str(zmtest.free_port())])
        self.assertEqual(code, 1)
        self.assertFatal(out, 4100, "Internal Error: Invalid number of LocalNOVKA servers in the config file")

    def test_chat_edition_uses_its_own_data_folder(self):
        self.home.write_config(zmtest.config_text(), folder="hushline_chat")
        p, port = self.home.start_cli(name="hushline_anonymous")
        self.assertTrue(os.path.isdir(os.path.join(self.home.root("hushline_chat"), "Templates")))
        self.assertTrue(zmtest.wait_file(os.path.join(self.home.root("hushline_chat"), "db")))
        self.assertFalse(os.path.exists(self.home.root("toyvane_manager")))
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).status, 200)


class KeyManager(zmtest.TestCase):
    def test_no_command_is_4121(self):
        self.home.write_config(zmtest.config_text())
        for args in ([], [""], ["", "x"]):
            with self.subTest(args=args):
                code, out, _ = self.home.run(args, name="zelmark_key_manager")
                self.assertEqual(code, 1)
                self.assertEqual(out, '{"code":4121,"message":"Command is required","details":null}\n')

    def test_unknown_command_is_4121_invalid_command(self):
        self.home.write_config(zmtest.config_text())
        code, out, _ = self.home.run(["status"], name="zelmark_key_manager")
        self.assertEqual(code, 1)
        self.assertEqual(out, '{"code":4121,"message":"Invalid command","details":null}\n')

    def test_malformed_config_is_reported_before_the_command(self):
        self.home.write_config("[main\n")
        code, out, _ = self.home.run([], name="zelmark_key_manager")
        self.assertEqual(code, 1)
        self.assertFatal(out, 4103, prefix="Failed to parse config: ")

    def test_the_name_selects_the_edition_values(self):
        # zelmark_key_manager: coin id 6 in zelmark_desktop; any longer name: coin id 4 in toyvane_manager.
        cases = [("zelmark_key_manager", "zelmark_desktop", 6), ("zelmark_key_manager.exe", "toyvane_manager", 4)]
        for name, folder, coin in cases:
            with self.subTest(name=name):
                code, out, _ = self.home.run(["x"], name=name)
                self.assertEqual(code, 1)
                cfg = os.path.join(self.home.root(folder), "config.toml")
                self.assertTrue(os.path.exists(cfg))
                self.assertIn("  coin_id = %d\n" % coin, open(cfg).read())


class WindowMode(zmtest.TestCase):
    def test_chat_edition_window_ends_with_the_no_window_error(self):
        # The chat editions open no UI port, so this test needs no fixed port.
        code, out, _ = self.home.run(["-cliport", str(zmtest.free_port())], name="spectrel_chat")
        self.assertEqual(code, 1)
        obj = self.assertFatal(out, 4100, prefix="Internal Error: ")
        self.assertIn("no window", obj["message"])


if __name__ == "__main__":
    unittest.main()
