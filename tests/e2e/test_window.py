"""Window mode under a virtual display: the window opens with the edition's title and size and
shows the web application served beside the executable; the page's script, in the real web view,
reaches the API from its own origin and resizes the window, while a page of another origin and a
sandboxed frame are refused; closing the window ends the process with status 0."""
# ctest-label: window
# ctest-resource-lock: default_ports

import json
import os
import threading
import time
import unittest

import xdisplay
import zmtest

# The page's script: reports to the recorder, reaches the API (retrying while the back end
# starts), then does what the test commands.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title></head><body>
<script>
const API = "http://127.0.0.1:%(api)d", REC = "http://127.0.0.1:%(rec)d";
const sleep = ms => new Promise(r => setTimeout(r, ms));
const report = (what, text) => fetch(REC + "/report/" + what, {method: "POST", body: text});
async function call(what, path) {
  for (let i = 0; i < 150; i++) {
    try { const r = await fetch(API + path); return report(what, await r.text()); }
    catch (e) { await sleep(200); }
  }
  return report(what, "unreachable");
}
async function command(want) {
  for (;;) {
    try { if ((await (await fetch(REC + "/cmd")).text()) === want) return; } catch (e) {}
    await sleep(150);
  }
}
(async () => {
  await report("page", location.href);
  await call("root", "/");
  await command("frames");
  const foreign = document.createElement("iframe");
  foreign.src = REC + "/foreign.html";
  document.body.appendChild(foreign);
  const sandboxed = document.createElement("iframe");
  sandboxed.sandbox = "allow-scripts";
  sandboxed.srcdoc = "<script>(async () => { let t; try { const r = await fetch('" + API +
    "/api/v1/?from=sandbox'); t = 'answered ' + r.status; } catch (e) { t = 'refused'; }" +
    " await fetch('" + REC + "/report/sandbox', {method: 'POST', body: t}); })();<\\/script>";
  document.body.appendChild(sandboxed);
  await command("resize");
  await call("resize", "/api/v1/window/resize?w=1200&h=800");
})();
</script></body></html>
"""

# A page of another origin (the recorder's own), shown in a frame of the web application.
FOREIGN = """<!doctype html><html><body><script>
(async () => {
  let t;
  try { const r = await fetch("http://127.0.0.1:%(api)d/api/v1/?from=foreign"); t = "answered " + r.status; }
  catch (e) { t = "refused"; }
  await fetch("/report/foreign", {method: "POST", body: t});
})();
</script></body></html>
"""

# A chat page with its script and style beside it: the script reports the page's address, the
# colour its style gave and the API's answer.
CHAT_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>chat fixture</title><link rel="stylesheet" href="style.css"></head>
<body><script src="app.js"></script></body></html>
"""
CHAT_STYLE = "body { color: rgb(1, 2, 3); }\n"
CHAT_SCRIPT = """
const REC = "http://127.0.0.1:%(rec)d";
const report = (what, text) => fetch(REC + "/report/" + what, {method: "POST", body: text});
(async () => {
  await report("page", location.href + " " + getComputedStyle(document.body).color);
  for (let i = 0; i < 150; i++) {
    try { const r = await fetch("http://127.0.0.1:%(api)d/"); return report("root", await r.text()); }
    catch (e) { await new Promise(r => setTimeout(r, 200)); }
  }
  report("root", "unreachable");
})();
"""

RECORD_ARGS = 'for a in "$@"; do printf \'%%s\\0\' "$a"; done > "%s.tmp"; mv "%s.tmp" "%s"\n'


