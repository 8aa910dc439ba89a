"""The README as a newcomer follows it: the three scripts/run lines of its Commands section (the
desktop wallet, then two chat wallets joining its network), then every line of its shell examples
in order, in a folder that stands for the clone. The placeholders the README shows are filled with
what earlier answers said (a task's id, a coin file, a locker or invitation code, a chat address,
the headers a poll answered). Every wallet answer must be a success, every task must complete, and
the chat wallets must exchange an invitation, a message and a file."""
# ctest-resource-lock: default_ports

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import logkeep
import zmtest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(REPO, "README.md")
BUILD = os.path.dirname(zmtest.BINARY) if zmtest.BINARY else ""

# Placeholder of the README -> the name of the value that fills it (set by the hooks below).
PLACEHOLDERS = {
    "<id>": "task",
    "/path/to/the/minted/file.bin": "minted_file",
    "/path/to/the/old/coins.bin": "old_file",
    "<transmit_code>": "transmit_code",
    "<locker_code>": "locker_code",
    "<the port the spectrel_chat run printed>": "port_b",
    "<invitation code>": "invitation",
    "SA": "sa",
    "SB": "sb",
    "<the headers the poll answered>": "headers",
    "<the header the poll answered>": "header",
}


def code_lines(text):
    """(section title, line) of every line of the indented shell examples, continuation lines
    joined and end-of-line comments dropped."""
    out, section, joined = [], "", ""
    in_fence = False
    for raw in text.splitlines():
        if raw.startswith("```"):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        if raw.startswith("#"):
            section = raw.lstrip("#").strip()
            continue
        m = re.match(r"^ {4,}(\S.*)$", raw)
        if not m and not joined:
            continue
        line = (joined + " " + m.group(1).strip()) if joined else m.group(1).strip()
        if line.endswith("\\"):
            joined = line[:-1].rstrip()
            continue
        joined = ""
        line = re.sub(r"\s+#\s.*$", "", line).strip()
        out.append((section, line))
    return out


def shell_lines(text):
    """The lines to run: shell commands of the examples (not the wallet's prose indented in lists)."""
    first = re.compile(r"^(curl |printf |[A-Za-z_]+=|scripts/|ZM_RUN_)")
    return [(s, l) for s, l in code_lines(text) if first.match(l)]


