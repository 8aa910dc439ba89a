"""The server directory from the test network's HTTPS guardians: the agreement of three, the
cache in the data root (and its use when the guardians are gone), and the monitor's latency
judgement of a server far slower than the others. The wallet trusts the network's test CA
through CURL_CA_BUNDLE only; certificate checks stay on."""
# The monitor's latency rule over the 20 ms servers decides which servers count: on a loaded
# machine it can cut one more than the test slows down.
# ctest-label: timing

import os
import stat
import unittest

import zmtest

ALL_UP = "p" * 25


class Directory(zmtest.TestCase):
    def log_path(self):
        return os.path.join(self.home.root(), "main.log")

    def use_guardians(self, net):
        self.home.env["CURL_CA_BUNDLE"] = net.ca_file
        self.home.write_config(net.wallet_config(guardians=True))

    def assertCache(self, addresses):
        path = zmtest.cache_path(self.home.root())
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"))
        lines = text.split("\n")[:-1]
        self.assertEqual(len(lines), 51, text)
        self.assertEqual(lines[:25], addresses)
        self.assertEqual(lines[25:], [""] * 26)  # the separator, then 25 servers without a mirror
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        return text

    def fixed_net(self, **kw):
        """A network whose servers sit on a fixed range of ports, so that a later network can take
        the same addresses; a new range is tried when another process took one of its ports."""
        for _ in range(5):
            base = zmtest.fixed_port_base(25)
            try:
                return base, self.home.testnet(port_base=base, **kw)
            except AssertionError as e:
                last = e
        raise last

    def test_the_guardians_give_the_directory_and_the_cache_serves_when_they_are_gone(self):
        base, net = self.fixed_net(guardians=5)
        self.use_guardians(net)
        p, port = self.home.start_cli()
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).json()["status"], "success")
        cache = self.assertCache(net.addresses)
        log = zmtest.read_text(self.log_path())
        self.assertIn("Cache file does not exist", log)
        for name in net.guardian_names:
            self.assertIn("Guardian %s Added" % name, log)
        self.assertIn("At least three valid Guardians Found", log)
        self.assertIn("Initialized 5 Guardians", log)
        self.assertEqual(zmtest.connections(log), [ALL_UP])
        p.stop()

        # The whole network stops (it must end on SIGTERM) and comes back on the same server ports
        # without guardians: the next start takes the directory from the cache alone.
        self.assertEqual(net.stop(), 0)
        again = self.home.testnet(port_base=base)
        self.assertEqual(again.addresses, net.addresses)
        offset = zmtest.file_size(self.log_path())
        p, port = self.home.start_cli()
        self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).json()["status"], "success")
        log = zmtest.read_text(self.log_path(), offset)
        self.assertIn("Using Cache File %s" % zmtest.cache_path(self.home.root()), log)
        self.assertIn("NOVKA initialized from the Cache File", log)
        self.assertNotIn("Requesting https://", log)
        self.assertEqual(zmtest.connections(log), [ALL_UP])
        with open(zmtest.cache_path(self.home.root())) as f:
            self.assertEqual(f.read(), cache)

    def test_guardians_whose_certificate_is_not_trusted_do_not_count(self):
        # Certificate checks stay on: trusting another network's CA, every guardian's certificate
        # fails the check, no directory is had and nothing is cached.
        net = self.home.testnet(guardians=3)
        other = self.home.testnet(guardians=1)
        self.home.write_config(net.wallet_config(guardians=True))
        self.home.env["CURL_CA_BUNDLE"] = other.ca_file
        code, out, _ = self.home.run(["-cli", "-cliport", str(zmtest.free_port())])
        self.assertEqual(code, 1)
        self.assertFatal(out, 4165, "Too few Guardians initialized")
        self.assertFalse(os.path.exists(zmtest.cache_path(self.home.root())))
        log = zmtest.read_text(self.log_path())
        self.assertEqual(log.count("Request to url https://127.0.0.1:"), 3, log)
        self.assertEqual(log.count("SSL certificate problem"), 3, log)

    def test_key_manager_without_a_command_is_4121_after_the_directory(self):
        net = self.home.testnet(guardians=3)
        self.use_guardians(net)
        for args in ([], [""]):
            with self.subTest(args=args):
                code, out, _ = self.home.run(args, name="zelmark_key_manager")
                self.assertEqual(code, 1)
                self.assertEqual(out, '{"code":4121,"message":"Command is required","details":null}\n')
        self.assertCache(net.addresses)  # the directory step ran before the command was looked at

    def test_a_server_far_slower_than_the_others_is_marked_unavailable(self):
        # 24 servers answer in about 20 ms, server 7 in 1500 ms: well inside the echo's time limit,
        # so it answers, but far beyond mean + 2 sigma of the others.
        net = self.home.testnet(guardians=3)
        net.fault(7, "slow", delay_ms=1500)
        self.use_guardians(net)
        expected = "p" * 7 + "-" + "p" * 17
        for how, text in (("guardians", net.wallet_config(guardians=True)), ("local list", net.wallet_config())):
            with self.subTest(directory=how):
                self.home.write_config(text)
                offset = zmtest.file_size(self.log_path())
                p, port = self.home.start_cli()
                self.assertEqual(zmtest.get("http://127.0.0.1:%d/" % port).json()["status"], "success")
                p.stop()
                log = zmtest.read_text(self.log_path(), offset)
                self.assertIn("Marking r7 as unavailable", log)
                self.assertNotIn("r7 marked unavailable", log)  # it did answer: the latency rule cut it
                self.assertEqual(zmtest.connections(log), [expected])


if __name__ == "__main__":
    unittest.main()
