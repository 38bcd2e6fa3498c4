#!/usr/bin/env python3
"""What users feel, measured on the real binaries under Xvfb against a loopback page.

  user_bench.py startup APP MINIMAL [RUNS]   start to the page's first subresource request,
                                             the app and the minimal WebKitGTK program in turn
  user_bench.py idle APP [SECONDS]           processor time of the app process with the page shown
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
        # bubblewrap sandbox as the application's: the sandbox's own share.
        contestants = (("app", [app]), ("minimal", [minimal, site.url]),
                       ("minimal+sandbox", [minimal, "--sandbox", site.url]))
        results = {name: [] for name, _ in contestants}
        for i in range(runs + 1):  # the first round warms the caches and is not counted
            for name, command in contestants:
                home = harness.Home()
                try:
                    first = one_start(display, site, command, home)
                finally:
                    home.remove()
                if i:
                    results[name].append(first)
                line = ", ".join("%s %s %.0f ms" % (m, p, dt * 1000) for (m, p), dt in sorted(first.items(),
                                                                                             key=lambda x: x[1]))
                print("%s %s: %s" % ("run %d" % i if i else "warm-up", name, line), flush=True)
        sub = {k: [r[("GET", "/style.css")] for r in v] for k, v in results.items()}
        ratios = [a / b for a, b in zip(sub["app"], sub["minimal"])]
        print()
        for name, _ in contestants:
            keys = sorted({k for r in results[name] for k in r}, key=lambda k: statistics.median(
                r[k] for r in results[name] if k in r))
            parts = ["%s %s %.0f" % (k[0], k[1], statistics.median(r[k] for r in results[name] if k in r) * 1000)
                     for k in keys]
            print("median ms, %s: %s" % (name, ", ".join(parts)))
        print("start to first subresource request, median: app %.0f ms, minimal %.0f ms; "
              "ratio of medians %.2f, median of paired ratios %.2f (%d pairs)" % (
                  statistics.median(sub["app"]) * 1000, statistics.median(sub["minimal"]) * 1000,
                  statistics.median(sub["app"]) / statistics.median(sub["minimal"]), statistics.median(ratios),
                  len(ratios)))
        boxed = [a / b for a, b in zip(sub["minimal+sandbox"], sub["minimal"])]
        print("the sandbox's share: minimal+sandbox %.0f ms, median of paired ratios to minimal %.2f; "
              "app against minimal+sandbox, median of paired ratios %.2f" % (
                  statistics.median(sub["minimal+sandbox"]) * 1000, statistics.median(boxed),
                  statistics.median([a / b for a, b in zip(sub["app"], sub["minimal+sandbox"])])))
    finally:
        site.stop()
        display.stop()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime (fields 14 and 15)


def session_pids(sid):
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.getsid(int(name)) == sid:
                    pids.append(int(name))
            except OSError:
                pass
    return pids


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
        tick = os.sysconf("SC_CLK_TCK")
        others = [q for q in session_pids(p.pid) if q != p.pid]
        before = cpu_ticks(p.pid), {q: cpu_ticks(q) for q in others}
        t0 = time.monotonic()
        time.sleep(seconds)
        wall = time.monotonic() - t0
        after = cpu_ticks(p.pid), {q: cpu_ticks(q) for q in others if os.path.exists("/proc/%d" % q)}
        app_share = (after[0] - before[0]) / tick / wall * 100
        helpers = sum(after[1][q] - before[1][q] for q in after[1] if q in before[1]) / tick / wall * 100
        print("idle over %.1f s with the page shown: app process %.2f %% of one core "
              "(%d ticks of 1/%d s); the web engine's %d helper processes together %.2f %%" % (
                  wall, app_share, after[0] - before[0], tick, len(others), helpers))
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
