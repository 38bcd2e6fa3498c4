"""Self-update in the real application: a page asks for it, a copy of the binary
replaces itself with the site's newer version, restarts and tidies up."""
import hashlib
import json
import os
import shutil
import signal
import stat
import tempfile
import unittest
import urllib.parse

from harness import BINARY, AppTestCase, wait_until


def after_update_process(old_pid):
    """The pid of the process started with "--after-update <old_pid>", if any."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args[1:3] == [b"--after-update", str(old_pid).encode()]:
            return int(entry)
    return None


class Update(AppTestCase):
    def stop_process(self, pid):
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def test_page_update_restarts_into_the_new_version(self):
        folder = tempfile.mkdtemp(prefix="vantrel-e2e-update-")
        self.addCleanup(shutil.rmtree, folder, True)
        executable = os.path.join(folder, "vantrel")
        shutil.copyfile(BINARY, executable)
        os.chmod(executable, stat.S_IRWXU)
        with open(executable, "rb") as f:
            new_bytes = f.read() + b"\nversion marker 1.9\n"

        def manifest(version):
            return json.dumps({"linux": {"Version": version, "File": "vantrel-1.9",
                                         "Sha256": hashlib.sha256(new_bytes).hexdigest(), "Size": len(new_bytes)}})
        pages = {"/": self.fixture("update.html"), "/downloads/app.json": manifest("1.9"),
                 "/downloads/vantrel-1.9": new_bytes}
        site = self.site(pages)
        old = self.start(site.url, binary=executable)

        # Once the file has been fetched, the site offers nothing newer, so the
        # restarted copy's own page ends its check at "current".
        wait_until(lambda: ("GET", "/downloads/vantrel-1.9") in site.seen(), what="the download")
        pages["/downloads/app.json"] = manifest("1.8")

        def reported():
            for method, path in reversed(site.seen()):
                if path.startswith("/report?"):
                    states = urllib.parse.unquote(path[len("/report?"):]).split(",")
                    if "restarting" in states:
                        return states
            return None
        states = wait_until(reported, what="the page seeing \"restarting\"")
        self.assertEqual(states[0], "checking")
        self.assertEqual(states[1], "downloading:0")
        self.assertEqual(states[-3:], ["downloading:1", "installing", "restarting"])
        fractions = [float(s.split(":")[1]) for s in states[1:-2]]
        self.assertEqual(fractions, sorted(fractions))

        # The old instance closes as a closed window does; the new one takes over.
        self.assertEqual(old.wait_exit(), 0)
        new_pid = wait_until(lambda: after_update_process(old.pid), what="the restarted process")
        self.addCleanup(self.stop_process, new_pid)
        window = wait_until(lambda: self.display.window_of(old, new_pid), what="the new process's window")
        self.assertTrue(window)
        self.assertEqual(os.readlink("/proc/%d/exe" % new_pid), executable)
        with open(executable, "rb") as f:
            self.assertEqual(f.read(), new_bytes)
        wait_until(lambda: not os.path.exists(executable + ".old"), what="the old file to go")
        self.assertFalse(os.path.exists(executable + ".new"))
        # The restarted copy is the single instance and works: its page checks again.
        wait_until(lambda: any(p == "/report?" + urllib.parse.quote("checking,current", safe="")
                               or urllib.parse.unquote(p) == "/report?checking,current"
                               for _, p in site.seen()), what="the new page's check")
        self.assertTrue(os.path.exists(os.path.join(self.home.app_folder, "window.json")))


if __name__ == "__main__":
    unittest.main()
