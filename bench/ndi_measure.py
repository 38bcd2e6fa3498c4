#!/usr/bin/env python3
"""Measures NDI video end to end (not a test): the real application against the
simulated NDI runtime with one 1920x1080 source at 60 frames a second, and a page
that opens it with a box of 960x540 and asks for the next frame as soon as one
arrives. Prints the frames per second delivered to the page and the CPU use of
the application's own process (not the web engine's).

    cmake --build build && python3 bench/ndi_measure.py [seconds]
"""
import os
import re
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
os.environ.setdefault("VANTREL_BINARY", os.path.join(root, "build", "vantrel"))

import harness  # noqa: E402

PAGE = """<!doctype html><meta charset="utf-8"><title>NDI measure</title><script>
  const log = (text) => window.chrome.webview.postMessage(JSON.stringify({ t: 'log', text }));
  let count = 0, opened = false;
  vuvozaVez.addEventListener('ndi', (event) => {
    const m = event.data;
    if (m.op === 'status' && !m.ok) log('measure failed ' + m.error);
    if (m.op === 'sources' && !opened && m.names.includes('HD')) {
      opened = true;
      vuvozaVez.ndi({ op: 'open', id: 1, name: 'HD', w: 960, h: 540 });
      vuvozaVez.ndi({ op: 'next', id: 1 });
    }
    if (m.op === 'frame') {
      vuvozaVez.ndi({ op: 'next', id: 1 });
      count += 1;
      if (count === 1) log('measure first ' + m.w + 'x' + m.h);
    }
  });
  setInterval(() => log('measure count ' + count), 500);
  vuvozaVez.ndi({ op: 'find' });
</script>"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def counts(home):
    return [int(n) for n in re.findall(r"page: measure count (\d+)$", home.log(), re.M)]


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    sim_dir = os.path.join(root, "build", "tests", "ndi_runtime")
    display = harness.Display()
    home = harness.Home()
    site = harness.Site({"/": PAGE}).start()
    config = os.path.join(home.root, "ndi-sim.conf")
    with open(config, "w") as f:
        f.write("[HD]\nwidth=1920\nheight=1080\nfps=60\n")
    app = harness.App(display, home, site.url, {"NDI_RUNTIME_DIR_V6": sim_dir, "VANTREL_NDI_SIM": config})
    try:
        first = harness.wait_until(lambda: re.search(r"page: measure (first \S+|failed .*)$", home.log(), re.M),
                                   60, what="the first frame").group(1)
        if first.startswith("failed"):
            sys.exit("NDI " + first)
        time.sleep(2)  # settle
        start_count, start_cpu, start = counts(home)[-1], cpu_seconds(app.pid), time.monotonic()
        time.sleep(seconds)
        end_count, end_cpu, end = counts(home)[-1], cpu_seconds(app.pid), time.monotonic()
        elapsed = end - start
        print("frame size          %s" % first.split()[1])
        print("frames/s delivered  %.1f (goal >= 30, cap 40)" % ((end_count - start_count) / elapsed))
        print("application CPU     %.0f%% of one core (%d cores)" % (100 * (end_cpu - start_cpu) / elapsed,
                                                                     os.cpu_count()))
    finally:
        app.stop()
        site.stop()
        display.stop()
        home.remove()


if __name__ == "__main__":
    main()
