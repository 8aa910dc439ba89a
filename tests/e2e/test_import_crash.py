"""Crash test of the import: a few hundred coins from the test network are imported through
POST /api/v1/import while the wallet is killed with SIGKILL again and again, at moments spread
over the run; after each kill the wallet is started again and the import resumed (with the
"suspect" item kind when the Suspect folder holds coins, else with the source files still in
place). After every kill each coin lies in at most one folder, and at the end in exactly one,
none lost and none twice, with numbers that the servers accept (read through the test network's
control API)."""
# Its kills aim at moments of the pown timed against the servers' answers on loopback, and a
# server's answer that a loaded machine delays past the wallet's time limit leaves a coin graded
# by the others while that server holds its new number.
# ctest-label: timing

import json
import os
import random
import signal
import struct
import subprocess
import time
import unittest
import urllib.request

import logkeep
import zmtest

COINS = {1: 160, 0: 140}          # denomination code -> count: 300 coins
KILLS = int(os.environ.get("ZM_CRASH_KILLS", "24"))
GROUPS = 3
BATCH = 10                        # max_notes_to_send: many batches, many moments between them
COIN_FOLDERS = ("Bank", "Fracked", "Counterfeit", "Limbo", "Suspect", "Import", "Trash", "Sent")


def testnet_binary():
    return os.path.join(zmtest.TESTNET, "testnet") if zmtest.TESTNET else ""


