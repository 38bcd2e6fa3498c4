#!/usr/bin/env python3
"""The advertisement flood through the real application: the simulated radio
(VANTREL_SIMULATED_BLUETOOTH, steered through its control FIFO) sends 1,000
advertisements a second from 200 devices for SECONDS while a page scans and
watches them, and measures its own 10 ms timer.

    flood_app_soak.py SECONDS [SETTLE]   (build/vantrel by default; VANTREL_BINARY
                                          names another; SETTLE defaults to 10 s)

The page reports once a second (a "page: flood report …" log line). Checks:
- the page's 10 ms timer never runs more than 100 ms late during the flood;
- the application's resident memory (its own process, sampled every 0.25 s) never
  exceeds what it was SETTLE seconds into the flood by more than RSS_BOUND_KIB;
- the 300 ms per-device limit: no device reaches the page more than
  SECONDS / 0.3 + 1 times (each advertises every 200 ms, so without the limit it
  would reach the page 5 times a second). The shortest gap the page sees between
  two advertisements of one device is printed but not checked: the bridge
  delivers in batches, so a batch that waited compresses the gaps of the
  advertisements in it (bluetooth_soak checks the gaps as the bridge sends them).
  The longest pause between two deliveries the page sees is printed too;
- every one of the 200 devices reaches the page, and most advertisements are
  passed on (each device advertises every 200 ms, so every second one).
Prints one line of figures; exits 1 when a check fails.
"""
import errno
import os
import re
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
os.environ.setdefault("VANTREL_BINARY", os.path.join(root, "build", "vantrel"))

import harness  # noqa: E402

DEVICES = 200
PER_SECOND = 1000
RSS_BOUND_KIB = 2 * 1024
STALL_LIMIT_MS = 100

PAGE = """<!doctype html><meta charset="utf-8"><title>Flood</title><script>
  const log = (text) => window.chrome.webview.postMessage(JSON.stringify({ t: 'log', text: 'flood ' + text }));
  // From the first flood advertisement on: the 10 ms timer's worst lateness, and
  // per device the count and the shortest gap between two advertisements.
  let start = null, lastTick = performance.now(), worst = 0, ticks = 0, advs = 0, shortest = Infinity;
  let lastAdv = 0, pause = 0;
  const devices = new Map();
  setInterval(() => {
    const now = performance.now();
    if (start !== null) {
      worst = Math.max(worst, now - lastTick - 10);
      ticks += 1;
    }
    lastTick = now;
  }, 10);
  vuvozaVez.scan((adv) => {
    if (typeof adv.name !== 'string' || !adv.name.startsWith('Flood ')) return;
    const now = performance.now();
    if (start === null) {
      start = now;
      lastTick = now;
      log('first');
    }
    advs += 1;
    if (now > lastAdv) {
      if (lastAdv > 0) pause = Math.max(pause, now - lastAdv);
      lastAdv = now;
    }
    const d = devices.get(adv.id);
    if (d) {
      shortest = Math.min(shortest, now - d.last);
      d.last = now;
      d.n += 1;
    } else {
      devices.set(adv.id, { last: now, n: 1 });
    }
  });
  setInterval(() => {
    if (start === null) return;
    let most = 0;
    for (const d of devices.values()) most = Math.max(most, d.n);
    log('report s=' + ((performance.now() - start) / 1000).toFixed(1) + ' advs=' + advs + ' devices=' +
        devices.size + ' shortest=' + (shortest === Infinity ? -1 : Math.round(shortest)) + ' most=' + most +
        ' worst=' + Math.round(worst) + ' ticks=' + ticks + ' pause=' + Math.round(pause));
  }, 1000);
  log('scanning');
</script>"""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def steer(fifo, line):
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ENXIO:
            raise RuntimeError("the simulated radio does not read its control FIFO")
        raise
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    settle = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    display = harness.Display()
    home = harness.Home()
    site = harness.Site({"/": PAGE}).start()
    fifo = os.path.join(home.root, "bt-control")
    os.mkfifo(fifo, 0o600)
    app = harness.App(display, home, site.url, {"VANTREL_SIMULATED_BLUETOOTH": "1",
                                                "VANTREL_SIMULATED_BLUETOOTH_CONTROL": fifo})
    failures = []
    try:
        harness.wait_until(lambda: "page: flood scanning" in home.log(), 90, what="the page")
        time.sleep(1)  # the scan reaches the radio
        steer(fifo, "flood %d %d" % (DEVICES, PER_SECOND))
        harness.wait_until(lambda: "page: flood first" in home.log(), 30, what="the first flood advertisement")
        start = time.monotonic()
        rss_settled = rss_max = None
        rss_first = rss_kib(app.pid)
        while time.monotonic() - start < seconds:
            if not app.running():
                failures.append("the application ended")
                break
            rss = rss_kib(app.pid)
            if time.monotonic() - start >= settle:
                if rss_settled is None:
                    rss_settled = rss_max = rss
                rss_max = max(rss_max, rss)
            time.sleep(0.25)
        time.sleep(1.2)  # the page's report for the last second
        steer(fifo, "flood off")
        reports = re.findall(r"page: flood report s=(\S+) advs=(\d+) devices=(\d+) shortest=(-?\d+) most=(\d+) "
                             r"worst=(-?\d+) ticks=(\d+) pause=(\d+)$", home.log(), re.M)
    finally:
        app.stop()
        site.stop()
        display.stop()
        home.remove()
    if not reports:
        print("flood (app): FAILED: the page never reported")
        return 1
    s, advs, devices, shortest, most, worst, ticks, pause = reports[-1]
    s, advs, devices, shortest, most, worst = float(s), int(advs), int(devices), int(shortest), int(most), int(worst)
    most_allowed = int(s / 0.3) + 1
    print("flood (app): %d advertisements/s from %d devices for %.0f s; the page got %d (%d devices, at most %d "
          "from one, allowed %d); shortest per-device gap on the page %d ms; longest pause between deliveries "
          "%s ms; worst 10 ms timer lateness %d ms (%s ticks); app RSS %d KiB at the start, %s KiB after %.0f s, at most %s KiB after that (%+d KiB)" % (
              PER_SECOND, DEVICES, s, advs, devices, most, most_allowed, shortest, pause, worst, ticks, rss_first,
              rss_settled, settle, rss_max, (rss_max or 0) - (rss_settled or 0)))
    if rss_settled is None:
        failures.append("the flood ended before memory settled")
    elif rss_max - rss_settled > RSS_BOUND_KIB:
        failures.append("the application's memory grew by more than %d KiB after %.0f s" % (RSS_BOUND_KIB, settle))
    if worst > STALL_LIMIT_MS:
        failures.append("the page's 10 ms timer stalled for more than %d ms" % STALL_LIMIT_MS)
    if most > most_allowed:
        failures.append("a device reached the page more often than every 300 ms")
    if devices != DEVICES:
        failures.append("not every device reached the page")
    # Each device advertises every 200 ms, so every second one passes: about 500 a second.
    if advs < s * PER_SECOND / 2 * 0.8:
        failures.append("fewer advertisements reached the page than the 300 ms limit lets through")
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    for f in failures:
        print("flood (app): FAILED: " + f + " (load average %s: the timer's lateness includes the machine's own "
              "scheduling)" % load if "timer" in f else "flood (app): FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
