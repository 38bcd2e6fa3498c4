"""The Debian package: built from this tree with scripts/package.sh, inspected with
dpkg-deb, its desktop files validated, and the installed binary started from a
throw-away root."""
import configparser
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import AppTestCase, run

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("VANTREL_BUILD_DIR", "")
APP_ID = "app.vantrel.Vantrel"
# Packages a user's machine must not get through Depends: compilers, headers, test tools.
NOT_FOR_USERS = re.compile(r"(-dev\b|\bgcc\b|\bg\+\+|cmake|gtest|gmock|benchmark|python|xvfb|chromium|nodejs|weston)")


def icon_paths():
    base = os.path.join(SOURCE, "resources", "icons")
    return {os.path.relpath(os.path.join(d, f), base) for d, _, files in os.walk(base) for f in files}


class Package(AppTestCase):
    deb = root = None

    @classmethod
    def setUpClass(cls):
        if not BUILD or not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
            raise unittest.SkipTest("VANTREL_BUILD_DIR does not name a configured build of the app")
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate", "appstreamcli", "lintian"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/setup.sh --test)")
        cls.out = tempfile.mkdtemp(prefix="vantrel-package-")
        built = run([os.path.join(SOURCE, "scripts", "package.sh"), "--from", BUILD, "--out", cls.out], timeout=240)
        if built.returncode != 0:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise AssertionError("scripts/package.sh failed:\n" + built.stdout + built.stderr)
        cls.deb = built.stdout.strip().splitlines()[-1]
        cls.root = os.path.join(cls.out, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        if cls.deb:
            shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def installed(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def desktop_entry(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.installed("/usr/share/applications/%s.desktop" % APP_ID), encoding="utf-8")
        return parser["Desktop Entry"]

    def test_holds_the_app_and_nothing_else(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _, _, _, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path.lstrip(".")] = (mode, owner)
        expected = {"/usr/bin/vantrel", "/usr/share/applications/%s.desktop" % APP_ID,
                    "/usr/share/metainfo/%s.metainfo.xml" % APP_ID, "/usr/share/man/man1/vantrel.1.gz",
                    "/usr/share/doc/vantrel/changelog.gz", "/usr/share/doc/vantrel/copyright",
                    "/usr/share/lintian/overrides/vantrel"}
        expected |= {"/usr/share/icons/" + p for p in icon_paths()}
        self.assertEqual(set(files), expected)
        self.assertEqual(files["/usr/bin/vantrel"], ("-rwxr-xr-x", "root/root"))
        # The desktop file's icon is one of the shipped theme icons, at every size.
        icon = self.desktop_entry()["Icon"]
        for size in ("16x16", "32x32", "48x48", "256x256"):
            self.assertIn("/usr/share/icons/hicolor/%s/apps/%s.png" % (size, icon), files)

    def test_control_fields(self):
        version = run([self.installed("/usr/bin/vantrel"), "--version"]).stdout.split()[-1]
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "vantrel_%s_%s.deb" % (version, arch))
        self.assertEqual(self.field("Package"), "vantrel")
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), arch)
        depends = self.field("Depends")
        names = {re.match(r"\s*([^\s(]+)", d).group(1) for alt in depends.split(",") for d in alt.split("|")}
        # The probe and the update speak HTTP through the web engine's own libsoup.
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libglib2.0-0", "libc6", "libsoup-3.0-0"):
            self.assertIn(library, names, depends)
        self.assertFalse({n for n in names if n.startswith("libcurl")}, depends)
        self.assertFalse({n for n in names if NOT_FOR_USERS.search(n)}, depends)
        # Bluetooth is recommended, not required: the app starts without BlueZ.
        self.assertNotIn("bluez", names)
        self.assertEqual(self.field("Recommends"), "bluez")

    def test_shipped_desktop_files_validate(self):
        for command in (["desktop-file-validate", self.installed("/usr/share/applications/%s.desktop" % APP_ID)],
                        ["appstreamcli", "validate", "--no-net",
                         self.installed("/usr/share/metainfo/%s.metainfo.xml" % APP_ID)]):
            with self.subTest(command=command[0]):
                result = run(command, timeout=60)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                # Neither errors nor warnings nor hints.
                self.assertNotRegex(result.stdout + result.stderr, r"(?m)(^[EW]: |: (error|warning|hint): )")

    def test_lintian_reports_nothing_but_what_is_overridden(self):
        # Overrides ship in the package, each with its reason; lintian applies them itself.
        result = run(["lintian", "--no-tag-display-limit", self.deb], timeout=180)
        self.assertNotRegex(result.stdout + result.stderr, r"(?m)^[EW]: ", result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_installed_binary_points_at_no_build_or_source_file(self):
        binary = self.installed("/usr/bin/vantrel")
        dynamic = run(["readelf", "-d", binary]).stdout
        self.assertNotIn("RPATH", dynamic)
        self.assertNotIn("RUNPATH", dynamic)
        with open(binary, "rb") as f:
            data = f.read()
        for tree in {SOURCE, os.path.realpath(SOURCE), BUILD, os.path.realpath(BUILD)}:
            self.assertNotIn(tree.encode(), data, "the installed binary names " + tree)

    def test_installed_app_starts_and_matches_its_desktop_file(self):
        entry = self.desktop_entry()
        self.assertEqual(entry["Exec"].split()[0], "vantrel")
        site = self.site({"/": self.fixture("hello.html")})
        # The installed files are the only ones of Vantrel the app can find.
        share = self.installed("/usr/share")
        app = self.start(site.url, binary=self.installed("/usr/bin/vantrel"),
                         extra_env={"XDG_DATA_DIRS": share + ":/usr/share"})
        window = app.window()
        app.wait_log(r"page: loaded in-app in-app-linux")
        self.assertEqual(self.display.xprop(window, "_NET_WM_NAME").split(" = ", 1)[1].strip(),
                         '"%s"' % entry["Name"])
        # The dock groups the window with its launcher by WM_CLASS: the instance is
        # the desktop file's id, the class its StartupWMClass.
        self.assertEqual(self.display.xprop(window, "WM_CLASS").split(" = ", 1)[1].strip(),
                         '"%s", "%s"' % (APP_ID, entry["StartupWMClass"]))
        # A dark title bar: the window asks the window manager for the dark variant.
        self.assertIn('= "dark"', self.display.xprop(window, "_GTK_THEME_VARIANT"))
        icon = run(["xprop", "-len", "2", "-id", str(window), "_NET_WM_ICON"], env=self.display.env()).stdout
        self.assertIn("_NET_WM_ICON(CARDINAL) = ", icon)


if __name__ == "__main__":
    unittest.main()
