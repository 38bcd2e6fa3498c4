#!/usr/bin/env python3
"""What users feel, measured on the real binaries under Xvfb against a loopback page.

  user_bench.py startup APP MINIMAL [RUNS]   start to the page's first subresource request,
                                             the app and the minimal WebKitGTK program (plain
                                             and sandboxed) in turn, compositing on and off
  user_bench.py idle APP [SECONDS]           processor time of the app process and of every process it
                                             started, with the page shown
  user_bench.py messages PAGE_MESSAGES [N] [F]
                                             N small and F frame-sized (~100 KB) page-bound
                                             Messages through the real web view

Not a test: it prints figures and judges nothing. Uses tests/e2e/harness.py for
the display and the throw-away homes.
"""
import http.server
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

PAGE = ("<!doctype html><meta charset=utf-8><title>bench</title>"
        "<link rel=stylesheet href=/style.css><p>Start-up page.</p>")


class TimedSite:
    """A loopback server that records when each request arrives (monotonic clock)."""

    def __init__(self, pages):
        self.pages = pages
        self.posted = {}  # path -> the body of the last POST there
        self.requests = []
        self.lock = threading.Lock()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, body):
                with site.lock:
                    site.requests.append((time.monotonic(), self.command, self.path))
                page = site.pages.get(self.path.split("?", 1)[0])
                data = page.encode() if page is not None else b""
                self.send_response(200 if page is not None else 404)
                kind = "text/css" if self.path.endswith(".css") else "text/html; charset=utf-8"
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if body:
                    self.wfile.write(data)

            def do_GET(self):
                self.answer(True)

            def do_HEAD(self):
                self.answer(False)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with site.lock:
                    site.posted[self.path] = body
                self.answer(False)

        self.port = harness.free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/" % self.port

    def since(self, t0):
        with self.lock:
            return [(t - t0, method, path) for t, method, path in self.requests if t >= t0]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def stop_session(process):
    """Ends the process and the web engine's helpers it started (its own session)."""
    try:
        os.killpg(process.pid, 15)
        process.wait(5)
    except (subprocess.TimeoutExpired, ProcessLookupError):
        try:
            os.killpg(process.pid, 9)
        except ProcessLookupError:
            pass
        process.wait()


def one_start(display, site, command, home, env_extra=None):
    """Seconds from just before the process starts to each request of interest."""
    env = display.env(home.env())
    env["DODERE_DIRA_VIV"] = site.url
    env.pop("ZIVAZA_RERED", None)
    if env_extra:
        env.update(env_extra)
    t0 = time.monotonic()
    p = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        seen = harness.wait_until(
            lambda: (lambda r: r if any(path == "/style.css" for _, _, path in r) else None)(site.since(t0)),
            timeout=60, interval=0.005, what="the subresource request")
    finally:
        stop_session(p)
    first = {}
    for dt, method, path in seen:
        first.setdefault((method, path.split("?", 1)[0]), dt)
    return first


def startup(app, minimal, runs):
    display = harness.Display()
    site = TimedSite({"/": PAGE, "/style.css": "p { color: #333 }"})
    try:
        # "minimal+sandbox" is the minimal program with its web process in the same
        # bubblewrap sandbox as the application's: the sandbox's own share. Each runs
        # with compositing on (WebKitGTK's default; VANTREL_RENDERING=gpu for the app,
        # which would choose off on a machine without a GPU) and off (the hardware
        # acceleration policy "never": VANTREL_RENDERING=cpu, minimal_webview --cpu).
        contestants = []
        for mode, app_setting, flags in (("on", "gpu", []), ("off", "cpu", ["--cpu"])):
            contestants += [(("app", mode), [app], {"VANTREL_RENDERING": app_setting}),
                            (("minimal", mode), [minimal, *flags, site.url], None),
                            (("minimal+sandbox", mode), [minimal, "--sandbox", *flags, site.url], None)]
        results = {name: [] for name, _, _ in contestants}
        print(load_average() + " at the start", flush=True)
        for i in range(runs + 1):  # the first round warms the caches and is not counted
            for name, command, env in contestants:
                home = harness.Home()
                try:
                    first = one_start(display, site, command, home, env)
                finally:
                    home.remove()
                if i:
                    results[name].append(first)
                print("%s %s, compositing %s: %.0f ms" % ("run %d" % i if i else "warm-up", name[0], name[1],
                                                         first[("GET", "/style.css")] * 1000), flush=True)
        print()
        print(load_average() + " at the end")
        sub = {k: [r[("GET", "/style.css")] for r in v] for k, v in results.items()}

        def paired(a, b):
            return statistics.median([x / y for x, y in zip(sub[a], sub[b])])

        for mode in ("on", "off"):
            app_, minimal_, boxed = ("app", mode), ("minimal", mode), ("minimal+sandbox", mode)
            print("compositing %s, start to first subresource request, medians: app %.0f ms, minimal %.0f ms, "
                  "minimal+sandbox %.0f ms; median of paired ratios: app/minimal %.2f, app/minimal+sandbox %.2f, "
                  "minimal+sandbox/minimal %.2f (%d rounds)" % (
                      mode, statistics.median(sub[app_]) * 1000, statistics.median(sub[minimal_]) * 1000,
                      statistics.median(sub[boxed]) * 1000, paired(app_, minimal_), paired(app_, boxed),
                      paired(boxed, minimal_), len(sub[app_])))
        print("compositing off against on, median of paired ratios: app %.2f, minimal+sandbox %.2f" % (
            paired(("app", "off"), ("app", "on")), paired(("minimal+sandbox", "off"), ("minimal+sandbox", "on"))))
    finally:
        site.stop()
        display.stop()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime (fields 14 and 15)


