"""The command line: --version, --help, and arguments start-up ignores."""
import os
import re
import unittest

from harness import BINARY, AppTestCase, Home, run

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# Settings rows of the README that the application itself does not read.
# Read by the demo script and the simulated NDI runtime, not by the app.
NOT_READ_BY_THE_APP = {"VANTREL_SCREENSHOT", "VANTREL_NDI_SIM"}


def readme_environment():
    """The environment variables of the README's settings table (not the CMake ones)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("## Settings"):]
    table = table[:table.index("\n\n", table.index("| Setting"))]
    names = set()
    for row in table.splitlines():
        m = re.match(r"^\| `([A-Z][A-Z0-9_]*)`( \(CMake cache\))? \|", row)
        if m and not m.group(2):
            names.add(m.group(1))
    return names - NOT_READ_BY_THE_APP


class Answers(unittest.TestCase):
    """Answered before start-up: no display, no data folder, status 0."""

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("VANTREL_BINARY does not name the built executable")
        self.home = Home()
        self.addCleanup(self.home.remove)

    def answer(self, *args):
        env = dict(os.environ)
        env.update(self.home.env())
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        result = run([BINARY, *args], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertFalse(os.path.exists(self.home.app_folder), "start-up ran")
        return result.stdout

    def test_version(self):
        for args in (["--version"], ["--bogus", "--version"], ["--after-update", "1", "--version"]):
            with self.subTest(args=args):
                self.assertEqual(self.answer(*args), "Vantrel 1.8\n")

    def test_help_is_short_and_names_the_readme_settings(self):
        settings = readme_environment()
        self.assertIn("DODERE_DIRA_VIV", settings)
        for option in ("--help", "-h"):
            with self.subTest(option=option):
                text = self.answer(option)
                self.assertTrue(text.startswith("Usage: vantrel "), text)
                self.assertLessEqual(len(text.splitlines()), 24)
                for name in sorted(settings):
                    self.assertRegex(text, r"(?m)^  " + name + r" ", "--help does not name " + name)


class IgnoredArguments(AppTestCase):
    def test_unknown_arguments_and_after_update_reach_start_up(self):
        site = self.site({"/": self.fixture("hello.html")})
        for args in (["--bogus", "some file.txt", "-x"], ["--after-update", "999999"]):
            with self.subTest(args=args):
                app = self.start(site.url, args=args)
                app.wait_log(r"page: loaded in-app in-app-linux")
                app.window()
                app.stop()


if __name__ == "__main__":
    unittest.main()
