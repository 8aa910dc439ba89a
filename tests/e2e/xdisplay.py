"""A virtual display for the window tests: Xvfb on a display number it picks itself, xdotool to
find, measure and type into windows, and the close a window manager sends (WM_DELETE_WINDOW)
through libX11. Also the recorder: a loopback HTTP server that the fixture pages report to and
that keeps the Origin each request carried, and a stand-in program on PATH that records its
arguments."""

import ctypes
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.parse


class Display:
    """Xvfb with a 1600x1200 screen; .name is ":N". stop() ends it."""

    def __init__(self, timeout=15.0):
        if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
            raise AssertionError("the window tests need Xvfb and xdotool (scripts/install-deps)")
        r, w = os.pipe()
        self.p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                                  pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        deadline = time.monotonic() + timeout
        while not num.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            num += chunk
        os.close(r)
        if not num.strip().isdigit():
            self.stop()
            raise AssertionError("Xvfb did not start")
        self.name = ":" + num.decode().strip()

    def env(self):
        return {"DISPLAY": self.name, "WAYLAND_DISPLAY": None}

    def xdotool(self, *args, check=True):
        e = dict(os.environ)
        e["DISPLAY"] = self.name
        p = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, env=e, timeout=20)
        if check and p.returncode != 0:
            raise AssertionError("xdotool %s: %s" % (" ".join(args), p.stderr))
        return p.stdout.strip()

    def find(self, name, timeout=30.0, proc=None):
        """The id of the first shown window whose name is exactly name (waits for it)."""
        deadline = time.monotonic() + timeout
        pattern = "^" + re.escape(name) + "$"
        while time.monotonic() < deadline:
            out = self.xdotool("search", "--onlyvisible", "--name", pattern, check=False)
            if out:
                return out.split()[0]
            if proc is not None and proc.poll() is not None:
                raise AssertionError("the process ended before its window %r opened" % name)
            time.sleep(0.1)
        raise AssertionError("no window named %r" % name)

    def focus(self, wid, timeout=10.0):
        """Gives the window the keyboard (retried while it is still being shown)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.xdotool("windowfocus", wid)
                return
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def name_of(self, wid):
        return self.xdotool("getwindowname", wid)

    def size(self, wid):
        out = self.xdotool("getwindowgeometry", wid)
        m = re.search(r"Geometry: (\d+)x(\d+)", out)
        return (int(m.group(1)), int(m.group(2)))

    def wait_size(self, wid, size, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.size(wid)
            if got == size:
                return got
            time.sleep(0.1)
        return self.size(wid)

    def close(self, wid):
        """What a window manager does when the user closes the window: WM_DELETE_WINDOW."""
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        d = x.XOpenDisplay(self.name.encode())
        if not d:
            raise AssertionError("cannot open display " + self.name)
        ev = Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(wid)
        ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(d, int(wid), 0, 0, ctypes.byref(ev))
        x.XFlush(d)
        x.XCloseDisplay(d)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Recorder:
    """A loopback HTTP server (any origin may call it). GET /cmd answers the current command for
    the page; POST /report/<what> keeps the body and the request's Origin under <what>; GET of any
    other path serves pages[path] (text/html)."""

    def __init__(self, pages=None):
        self.reports = {}
        self.command = ""
        self.pages = dict(pages or {})
        self.cv = threading.Condition()
        rec = self

        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def _send(self, code, body, ctype="text/plain"):
                data = body.encode("utf-8")
                self.send_response(code)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                if path == "/cmd":
                    return self._send(200, rec.command)
                if path in rec.pages:
                    return self._send(200, rec.pages[path], "text/html; charset=utf-8")
                self._send(404, "not found")

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n).decode("utf-8", "replace")
                what = urllib.parse.urlsplit(self.path).path.rsplit("/", 1)[-1]
                with rec.cv:
                    rec.reports[what] = {"body": body, "origin": self.headers.get("Origin")}
                    rec.cv.notify_all()
                self._send(200, "ok")

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def wait(self, *names, timeout=30.0):
        """The reports of these names, once all have come."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while not all(n in self.reports for n in names):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no report %s; got %s" % (names, json.dumps(self.reports)))
                self.cv.wait(left)
            return {n: self.reports[n] for n in names}

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


def standin(folder, name, script_body):
    """Writes an executable /bin/sh script `name` into folder (put it first on PATH)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script_body)
    os.chmod(path, 0o755)
    return path


def recorded_args(path, timeout=10.0):
    """The NUL-separated arguments a stand-in wrote to path (waits for the file)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            return [a.decode() for a in data.split(b"\0")[:-1]]
        time.sleep(0.05)
    raise AssertionError("the stand-in did not run")
