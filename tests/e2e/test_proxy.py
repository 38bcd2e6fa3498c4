"""The desktop's proxy setting: a site reachable only through an HTTP proxy named
in the desktop's settings (GNOME's proxy keys, read through GLib's settings from
a keyfile), where the probe and the page arrive; an update from a plain-http site
that is not on this machine is refused before anything is fetched."""
import hashlib
import http.client
import http.server
import json
import os
import shutil
import stat
import tempfile
import threading
import unittest
import urllib.parse

from harness import BINARY, AppTestCase, free_port

# A name that never resolves: the site can only be reached through the proxy.
SITE = "http://site.invalid/"


class Proxy:
    """A loopback HTTP proxy that forwards every request for site.invalid to the
    real loopback server and records (method, absolute URL)."""

    def __init__(self, target_port):
        self.requests = []
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def forward(self):
                with proxy.lock:
                    proxy.requests.append((self.command, self.path))
                address = urllib.parse.urlsplit(self.path)
                if address.hostname != "site.invalid":
                    self.send_error(502)
                    return
                path = address.path + ("?" + address.query if address.query else "")
                connection = http.client.HTTPConnection("127.0.0.1", target_port, timeout=30)
                try:
                    connection.request(self.command, path or "/")
                    answer = connection.getresponse()
                    body = answer.read()
                finally:
                    connection.close()
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in ("connection", "transfer-encoding", "server", "date"):
                        self.send_header(name, value)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            do_GET = forward
            do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def seen(self):
        with self.lock:
            return list(self.requests)


class DesktopProxy(AppTestCase):
    def desktop_proxy(self, port):
        """GNOME's manual HTTP proxy setting, in the keyfile GLib's settings read."""
        folder = os.path.join(self.home.config, "glib-2.0", "settings")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "keyfile"), "w", encoding="utf-8") as f:
            f.write("[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='127.0.0.1'\nport=%d\n" % port)
        # GLib takes the desktop's proxy settings from GNOME's keys on a GNOME desktop.
        return {"GSETTINGS_BACKEND": "keyfile", "XDG_CURRENT_DESKTOP": "GNOME"}

    def test_probe_and_page_arrive_through_the_desktops_proxy_and_a_plain_http_update_is_refused(self):
        # A copy of the binary, so that the update's file is made beside it.
        folder = tempfile.mkdtemp(prefix="vantrel-e2e-proxy-")
        self.addCleanup(shutil.rmtree, folder, True)
        executable = os.path.join(folder, "vantrel")
        shutil.copyfile(BINARY, executable)
        os.chmod(executable, stat.S_IRWXU)

        # A complete offer: only the page URL's scheme stops the run.
        offered = b"not the program\n" * 4096
        manifest = json.dumps({"linux": {"Version": "1.9", "File": "vantrel-1.9",
                                         "Sha256": hashlib.sha256(offered).hexdigest(), "Size": len(offered)}})
        site = self.site({"/": self.fixture("update.html"), "/downloads/app.json": manifest,
                          "/downloads/vantrel-1.9": offered})
        proxy = Proxy(site.port)
        self.addCleanup(proxy.stop)

        app = self.start(SITE, binary=executable, extra_env=self.desktop_proxy(proxy.port))

        def reported_error():
            for _, path in site.seen():
                states = urllib.parse.unquote(path.partition("/report?")[2]).split(",")
                for state in states:
                    if state.startswith("error:"):
                        return state
            return None
        try:
            error = app.wait_for(reported_error, 40, "the update's end, reported by the page")
        except AssertionError as e:
            raise AssertionError("%s\nthrough the proxy: %s\nat the site: %s" % (e, proxy.seen(), site.seen())) from None
        # Anyone on the path of plain http could hand over the program: refused.
        self.assertEqual(error, "error:Updates need a secure connection to the site (https).")

        seen = proxy.seen()
        for request in (("HEAD", SITE), ("GET", SITE)):
            self.assertIn(request, seen)
        for request in (("GET", SITE + "downloads/app.json"), ("GET", SITE + "downloads/vantrel-1.9")):
            self.assertNotIn(request, seen)
        self.assertNotIn("site not reachable", self.home.log())
        self.assertFalse(os.path.exists(executable + ".new"))
        app.stop()


if __name__ == "__main__":
    unittest.main()
