"""Self-update in the real application: a page asks for it, a copy of the binary
replaces itself with the site's newer version, restarts and tidies up."""
import hashlib
import http.server
import json
import os
import shutil
import signal
import stat
import tempfile
import threading
import unittest
import urllib.parse

from harness import BINARY, AppTestCase, wait_until


class HeldDownloadSite:
    """A loopback site whose download sends its first `sent` bytes, then holds
    the connection open until stopped: an update caught mid-download."""

    def __init__(self, pages, download, body, sent):
        self.release = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                data = body if path == download else pages.get(path)
                if data is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = data.encode() if isinstance(data, str) else data
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if path != download:
                    self.wfile.write(data)
                    return
                self.wfile.write(data[:sent])
                self.wfile.flush()
                site.release.wait(120)

        http.server.ThreadingHTTPServer.daemon_threads = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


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
    def copy_of_app(self):
        """(folder, path, bytes) of a copy of the app in a folder of its own, the
        file an update replaces; the folder goes after the test."""
        folder = tempfile.mkdtemp(prefix="vantrel-e2e-update-")
        self.addCleanup(shutil.rmtree, folder, True)
        executable = os.path.join(folder, "vantrel")
        shutil.copyfile(BINARY, executable)
        os.chmod(executable, stat.S_IRWXU)
        with open(executable, "rb") as f:
            return folder, executable, f.read()

    def stop_process(self, pid):
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def test_page_update_restarts_into_the_new_version(self):
        _, executable, old_bytes = self.copy_of_app()
        new_bytes = old_bytes + b"\nversion marker 1.9\n"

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

    def test_closing_during_a_download_leaves_no_partial_file(self):
        folder, executable, old_bytes = self.copy_of_app()
        new_bytes = old_bytes + b"\nversion marker 1.9\n"
        manifest = json.dumps({"linux": {"Version": "1.9", "File": "vantrel-1.9",
                                         "Sha256": hashlib.sha256(new_bytes).hexdigest(), "Size": len(new_bytes)}})
        site = HeldDownloadSite({"/": self.fixture("update.html"), "/downloads/app.json": manifest},
                                "/downloads/vantrel-1.9", new_bytes, 1 << 20)
        self.addCleanup(site.stop)
        app = self.start(site.url, binary=executable)

        def held():
            # The download is written under a name of its own, ".vantrel.new-XXXXXX".
            for name in os.listdir(folder):
                if name.startswith(".vantrel.new-"):
                    try:
                        return os.path.getsize(os.path.join(folder, name)) >= 1 << 20
                    except OSError:
                        return False
            return False
        wait_until(held, what="the partial download")
        self.display.close_window(app)
        self.assertEqual(app.wait_exit(), 0)
        with open(executable, "rb") as f:
            self.assertEqual(f.read(), old_bytes)
        self.assertEqual(sorted(os.listdir(folder)), ["vantrel"])


if __name__ == "__main__":
    unittest.main()