@unittest.skipUnless(BUILD and os.path.exists(os.path.join(BUILD, "testnet", "testnet")), "not built")
class Readme(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        # The README names the fixed ports: wait while a test of this or another checkout uses them.
        zmtest.hold_fixed_ports([8006, 9898])
        self.clone = tempfile.mkdtemp(prefix="zm-readme-")
        self.addCleanup(shutil.rmtree, self.clone, True)
        os.symlink(os.path.join(REPO, "scripts"), os.path.join(self.clone, "scripts"))
        self.runs = []
        self.addCleanup(self.stop_runs)
        self.values = {}
        self.shell = {}  # the variables the README's lines set, for the lines after them
        # HOME is the clone: the older wallets the chat editions look for are this test's own (none).
        self.env = dict(os.environ, ZM_RUN_NO_BUILD="1", BUILD_DIR=BUILD, HOME=self.clone)
        self.env.pop("ZM_RUN_HOME", None)
        self.env.pop("ZM_RUN_EDITION", None)
        self.env.pop("ZM_RUN_NETWORK", None)

    def stop_runs(self):
        # The chat wallets first, then the run that started the network; keep what they printed.
        outs = []
        for p, out in reversed(self.runs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
            outs.append((zmtest.read_text(out).encode(), b""))
        roots = [os.path.join(self.clone, ".run", "zelmark_desktop"), os.path.join(self.clone, "b", "hushline_chat"),
                 os.path.join(self.clone, "c", "spectrel_chats")]
        logkeep.keep("readme", roots=roots, outputs=outs)

    def local(self, line):
        """The README's line with its fixed folders moved into the clone's folder."""
        return line.replace("/tmp/b", os.path.join(self.clone, "b")).replace("/tmp/c", os.path.join(self.clone, "c"))

    def fill(self, line):
        """The line with every placeholder replaced in one pass (a filled value is never read for
        placeholders again); SA and SB only as words of their own."""
        pattern = "|".join(r"\b%s\b" % p if p.isalnum() else re.escape(p) for p in PLACEHOLDERS)

        def value(m):
            name = PLACEHOLDERS[m.group(0)]
            self.assertIn(name, self.values, "the README uses %s before a line gave it: %s" % (m.group(0), line))
            v = self.values[name]
            return v if isinstance(v, str) else json.dumps(v)
        return re.sub(pattern, value, line)

    def bash(self, line, timeout=60):
        # mktemp makes its folders inside the clone, which the test removes.
        env = dict(self.env, PWD=self.clone, TMPDIR=self.clone, **self.shell)
        p = subprocess.run(["bash", "-c", "set -e\n" + line], cwd=self.clone, env=env, capture_output=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, "%s: %s" % (line, p.stderr.decode(errors="replace")))
        return p.stdout

    def start_run(self, line):
        """A scripts/run line in the background, in a session of its own; the API port it printed."""
        out = os.path.join(self.clone, "run-%d.out" % len(self.runs))
        with open(out, "wb") as f:
            p = subprocess.Popen(["bash", "-c", "exec env " + self.local(line)], cwd=self.clone, env=dict(self.env, PWD=self.clone),
                                 start_new_session=True, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        self.runs.append((p, out))
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            m = re.search(r"API on http://127\.0\.0\.1:(\d+)/", zmtest.read_text(out))
            if m:
                port = int(m.group(1))
                try:
                    if zmtest.get("http://127.0.0.1:%d/" % port, timeout=1).json()["status"] == "success":
                        return port
                except Exception:
                    pass
            self.assertIsNone(p.poll(), "%s ended: %s" % (line, zmtest.read_text(out)))
            time.sleep(0.1)
        self.fail("%s did not come up: %s" % (line, zmtest.read_text(out)))

    # ---- answers ----

    def wallet_answer(self, line, body):
        env = json.loads(body)
        host = re.search(r"(127\.0\.0\.1:\d+|\$A|\$B)", line).group(1)
        base = {"$A": "127.0.0.1:9898", "$B": "127.0.0.1:%s" % self.values.get("port_b")}.get(host, host)
        self.assertEqual(env.get("status"), "success", "%s: %s" % (line, body))
        payload = env["payload"]
        if isinstance(payload, dict) and "id" in payload and payload.get("status") == "running":
            self.values["task"] = payload["id"]
            t = zmtest.wait_task("http://%s/api/v1/" % base, payload["id"], timeout=120)
            self.assertEqual(t["status"], "completed", "%s: %s" % (line, t))
            return {"status": "success", "payload": t}
        return env

    def hooks(self, line, env):
        """Learns the values that later lines need from an answer."""
        payload = env.get("payload")
        data = payload.get("data") if isinstance(payload, dict) else None
        if "/mint" in line and "$control" in line:
            key = "old_file" if "layout" in line else "minted_file"
            self.values[key] = env["coins"][0]["file"]
        elif "/api/v1/locker -d" in line:
            self.values["transmit_code"] = data["transmit_code"]
            logkeep.secret(data["transmit_code"])
        elif "/swapline/send" in line:
            self.values["locker_code"] = data["locker_code"]
            logkeep.secret(data["locker_code"])
        elif "/chat/settings" in line:
            self.values["sa" if "$A/" in line else "sb"] = str(payload["sn"])
        elif "/chat/invite -d" in line:
            self.values["invitation"] = payload
            logkeep.secret(payload)
        elif "/chat/invite/accept" in line:
            self.assertEqual(payload, "OK")
        elif "/chat/poll" in line or "/chat/ai/poll" in line:
            self.values["headers"] = payload
            self.values["header"] = payload[0]
        elif "/chat/messages/get" in line and "/ai/" not in line:
            self.assertIn("hello alice", [m["message"] for m in payload])
        elif "/chat/file/get" in line:
            self.values["file_answer"] = payload
        elif "/chat/contacts" in line and "-X" not in line and "$A/" in line:
            # Bob's first message has arrived: the inviting side lists him.
            self.assertIn("bob", [c["nickname"] for c in payload])

    def run_line(self, section, line):
        line = self.local(self.fill(line))
        if re.match(r"^[A-Za-z_]+=", line):
            name = line.split("=", 1)[0]
            self.shell[name] = self.bash(line + '\nprintf %s "$' + name + '"').decode()
            return
        if not line.startswith("curl "):
            self.bash(line)
            return
        polling = "/poll" in line
        deadline = time.monotonic() + 60
        while True:
            body = self.bash(line)
            if "/robj/" in line:
                self.assertEqual(body, b"notes kept on the servers\n", line)
                return
            if "$control" in line:
                env = json.loads(body)
                self.assertNotIn("error", env, "%s: %s" % (line, body))
            else:
                env = self.wallet_answer(line, body)
            # A poll answers [] until the message has arrived: the README says to ask again.
            if polling and env.get("payload") == [] and time.monotonic() < deadline:
                time.sleep(0.3)
                continue
            self.hooks(line, env)
            self.answers.append((section, line, env))
            return

    def test_every_line_of_the_readme_runs_in_order(self):
        with open(README) as f:
            lines = shell_lines(f.read())
        runs = [l for s, l in lines if l.endswith("scripts/run") and "ZM_RUN_NETWORK" in l]
        self.assertEqual(len(runs), 2, "the README names two chat runs that join the network")
        first = [l for s, l in lines if l == "scripts/run"]
        self.assertTrue(first, "the README starts the desktop wallet with scripts/run")
        self.assertEqual(self.start_run(first[-1]), 8006)
        self.assertEqual(self.start_run(runs[0]), 9898)
        self.values["port_b"] = str(self.start_run(runs[1]))
        self.assertNotEqual(self.values["port_b"], "9898")
        self.answers = []
        ran = 0
        for section, line in lines:
            if line.startswith(("scripts/", "ZM_RUN_")):
                continue
            with self.subTest(section=section, line=line):
                self.run_line(section, line)
                ran += 1
        self.assertGreater(ran, 40)
        # The file bob fetched is the one alice sent.
        got = self.values.get("file_answer")
        self.assertIsNotNone(got, "no file was fetched")
        self.assertEqual(got["message"], "a file for bob\n")


if __name__ == "__main__":
    unittest.main()
