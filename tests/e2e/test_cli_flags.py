"""The command line: version, usage, bad flags, a missing -home folder."""

import os
import unittest

import zmtest


class CommandLine(zmtest.TestCase):
    def assertUsage(self, err, prog):
        head = ("Usage of {0}:\n{0} [-debug] <operation> <args>\n{0} [-help]\n{0} [-version]\n"
                "<args> arguments for operation\n\n").format(prog)
        self.assertTrue(err.startswith(head), err)
        for flag in ("-cli\n", "-cliport string\n", "-debug\n", "-help\n", "-home string\n", "-uipath string\n",
                     "-version\n"):
            self.assertIn("  " + flag, err)

    def test_version(self):
        for args in (["-version"], ["-version", "-help"], ["--version"], ["-version=true"]):
            with self.subTest(args=args):
                code, out, err = self.home.run(args, home=False)
                self.assertEqual((code, out, err), (0, "24.11.19\n", ""))

    def test_help_and_h_print_the_usage_on_stderr(self):
        prog = self.home.binary()
        for args in (["-help"], ["-h"], ["--h"], ["-cli", "-h"]):
            with self.subTest(args=args):
                code, out, err = self.home.run(args, home=False)
                self.assertEqual(code, 0)
                self.assertEqual(out, "")
                self.assertUsage(err, prog)

    def test_bad_flags_exit_2_with_the_error_line_and_the_usage(self):
        prog = self.home.binary()
        cases = [
            (["-nosuchflag"], "flag provided but not defined: -nosuchflag\n"),
            (["-cliport"], "flag needs an argument: -cliport\n"),
            (["-cli=maybe"], 'invalid boolean value "maybe" for -cli: parse error\n'),
            (["-version", "-nosuchflag"], "flag provided but not defined: -nosuchflag\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                code, out, err = self.home.run(args, home=False)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(line), err)
                self.assertUsage(err[len(line):], prog)

    def test_missing_home_folder_is_an_internal_error(self):
        missing = os.path.join(self.home.dir, "nope")
        code, out, err = self.home.run(["-cli", "-home", missing], home=False)
        self.assertEqual(code, 1)
        self.assertFatal(out, 4100, "Internal Error: stat %s: No such file or directory" % missing)
        self.assertFalse(os.path.exists(missing))

    def test_home_that_is_a_file_ends_the_start(self):
        # The root folder step leaves a path it cannot examine alone; logging then fails.
        f = os.path.join(self.home.dir, "plain")
        open(f, "w").close()
        code, out, _ = self.home.run(["-cli", "-home", f], home=False)
        self.assertEqual(code, 1)
        self.assertFatal(out, None)


if __name__ == "__main__":
    unittest.main()
