"""Clients that send their request slowly or never finish it, against the wallet in -cli mode: they
cost the API no worker, so a normal request is still answered at once, and a connection without a
whole header is closed after the header deadline (10 s)."""

import os
import socket
import time
import unittest

import zmtest


def half_sent(port, part):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(part)
    return s


@unittest.skipUnless(zmtest.TESTNET_BIN and os.path.exists(zmtest.TESTNET_BIN), "test network not built")
class SlowClientsE2E(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.net = self.home.testnet()
        self.home.write_config(self.net.wallet_config())
        self.wallet, self.port = self.home.start_cli()
        self.api = "http://127.0.0.1:%d/api/v1" % self.port
        self.held = []
        self.addCleanup(lambda: [s.close() for s in self.held])

    def answered(self, path="/wallets"):
        r = zmtest.request("GET", self.api + path, timeout=5)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.json()["status"], "success", r.body)

    def test_half_sent_requests_leave_the_api_answering(self):
        host = ("Host: 127.0.0.1:%d\r\n" % self.port).encode()
        # Each kind of unfinished request: no header end, a header without its body, a bare connect.
        kinds = [
            b"GET /api/v1/info HTTP/1.1\r\n" + host,
            b"POST /api/v1/wallets HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
            b"Content-Length: 100\r\n\r\n{\"name\":",
            b"GE",
            b"",
        ]
        for i in range(300):
            self.held.append(half_sent(self.port, kinds[i % len(kinds)]))
        start = time.monotonic()
        for _ in range(3):
            self.answered()
        self.answered("/info")
        # A generous bound: the figure that counts is measured in bench/.
        self.assertLess(time.monotonic() - start, 5.0)

    def test_a_header_sent_in_pieces_within_the_deadline_is_served(self):
        s = half_sent(self.port, b"GET /api/v1/wallets HTTP/1.1\r\n")
        self.held.append(s)
        for piece in (b"Host: 127.0.0.1:%d\r\n" % self.port, b"Accept: */*\r\n", b"\r\n"):
            time.sleep(0.3)
            s.sendall(piece)
        s.settimeout(5)
        data = b""
        while b"\r\n\r\n" not in data:
            got = s.recv(65536)
            if not got:
                break
            data += got
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:200])

    def test_no_whole_header_within_the_deadline_closes_the_connection(self):
        s = half_sent(self.port, b"GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        self.held.append(s)
        s.settimeout(30)
        start = time.monotonic()
        try:
            got = s.recv(1024)
        except ConnectionResetError:
            got = b""
        waited = time.monotonic() - start
        self.assertEqual(got, b"")
        self.assertGreater(waited, 8.0)
        self.assertLess(waited, 25.0)
        self.answered()


if __name__ == "__main__":
    unittest.main()