class WindowMode(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.display = xdisplay.Display()
        self.addCleanup(self.display.stop)
        self.rec = xdisplay.Recorder()
        self.addCleanup(self.rec.stop)
        self.api = zmtest.free_port()
        self.home.env.update(self.display.env())
        # Stand-ins for the desktop's programs: the opener records its arguments, the dialog
        # program keeps its dialog open.
        self.tools = os.path.join(self.home.dir, "tools")
        self.opened = os.path.join(self.tools, "opened")
        xdisplay.standin(self.tools, "xdg-open", RECORD_ARGS % ((self.opened,) * 3))
        xdisplay.standin(self.tools, "zenity", "sleep 60\n")
        self.home.env["PATH"] = self.tools + ":" + os.environ.get("PATH", "")

    def page(self, folder):
        d = os.path.join(self.home.bindir, folder)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "index.html"), "w") as f:
            f.write(PAGE % {"api": self.api, "rec": self.rec.port})
        self.rec.pages["/foreign.html"] = FOREIGN % {"api": self.api}

    def close_and_wait(self, p, wid, folder):
        self.display.close(wid)
        code, out, err = p.wait(timeout=20)
        self.assertEqual(code, 0, (out, err))
        log = zmtest.read_text(os.path.join(self.home.root(folder), "main.log"))
        self.assertIn("Window closed", log)
        return log

    def api_get(self, path):
        return zmtest.get("http://127.0.0.1:%d%s" % (self.api, path)).json()

    def test_desktop_window(self):
        self.home.write_config(zmtest.config_text())
        self.page("uihtml/dist")
        p = self.home.start(["-cliport", str(self.api)])
        wid = self.display.find("Zelmark Desktop 24.11.19", proc=p)
        self.assertEqual(self.display.wait_size(wid, (978, 1068)), (978, 1068))

        # The page, from its own origin, reaches the API.
        r = self.rec.wait("page", "root")
        self.assertEqual(r["page"]["body"], "http://localhost:3094/?coin_id=6")
        self.assertEqual(r["page"]["origin"], "http://localhost:3094")
        self.assertEqual(json.loads(r["root"]["body"]), {"payload": {}, "status": "success"})

        # A page of another origin, and a sandboxed frame (origin "null"), are refused.
        self.rec.command = "frames"
        r = self.rec.wait("foreign", "sandbox")
        self.assertEqual(r["foreign"]["body"], "refused")
        self.assertEqual(r["sandbox"]["body"], "refused")
        self.assertEqual(r["sandbox"]["origin"], "null")
        log = zmtest.read_text(os.path.join(self.home.root(), "main.log"))
        self.assertIn("Refused request GET /api/v1/?from=foreign", log)
        self.assertIn("Refused request GET /api/v1/?from=sandbox", log)

        # The page resizes the real window; a size of 0 or less takes the default.
        self.rec.command = "resize"
        self.assertEqual(json.loads(self.rec.wait("resize")["resize"]["body"]), {"payload": "OK", "status": "success"})
        self.assertEqual(self.display.wait_size(wid, (1200, 800)), (1200, 800))
        for q, size in [("w=0&h=0", (978, 1068)), ("w=700&h=600", (700, 600)), ("w=abc&h=0", (978, 1068)),
                        ("w=640&h=-3", (640, 1068))]:
            self.assertEqual(self.api_get("/api/v1/window/resize?" + q), {"payload": "OK", "status": "success"})
            self.assertEqual(self.display.wait_size(wid, size), size, q)
        self.assertEqual(self.api_get("/api/v1/window/resize?w=1200")["payload"]["message"], "Height must be defined")

        # The opener gets the URL as its one argument.
        self.assertEqual(self.api_get("/api/v1/window?url=www.example.com"), {"payload": "OK", "status": "success"})
        self.assertEqual(xdisplay.recorded_args(self.opened), ["https://www.example.com"])

        # Closed while a request waits on its dialog: the process still ends with 0.
        threading.Thread(target=lambda: self.api_get("/api/v1/filepicker?type=file"), daemon=True).start()
        time.sleep(0.5)
        self.close_and_wait(p, wid, "zelmark_desktop")

    def test_chat_window_serves_its_page_on_its_own_port(self):
        self.home.write_config(zmtest.config_text(), folder="hushline_chat")
        self.page("")
        p = self.home.start(["-cliport", str(self.api)], name="hushline_anonymous")
        wid = self.display.find("Hushline Anonymous 24.11.19", proc=p)
        self.assertEqual(self.display.wait_size(wid, (1024, 798)), (1024, 798))
        r = self.rec.wait("page", "root")
        self.assertEqual(r["page"]["body"], "http://localhost:3098/")
        self.assertEqual(r["page"]["origin"], "http://localhost:3098")
        self.assertEqual(json.loads(r["root"]["body"]), {"payload": {}, "status": "success"})
        self.close_and_wait(p, wid, "hushline_chat")

    def test_chat_page_server_hands_out_the_web_application_only(self):
        # The executable and its data root in one folder, as with the default -home.
        folder = self.home.bindir
        self.home.binary("hushline_anonymous")
        root = os.path.join(folder, "hushline_chat")
        os.makedirs(os.path.join(root, "wallets"), exist_ok=True)
        with open(os.path.join(root, "config.toml"), "w") as f:
            f.write(zmtest.config_text())
        # Readable by everyone, so that only the data-root rule keeps them in.
        for name, text in [("contacts.txt", "alice 30001 00112233445566778899aabbccddeeff\n"),
                           (".chat.id.bin", "not a coin")]:
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(root, name), 0o644)
        for name, text in [("index.html", CHAT_PAGE), ("style.css", CHAT_STYLE),
                           ("app.js", CHAT_SCRIPT % {"api": self.api, "rec": self.rec.port}),
                           (".hidden", "dot file"), ("notes.txt", "owner only")]:
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        os.chmod(os.path.join(folder, "notes.txt"), 0o600)
        os.symlink(os.path.join(root, "contacts.txt"), os.path.join(folder, "friends.txt"))
        p = self.home.start(["-home", folder, "-cliport", str(self.api)], name="hushline_anonymous", home=False)
        wid = self.display.find("Hushline Anonymous 24.11.19", proc=p)

        # The window shows index.html with its style and script.
        r = self.rec.wait("page", "root")
        self.assertEqual(r["page"]["body"], "http://localhost:3098/ rgb(1, 2, 3)")
        self.assertEqual(json.loads(r["root"]["body"]), {"payload": {}, "status": "success"})

        page = "http://127.0.0.1:3098"
        self.assertEqual(zmtest.get(page + "/app.js").status, 200)
        for path in ["/hushline_chat/contacts.txt", "/hushline_chat/.chat.id.bin", "/hushline_chat/config.toml",
                     "/hushline_chat/main.log", "/hushline_chat/", "/hushline_chat", "/hushline_chat/wallets/",
                     "/hushline_anonymous", "/backassets/", "/.hidden", "/notes.txt", "/friends.txt"]:
            got = zmtest.get(page + path)
            self.assertIn(got.status, (403, 404), path)
            self.assertNotIn(b"30001", got.body, path)
        for host in ["evil.example:3098", "localhost:3098.evil.example", "127.0.0.1:3099"]:
            self.assertEqual(zmtest.get(page + "/index.html", headers={"Host": host}).status, 403, host)
        self.display.close(wid)
        code, out, err = p.wait(timeout=20)
        self.assertEqual(code, 0, (out, err))
        self.assertNotIn(b"web application", err)

    def test_missing_web_application_is_named_once_and_the_window_opens(self):
        # The desktop edition without uihtml/dist, and a chat edition whose index.html only its
        # owner may read.
        self.home.write_config(zmtest.config_text())
        p = self.home.start(["-cliport", str(self.api)])
        wid = self.display.find("Zelmark Desktop 24.11.19", proc=p)
        self.display.close(wid)
        code, out, err = p.wait(timeout=20)
        self.assertEqual(code, 0, (out, err))
        want = "The web application is missing: there is no folder %s/uihtml/dist" % self.home.bindir
        self.assertEqual(err.decode().count(want), 1, err)
        self.assertEqual(zmtest.read_text(os.path.join(self.home.root(), "main.log")).count(want), 1)

        self.home.write_config(zmtest.config_text(), folder="hushline_chat")
        index = os.path.join(self.home.bindir, "index.html")
        with open(index, "w") as f:
            f.write(CHAT_PAGE)
        os.chmod(index, 0o600)
        p = self.home.start(["-cliport", str(self.api)], name="hushline_anonymous")
        wid = self.display.find("Hushline Anonymous 24.11.19", proc=p)
        self.assertEqual(zmtest.get("http://127.0.0.1:3098/").status, 404)
        log = self.close_and_wait(p, wid, "hushline_chat")
        want = "The web application in %s is not served: its index.html cannot be read by other users" % self.home.bindir
        self.assertEqual(p.output[1].decode().count(want), 1, p.output[1])
        self.assertEqual(log.count(want), 1)


if __name__ == "__main__":
    unittest.main()
