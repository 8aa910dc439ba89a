"""The file picker with the real dialog program under a virtual display, answered with xdotool:
the argument forms the wallet gives zenity are the ones it takes."""
# ctest-label: window
# Keys typed into a real dialog on a loaded machine can still be lost despite the test's own retries.
# ctest-label: timing

import os
import threading
import time
import unittest

import xdisplay
import zmtest


class RealDialog(zmtest.TestCase):
    def setUp(self):
        super().setUp()
        self.display = xdisplay.Display()
        self.addCleanup(self.display.stop)
        self.home.env.update(self.display.env())
        self.home.write_config(zmtest.config_text())
        self.p, self.port = self.home.start_cli()

    def pick(self, query):
        """Starts the picker request; a function that returns its answer."""
        box = {}

        def run():
            box["r"] = zmtest.get("http://127.0.0.1:%d/api/v1/filepicker%s" % (self.port, query), timeout=90).json()

        t = threading.Thread(target=run, daemon=True)
        t.start()

        def answer(timeout=30):
            t.join(timeout)
            return box.get("r")

        return answer

    def choose(self, wid, path, answer, tries=3):
        """Types the path into the dialog's location entry and confirms it; typing again while
        the dialog is still open (a busy machine can lose keys)."""
        for _ in range(tries):
            self.display.focus(wid)
            self.display.xdotool("key", "ctrl+l")
            time.sleep(0.5)
            self.display.xdotool("key", "ctrl+a")
            self.display.xdotool("type", "--delay", "30", path)
            time.sleep(0.5)
            self.display.xdotool("key", "Return")
            r = answer(10)
            if r is not None:
                return r
        return None

    def test_files_chosen_and_cancelled(self):
        coins = os.path.join(self.home.dir, "coins")
        os.makedirs(coins)
        chosen = os.path.join(coins, "one coin.bin")
        with open(chosen, "wb") as f:
            f.write(b"x")

        answer = self.pick("?type=file")
        wid = self.display.find("Select Zelmarks")
        self.assertEqual(self.choose(wid, chosen, answer), {"payload": {"items_picked": [chosen]}, "status": "success"})

        answer = self.pick("")
        wid = self.display.find("Select Folder")
        r = None
        for _ in range(3):
            self.display.focus(wid)
            time.sleep(0.3)
            self.display.xdotool("key", "Escape")
            r = answer(10)
            if r is not None:
                break
        self.assertEqual(r["payload"], {"code": 4201, "message": "Dialog cancelled", "details": None})


if __name__ == "__main__":
    unittest.main()
