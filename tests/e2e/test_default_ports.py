"""The default ports: the API on 8000 + coin id, the UI file server on 3088 + offset + coin id."""
# ctest-resource-lock: default_ports

import json
import os
import socket
import unittest

import zmtest


class DefaultPorts(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        # The fixed ports below: wait while a test of this or another checkout uses them.
        zmtest.hold_fixed_ports([8004, 8005, 8006, 9898, 3092, 3094, 3098, 3099, 3194])

    def start_default(self, name, port):
        p = self.home.start(["-cli"], name=name)
        if not zmtest.wait_listening(p, port):
            code, out, err = p.stop()
            self.fail("no API on %d (status %s): %s %s" % (port, code, out, err))
        return p

    def test_api_port_follows_the_coin_id_in_effect(self):
        cases = [
            ("zelmark_desktop", "zelmark_desktop", None, 8006),
            ("kestvale_stable_token", "kestvale_stable_token", None, 8006),
            ("zelmark_desktop", "zelmark_desktop", 5, 8005),
            ("other_name", "toyvane_manager", None, 8004),
        ]
        for name, folder, coin, port in cases:
            with self.subTest(name=name, coin=coin):
                self.assertFalse(zmtest.port_open(port), "port %d is taken before the test" % port)
                self.home.write_config(zmtest.config_text(coin_id=coin), folder=folder)
                p = self.start_default(name, port)
                r = zmtest.get("http://127.0.0.1:%d/api/v1/anything" % port)
                self.assertEqual(r.json()["payload"]["code"], 4153)
                self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).json()["status"], "success")
                p.stop()

    def test_chat_editions_listen_on_9898(self):
        self.assertFalse(zmtest.port_open(9898))
        self.home.write_config(zmtest.config_text(), folder="hushline_chat")
        p = self.start_default("hushline_anonymous", 9898)
        p.stop()

    def test_window_mode_opens_the_ui_port_first(self):
        # Without a display, window mode ends with a one-line error once the UI port is open; with
        # the UI port taken it ends earlier with the listener's error. The chat editions serve
        # their page on a fixed port of their own.
        self.home.env.update({"DISPLAY": None, "WAYLAND_DISPLAY": None})
        cases = [("zelmark_desktop_cli", 3094), ("kestvale_stable_token", 3194), ("other_name", 3092),
                 ("hushline_anonymous", 3098), ("spectrel_chat", 3099)]
        for name, ui in cases:
            with self.subTest(name=name):
                api = str(zmtest.free_port())
                code, out, _ = self.home.run(["-cliport", api], name=name)
                self.assertEqual(code, 1)
                self.assertFatal(out, 4100, "Internal Error: Failed to open the window: no display: neither DISPLAY "
                                 "nor WAYLAND_DISPLAY is set; start the wallet with -cli to run without a window")
                with socket.socket() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind(("127.0.0.1", ui))
                    s.listen(1)
                    code, out, _ = self.home.run(["-cliport", api], name=name)
                self.assertEqual(code, 1)
                self.assertFatal(out, 4100, prefix="Internal Error: listen tcp 127.0.0.1:%d: bind: " % ui)

    def test_a_display_that_cannot_be_opened_ends_window_mode(self):
        for display in (":65000", "unix:65001.0", "127.0.0.1:59"):
            with self.subTest(display=display):
                self.home.env.update({"DISPLAY": display, "WAYLAND_DISPLAY": None})
                code, out, err = self.home.run(["-cliport", str(zmtest.free_port())])
                self.assertEqual(code, 1, err)
                self.assertFatal(out, 4100, "Internal Error: Failed to open the window: cannot open display %s; "
                                 "start the wallet with -cli to run without a window" % display)
                log = zmtest.read_text(os.path.join(self.home.root(), "main.log"))
                self.assertIn("Failed to open the window: cannot open display %s" % display, log)
        # -cli runs on the same machine.
        self.home.write_config(zmtest.config_text())
        p, port = self.home.start_cli()
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).json()["status"], "success")

if __name__ == "__main__":
    unittest.main()
