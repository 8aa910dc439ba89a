"""The API answers the web application's own origin (its file server's address, which moves with
the edition) and refuses every other, in command-line mode too."""

import unittest

import zmtest


class UIOrigin(zmtest.TestCase):
    def test_each_edition_allows_its_own_ui_origin_only(self):
        net = self.home.testnet()
        cases = [
            ("zelmark_desktop", "zelmark_desktop", 3094, 3194),
            ("kestvale_stable_token", "kestvale_stable_token", 3194, 3094),
        ]
        for name, folder, own, other in cases:
            with self.subTest(name=name):
                self.home.write_config(net.wallet_config(), folder=folder)
                p, port = self.home.start_cli(name=name)
                url = "http://127.0.0.1:%d/" % port
                for host in ("localhost", "127.0.0.1"):
                    r = zmtest.get(url, headers={"Origin": "http://%s:%d" % (host, own)})
                    self.assertEqual(r.status, 200, (host, own))
                    self.assertEqual(r.json()["status"], "success")
                r = zmtest.get(url, headers={"Origin": "http://localhost:%d" % other})
                self.assertEqual(r.status, 403)
                p.stop()


if __name__ == "__main__":
    unittest.main()
