"""The file picker with the real dialog program under a virtual display, answered with xdotool:
the argument forms the wallet gives zenity are the ones it takes."""
# ctest-label: window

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
            box["r"] = zmtest.get("http://127.0.0.1:%d/api/v1/filepicker%s" % (self.port, query), timeout=60).json()

        t = threading.Thread(target=run, daemon=True)
        t.start()

        def answer():
            t.join(30)
            return box.get("r")

        return answer

    def test_files_chosen_and_cancelled(self):
        coins = os.path.join(self.home.dir, "coins")
        os.makedirs(coins)
        chosen = os.path.join(coins, "one coin.bin")
        with open(chosen, "wb") as f:
            f.write(b"x")

        answer = self.pick("?type=file")
        wid = self.display.find("Select Zelmarks")
        self.display.focus(wid)
        time.sleep(0.3)
        self.display.xdotool("type", "--delay", "20", chosen)
        time.sleep(0.5)
        self.display.xdotool("key", "Return")
        self.assertEqual(answer(), {"payload": {"items_picked": [chosen]}, "status": "success"})

        answer = self.pick("")
        wid = self.display.find("Select Folder")
        self.display.focus(wid)
        time.sleep(0.3)
        self.display.xdotool("key", "Escape")
        self.assertEqual(answer()["payload"], {"code": 4201, "message": "Dialog cancelled", "details": None})


if __name__ == "__main__":
    unittest.main()