# The engine's helpers by their full names (the kernel keeps 15 characters).
FULL_NAMES = {"WebKitWebProces": "WebKitWebProcess", "WebKitNetworkPr": "WebKitNetworkProcess",
              "xdg-dbus-proxy": "xdg-dbus-proxy"}


def process_tree(root):
    """{pid: name} of root and every process below it."""
    table = harness.processes()
    found = dict(harness.descendants(root, table))
    if root in table:
        found[root] = table[root][0]
    return found


class TreeCpu:
    """Processor time of a process and of every process it started (the web
    engine's web and network processes, bwrap, xdg-dbus-proxy), between start()
    and stop(), per process name. A helper that starts in between counts whole."""

    def __init__(self, root, label):
        self.root, self.label = root, label

    def sample(self):
        ticks = {}
        for pid, name in process_tree(self.root).items():
            try:
                ticks[pid] = (name, cpu_ticks(pid))
            except OSError:
                pass
        return ticks

    def start(self):
        self.before, self.t0 = self.sample(), time.monotonic()

    def stop(self):
        after, self.wall = self.sample(), time.monotonic() - self.t0
        tick = os.sysconf("SC_CLK_TCK")
        self.shares, self.counts = {}, {}
        for pid, (name, ticks) in after.items():
            name = self.label if pid == self.root else FULL_NAMES.get(name, name)
            spent = ticks - (self.before[pid][1] if pid in self.before else 0)
            self.shares[name] = self.shares.get(name, 0) + spent / tick / self.wall * 100
            self.counts[name] = self.counts.get(name, 0) + 1
        return self

    @property
    def total(self):
        return sum(self.shares.values())

    def line(self):
        """'all processes 45.0 % of one core: app 20.0 %, WebKitWebProcess 24.0 %, …'"""
        parts = ["%s%s %.1f %%" % (name, " (%d)" % self.counts[name] if self.counts[name] > 1 else "", share)
                 for name, share in sorted(self.shares.items(), key=lambda x: (x[0] != self.label, -x[1]))]
        return "all processes %.1f %% of one core: %s" % (self.total, ", ".join(parts))


def load_average():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def idle(app, seconds):
    display = harness.Display()
    site = TimedSite({"/": PAGE, "/style.css": "p { color: #333 }"})
    home = harness.Home()
    env = display.env(home.env())
    env["DODERE_DIRA_VIV"] = site.url
    p = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        harness.wait_until(lambda: any(path == "/style.css" for _, _, path in site.since(0)), timeout=60,
                           what="the page")
        time.sleep(5)  # let the first paint and the page's start settle
        cpu = TreeCpu(p.pid, "app")
        cpu.start()
        time.sleep(seconds)
        cpu.stop()
        print("idle over %.1f s with the page shown (%s): %s" % (cpu.wall, load_average(), cpu.line()))
        print("  " + next((line for line in home.log().splitlines() if " rendering: " in line), "no rendering line"))
    finally:
        stop_session(p)
        home.remove()
        site.stop()
        display.stop()


def messages(program, count, frames):
    with open(os.path.join(HERE, "pages", "messages.html"), encoding="utf-8") as f:
        page = f.read()
    display = harness.Display()
    site = TimedSite({"/": page})
    home = harness.Home()
    print(load_average())
    try:
        result = subprocess.run([program, site.url, str(count), str(frames)], env=display.env(home.env()),
                                capture_output=True, text=True, timeout=400)
        print(result.stdout, end="")
        if result.returncode:
            print(result.stderr[-2000:], end="", file=sys.stderr)
        return result.returncode
    finally:
        home.remove()
        site.stop()
        display.stop()


def main(argv):
    if len(argv) >= 4 and argv[1] == "startup":
        startup(argv[2], argv[3], int(argv[4]) if len(argv) > 4 else 7)
    elif len(argv) >= 3 and argv[1] == "idle":
        idle(argv[2], float(argv[3]) if len(argv) > 3 else 30.0)
    elif len(argv) >= 3 and argv[1] == "messages":
        return messages(argv[2], int(argv[3]) if len(argv) > 3 else 100000, int(argv[4]) if len(argv) > 4 else 0)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
