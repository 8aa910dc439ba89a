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

    def test_page_images_and_links_pass_by_their_referer(self):
        # The web application's own images, frames and links carry no Origin and come
        # "same-site": they pass when the Referer names the page's origin exactly.
        self.home.write_config(zmtest.config_text())
        p, port = self.home.start_cli()
        url = "http://127.0.0.1:%d/api/v1/info" % port
        cases = [
            ("http://localhost:3094/index.html?coin_id=6", 200),
            ("http://127.0.0.1:3094/", 200),
            ("http://localhost:3094.evil.example/", 403),
            ("http://localhost:30940/", 403),
            ("http://localhost:3194/", 403),
            ("http://evil.example/", 403),
            ("null", 403),
            (None, 403),
        ]
        for referer, status in cases:
            for site in ("same-site", "cross-site"):
                with self.subTest(referer=referer, site=site):
                    h = {"Sec-Fetch-Site": site}
                    if referer is not None:
                        h["Referer"] = referer
                    r = zmtest.get(url, headers=h)
                    self.assertEqual(r.status, status)
                    if status == 403:
                        self.assertEqual(r.json()["payload"]["code"], 4403)
        # A foreign Origin or a rebinding Host stays refused whatever the Referer says.
        ours = {"Referer": "http://localhost:3094/", "Sec-Fetch-Site": "same-site"}
        for extra in ({"Origin": "http://evil.example"}, {"Origin": "null"}, {"Host": "evil.example:%d" % port}):
            h = dict(ours, **extra)
            self.assertEqual(zmtest.get(url, headers=h).status, 403, extra)
        p.stop()


if __name__ == "__main__":
    unittest.main()