def read_coin_file(path):
    """(denomination, serial, [25 ANs]) of each coin of a format-9 file; [] for anything else."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    if len(data) < 32 + 407 or data[0] != 9:
        return []
    count = struct.unpack(">H", data[6:8])[0]
    rest = len(data) - 32
    if count == 0 or rest not in (count * 407, count * 807):
        return []
    size = rest // count
    out = []
    for i in range(count):
        b = data[32 + i * size:32 + (i + 1) * size]
        ans = [b[7 + 16 * k:23 + 16 * k].hex() for k in range(25)]
        out.append((b[2], struct.unpack(">I", b[3:7])[0], ans))
    return out


class ImportCrash(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        tn = testnet_binary()
        if not tn or not os.path.exists(tn):
            self.skipTest("the test network binary is missing (ZM_TESTNET=%r)" % zmtest.TESTNET)
        self.seed_dir = os.path.join(self.home.dir, "coins")
        ready = os.path.join(self.home.dir, "testnet.json")
        seed = ",".join("%d:%d" % (d, n) for d, n in COINS.items())
        # Claimed ports: no other test's wallet ever reaches these servers.
        self.tn = subprocess.Popen([tn, "--port-base", str(zmtest.claim_ports(25)), "--control", "0", "--delay-ms", "5",
                                    "--seed", seed, "--seed-dir", self.seed_dir, "--ready-file", ready],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self._stop_testnet)
        if not zmtest.wait_file(ready, timeout=20):
            self.fail("the test network did not start")
        with open(ready) as f:
            self.control = json.load(f)["control_port"]
        cfg = zmtest.get("http://127.0.0.1:%d/config" % self.control).body.decode()
        for line in cfg.splitlines():
            if "admin_key" in line:
                logkeep.secret(line.split("=", 1)[1].strip().strip('"'))
        self.home.write_config('title = "Zelmark Desktop"\nhelp = "crash test"\n\n' + cfg.strip() + "\n"
                               "  max_notes_to_send = %d\n" % BATCH)
        self.sources = sorted(os.path.join(self.seed_dir, f) for f in os.listdir(self.seed_dir))
        self.expected = {}
        for p in self.sources:
            for den, sn, ans in read_coin_file(p):
                self.expected[(den, sn)] = ans
                logkeep.secret(*ans)
        self.assertEqual(len(self.expected), sum(COINS.values()))
        self.outputs = []
        self.transient = 0

    def _stop_testnet(self):
        if self.tn.poll() is None:
            self.tn.terminate()
            try:
                self.tn.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.tn.kill()
        self.tn.communicate()

    # ---- the wallet ----

    def wallet_dir(self):
        return os.path.join(self.home.root(), "Wallets", "Default")

    def coins_on_disk(self):
        """(den, sn) -> list of (folder, path, ans) for every coin file in the wallet's coin folders."""
        found = {}
        base = self.wallet_dir()
        for folder in COIN_FOLDERS:
            d = os.path.join(base, folder)
            if not os.path.isdir(d):
                continue
            for f in os.listdir(d):
                p = os.path.join(d, f)
                # Hidden files are the temporaries of a write a kill interrupted: the wallet never
                # reads them as coins (the coin's real file is still where it was).
                if f.startswith(".") or not os.path.isfile(p):
                    continue
                for den, sn, ans in read_coin_file(p):
                    found.setdefault((den, sn), []).append((folder, p, ans))
        return found

    def start(self):
        p, port = self.home.start_cli()
        return p, "http://127.0.0.1:%d/api/v1" % port

    def kill(self, p):
        os.kill(p.pid, signal.SIGKILL)
        p.p.wait(timeout=10)
        out, err = p.p.communicate(timeout=10)
        self.outputs.append((out, err))

    def start_import(self, api, items):
        r = zmtest.post(api + "/import", {"name": "Default", "items": items}, timeout=30)
        body = r.json()
        if r.status == 404 or body.get("status") != "success":
            return None, body
        return body["payload"]["id"], body

    def wait_task(self, api, task, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            t = zmtest.get(api + "/tasks/" + task).json()["payload"]
            if t["status"] in ("completed", "error"):
                return t
            time.sleep(0.05)
        self.fail("task %s did not end" % task)

    def next_items(self):
        """The suspect kind when Suspect holds coins, else the source files still in place."""
        suspect = os.path.join(self.wallet_dir(), "Suspect")
        if os.path.isdir(suspect) and os.listdir(suspect):
            return [{"type": "suspect"}], "suspect"
        # The sources in three groups, one file import each, so that several rounds start with
        # the reading of files and the Suspect write.
        for g in range(GROUPS):
            left = [p for p in self.sources[g::GROUPS] if os.path.exists(p)]
            if left:
                return [{"type": "file", "data": p} for p in left], "file"
        return None, None

    def check_at_most_once(self, where):
        """A batch is filed by writing the graded files, making them durable, then removing the
        Suspect copies: a kill between the two leaves a coin in Suspect and one graded folder,
        which the resume settles. Two graded folders, or two files in one, are never right."""
        twice = {}
        for k, v in self.coins_on_disk().items():
            graded = [f for f, _, _ in v if f != "Suspect"]
            if len(graded) > 1 or len(v) - len(graded) > 1:
                twice[k] = [f for f, _, _ in v]
            elif len(v) > 1:
                self.transient += 1
        self.assertEqual(twice, {}, "coins in two folders %s" % where)

    # ---- the test ----

    def test_kill_during_import_loses_and_doubles_nothing(self):
        # One import without a kill first, in the same home, would import the coins: instead the
        # length of a whole import is estimated from the first round, which is killed late.
        p, api = self.start()
        task, body = self.start_import(api, [{"type": "file", "data": self.sources[0]}])
        if task is None:
            self.skipTest("POST /api/v1/import does not work yet: %s" % json.dumps(body)[:200])
        t = self.wait_task(api, task)
        self.assertEqual(t["status"], "completed", t)
        self.kill(p)
        coins = ((t.get("data") or {}).get("pown_results") or {}).get("coins") or []
        passes = coins[0]["pownstring"].count("p") if coins else 0
        servers_ok = passes >= 13
        if not servers_ok and not os.environ.get("ZM_CRASH_WITHOUT_SERVERS"):
            self.skipTest("the wallet reached no coin server (pown string %r): the servers are never marked "
                          "available at start-up, so the import cannot be crash-tested against the network"
                          % (coins[0]["pownstring"] if coins else None))

        rng = random.Random(int(os.environ.get("ZM_CRASH_SEED", "13")))
        kills = tried = 0
        kinds = {"file": 0, "suspect": 0}
        phases = {}
        in_pown = 0
        for round_no in range(KILLS + 6):
            if kills >= KILLS:
                break
            items, kind = self.next_items()
            if items is None:
                break
            before = self.snapshot()
            # A kill moment: a short delay after the request (reading, the Suspect write, the
            # moves of the source files), or a point of the pown given as the task's progress,
            # which counts the replies of every server to every batch (and so also lands
            # between a batch's last reply and its filing).
            early = rng.random() < (0.5 if kind == "file" else 0.2)
            delay = rng.uniform(0, 0.06)
            # A suspect round spends its first half on Find: half its kills aim at the pown.
            target = rng.uniform(1, 97) if kind == "file" or rng.random() < 0.5 else rng.uniform(52, 97)
            p, api = self.start()
            task, body = self.start_import(api, items)
            self.assertIsNotNone(task, body)
            tried += 1
            kinds[kind] += 1
            done = False
            if early:
                time.sleep(delay)
            else:
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    t = zmtest.get(api + "/tasks/" + task).json()["payload"]
                    if t["status"] != "running":
                        done = True
                        break
                    if t.get("progress", 0) >= target:
                        break
                    time.sleep(0.002)
            if not done:
                done = zmtest.get(api + "/tasks/" + task).json()["payload"]["status"] != "running"
            self.kill(p)
            moment = ("%.0f ms after the request" % (delay * 1000)) if early else ("at %.0f%% progress" % target)
            where = "after kill %d (%s, %s)" % (tried, kind, moment)
            self.check_at_most_once(where)
            if not done:
                kills += 1
                phase = self.phase(before, self.snapshot(), kind)
                phases[phase] = phases.get(phase, 0) + 1
                # Aimed at the pown: a file round's progress is the pown's alone, a suspect
                # round's second half is its pown (the first its Find).
                if not early and (kind == "file" or target > 50) and not phase.startswith("every"):
                    in_pown += 1
                print("kill %d: %s, %s: %s" % (kills, kind, moment, phase))

        # Resume to the end without a kill.
        for _ in range(10):
            items, kind = self.next_items()
            if items is None:
                break
            p, api = self.start()
            task, body = self.start_import(api, items)
            self.assertIsNotNone(task, body)
            t = self.wait_task(api, task)
            self.kill(p)
        items, _ = self.next_items()
        self.assertIsNone(items, "coins left in Suspect or source files left after the final resume")

        on_disk = self.coins_on_disk()
        lost = sorted(k for k in self.expected if k not in on_disk)
        if lost:
            imported = set()
            d = os.path.join(self.wallet_dir(), "Imported")
            for f in os.listdir(d) if os.path.isdir(d) else []:
                for den, sn, _ in read_coin_file(os.path.join(d, f)):
                    imported.add((den, sn))
            print("lost coins whose source file lies in Imported: %d of %d" % (len(imported & set(lost)), len(lost)))
        twice = sorted(k for k, v in on_disk.items() if len(v) > 1)
        stray = sorted(k for k in on_disk if k not in self.expected)
        self.assertEqual((lost, twice, stray), ([], [], []), "lost, duplicated, unknown coins")
        # The numbers in the files must be those the servers hold now.
        bad = []
        for (den, sn), [(folder, _, ans)] in sorted(on_disk.items()) if servers_ok else []:
            srv = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/coins/%d/%d" % (self.control, den, sn),
                                                    timeout=10).read())["ans"]
            logkeep.secret(*srv)
            agree = sum(1 for a, b in zip(ans, srv) if a.lower() == b.lower())
            if folder not in ("Bank", "Fracked") or agree < 13 or (folder == "Bank" and agree != 25):
                bad.append("%d:%d in %s, %d of 25 numbers accepted" % (den, sn, folder, agree))
        self.assertEqual(bad, [])
        print("import crash test: %d coins, %d import rounds (%d file, %d suspect), %d killed while running, "
              "%d coins seen in Suspect and a graded folder after a kill" % (
                  len(self.expected), tried, kinds["file"], kinds["suspect"], kills, self.transient))
        print("kills by what they interrupted: %s" % json.dumps(phases, sort_keys=True))
        self.assertGreaterEqual(kills, 20, "too few kills landed while the import was running")
        print("kills aimed at the pown that landed in it: %d" % in_pown)
        self.assertGreaterEqual(in_pown, 5, "too few kills landed in the pown: %s" % phases)
        self.assertGreaterEqual(phases.get("pown, some batches filed", 0), 1,
                                "no kill landed between two batches' filings: %s" % phases)

    def snapshot(self):
        """(graded coins, coins in Suspect, source files in place), read while no wallet runs."""
        graded, suspect = set(), set()
        for k, v in self.coins_on_disk().items():
            for f, _, _ in v:
                (suspect if f == "Suspect" else graded).add(k)
        return graded, suspect, sum(1 for p in self.sources if os.path.exists(p))

    @staticmethod
    def phase(before, after, kind):
        g0, s0, src0 = before
        g1, s1, src1 = after
        filed = len(g1 - g0) > 0
        if not filed and s1 == s0 and src1 == src0:
            return "no file changed yet (reading, Find, or pown before its first filing)"
        if kind == "file" and src1 == src0 and not filed:
            return "Suspect written, sources in place"
        if not filed:
            return "sources moved or pown under way, nothing filed"
        if s1:
            return "pown, some batches filed"
        return "every batch filed, before the end"

    def tearDown(self):
        logkeep.keep("import_crash", roots=[self.home.root()], outputs=self.outputs)
        super().tearDown()


if __name__ == "__main__":
    unittest.main()
