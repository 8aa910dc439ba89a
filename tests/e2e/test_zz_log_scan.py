"""The log scan that closes the end-to-end suite: no authenticity number, proposed number,
ticket, locker key or admin key that the tests used (ZM_E2E_LOGS/secrets.txt, written through
logkeep.secret) appears in a main.log, simple.log or captured output that the tests kept there.
It must run after every other e2e test (ctest FIXTURES_CLEANUP)."""

import os
import re
import unittest

import logkeep

HEX = re.compile(rb"[0-9a-f]{8,}")


class LogScan(unittest.TestCase):
    def test_no_secret_in_logs_or_output(self):
        base = logkeep.folder()
        if base is None:
            self.skipTest("ZM_E2E_LOGS is not set: nothing was kept to scan")
        spath = os.path.join(base, "secrets.txt")
        secrets = set()
        if os.path.exists(spath):
            with open(spath) as f:
                secrets = {l.strip() for l in f if len(l.strip()) >= 8}
        files = []
        for dirpath, _, names in os.walk(base):
            for n in names:
                if n != "secrets.txt":
                    files.append(os.path.join(dirpath, n))
        if not secrets or not files:
            self.skipTest("no secrets (%d) or no kept logs (%d) to scan" % (len(secrets), len(files)))
        # Numbers are hex: look for them without regard to case. Every hex secret is looked up in
        # the runs of hex digits of a file (a set look-up per window, not one search per secret);
        # other secrets are searched for as they are.
        wanted = {s.lower().encode() for s in secrets}
        hexes = {}
        others = []
        for s in wanted:
            if HEX.fullmatch(s):
                hexes.setdefault(len(s), set()).add(s)
            else:
                others.append(s)
        found = []
        for path in files:
            with open(path, "rb") as f:
                text = f.read().lower()
            hits = set()
            for m in HEX.finditer(text):
                run = m.group()
                for n, group in hexes.items():
                    for i in range(len(run) - n + 1):
                        if run[i:i + n] in group:
                            hits.add(run[i:i + n])
            hits.update(s for s in others if s in text)
            for s in sorted(hits):
                found.append("%s holds a secret (%s...)" % (os.path.relpath(path, base), s[:4].decode()))
        print("log scan: %d files, %d secrets, %d findings" % (len(files), len(secrets), len(found)))
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
