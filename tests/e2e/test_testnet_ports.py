"""The test network when one of its HTTPS ports is taken: it must end with status 1 at once,
also when the HTTPS servers (or guardians) before the taken port have only just been started
(a server that is not yet running ignores a stop, so the failed start must wait for them first).
That moment is a race: many starts run at once to meet it."""

import os
import signal
import socket
import subprocess
import time
import unittest

import zmtest

ATTEMPTS = 16  # per kind of port


class TestnetPorts(unittest.TestCase):
    def test_a_taken_https_or_guardian_port_ends_the_start_with_status_1(self):
        if not zmtest.TESTNET_BIN or not os.path.exists(zmtest.TESTNET_BIN):
            self.fail("ZM_TESTNET does not hold the test network: %r" % zmtest.TESTNET)
        kinds = [("HTTPS", "--https-port-base", []), ("guardian", "--guardian-port-base", ["--guardians", "3"])]
        runs = []
        used = set()
        try:
            for what, flag, extra in kinds:
                for _ in range(ATTEMPTS):
                    # Only the first server's port and the taken one are ever bound.
                    base = zmtest.fixed_port_base(2)
                    while base in used or base + 1 in used:
                        base = zmtest.fixed_port_base(2)
                    used.update((base, base + 1))
                    hold = socket.socket()
                    # As the claim checked it: a port left in TIME_WAIT by an earlier test's
                    # server is free to listen on again.
                    hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    hold.bind(("127.0.0.1", base + 1))  # the second server's port
                    hold.listen(1)
                    p = subprocess.Popen([zmtest.TESTNET_BIN, "--port-base", "0", "--control", "-1", flag, str(base)]
                                         + extra, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
                    runs.append((what, base, hold, p))
            deadline = time.monotonic() + 60
            for what, base, _, p in runs:
                with self.subTest(port=what, base=base):
                    try:
                        _, err = p.communicate(timeout=max(1.0, deadline - time.monotonic()))
                    except subprocess.TimeoutExpired:
                        p.send_signal(signal.SIGTERM)
                        try:
                            p.communicate(timeout=5)
                            self.fail("the start hung after the taken port (it ended on SIGTERM)")
                        except subprocess.TimeoutExpired:
                            self.fail("the start hung after the taken port and ignored SIGTERM")
                        continue
                    self.assertEqual(p.returncode, 1, err)
                    self.assertIn(b"Failed to listen on 127.0.0.1:%d" % (base + 1), err)
        finally:
            for _, _, hold, p in runs:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
                hold.close()


if __name__ == "__main__":
    unittest.main()
