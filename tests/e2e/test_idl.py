"""The Web Bluetooth interfaces as the W3C's own interface test sees them, inside
the real app: testharness.js and idlharness.js (npm wpt-runner) run the
standard's IDL (npm @webref/idl) in a top-level page of the page URL's origin,
and the page posts every subtest's result back to the server that serves it."""
import http.server
import json
import os
import threading
import unittest

from harness import AppTestCase, free_port, wait_until

NODE_MODULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "js", "node_modules")
RESOURCES = os.path.join(NODE_MODULES, "wpt-runner", "testharness")
INTERFACES = os.path.join(NODE_MODULES, "@webref", "idl")

# The files the page loads, by the paths idlharness.js and the page ask for.
FILES = {
    "/resources/testharness.js": os.path.join(RESOURCES, "testharness.js"),
    "/resources/WebIDLParser.js": os.path.join(RESOURCES, "webidl2", "lib", "webidl2.js"),
    "/resources/idlharness.js": os.path.join(RESOURCES, "idlharness.js"),
}
for name in ("bluetooth", "dom", "html", "permissions"):
    FILES["/interfaces/%s.idl" % name] = os.path.join(INTERFACES, name + ".idl")

# The objects of each interface the harness checks besides the interface
# objects: what the page reaches through navigator and the application.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Web Bluetooth interfaces</title>
<script src="/resources/testharness.js"></script>
<script src="/resources/WebIDLParser.js"></script>
<script src="/resources/idlharness.js"></script>
</head><body><div id="log"></div>
<script>
setup({ explicit_timeout: true });
add_completion_callback((tests, status) => {
  const results = tests.map((t) => ({ name: t.name, status: t.status, message: t.message }));
  fetch('/results', { method: 'POST', body: JSON.stringify({ status: status.status, message: status.message, results }) });
});
idl_test(['bluetooth'], ['dom', 'html', 'permissions'], (idl_array) => {
  idl_array.add_objects({
    Navigator: ['navigator'],
    Bluetooth: ['navigator.bluetooth'],
    BluetoothDevice: ['window.vuvozaVez.device("C0:FF:EE:00:00:01")'],
    BluetoothRemoteGATTServer: ['window.vuvozaVez.device("C0:FF:EE:00:00:01").gatt'],
    ValueEvent: ['new ValueEvent("availabilitychanged", { value: true })'],
  });
});
</script></body></html>
"""

# testharness.js's subtest states.
PASS, FAIL, TIMEOUT, NOTRUN, PRECONDITION_FAILED = 0, 1, 2, 3, 4

# Subtests the app cannot pass, by name, with the reason why. None today.
EXPECTED_FAILURES = {}


class HarnessSite:
    """A loopback server of the test page and its files, which keeps the
    results the page posts."""

    def __init__(self):
        self.results = None
        self.lock = threading.Lock()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send(self, status, body, kind):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path == "/":
                    self.send(200, PAGE.encode(), "text/html; charset=utf-8")
                elif path in FILES:
                    with open(FILES[path], "rb") as f:
                        kind = "text/javascript" if path.endswith(".js") else "text/plain"
                        self.send(200, f.read(), kind + "; charset=utf-8")
                else:
                    self.send(404, b"", "text/plain")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(min(length, 8 << 20))
                if self.path == "/results":
                    with site.lock:
                        site.results = json.loads(body)
                self.send(204, b"", "text/plain")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.server.server_address[1]

    def posted(self):
        with self.lock:
            return self.results

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Interfaces(AppTestCase):
    def test_the_standard_idl_harness_passes_inside_the_app(self):
        missing = [path for path in FILES.values() if not os.path.isfile(path)]
        self.assertEqual(missing, [], "run 'npm ci' in tests/js (scripts/setup.sh --test)")
        site = HarnessSite()
        self.addCleanup(site.stop)
        self.start(site.url, extra_env={"VANTREL_SIMULATED_BLUETOOTH": "no-adapter"})
        posted = wait_until(site.posted, timeout=180, what="the harness's results")

        self.assertEqual(posted["status"], 0, posted.get("message"))
        results = posted["results"]
        failed = {r["name"]: r["message"] for r in results if r["status"] != PASS}
        unexpected = {name: message for name, message in failed.items() if name not in EXPECTED_FAILURES}
        self.assertEqual(unexpected, {}, "\n".join("%s: %s" % item for item in sorted(unexpected.items())))
        # An expected failure that passes now comes off the list.
        self.assertEqual(sorted(set(EXPECTED_FAILURES) - set(failed)), [])
        # The harness really ran the interfaces: a broken IDL fetch leaves only a few.
        names = {r["name"] for r in results}
        self.assertGreater(len(names), 200)
        for wanted in ("BluetoothDevice interface: attribute gatt",
                       "Bluetooth interface: navigator.bluetooth must inherit property \"requestDevice(optional RequestDeviceOptions)\" with the proper type",
                       "ValueEvent interface object length"):
            self.assertIn(wanted, names)


if __name__ == "__main__":
    unittest.main()
