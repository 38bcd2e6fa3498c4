#!/usr/bin/env python3
"""Measures NDI video end to end (not a test): the real application against the
simulated NDI runtime with one 1920x1080 source at 60 frames a second, and a page
that opens it with a box of 960x540 and asks for the next frame once it is done
with one. Side by side in each rendering mode:

  - the app with bench/pages/ndi_draw.html, which draws every frame as a site
    does (strips decoded from their data URLs, drawn into a 960x540 canvas), or
    with --count, bench/pages/ndi_count.html, which only counts them;
  - the minimal WebKitGTK program (bench/minimal_webview.cpp, sandboxed like the
    app) drawing the same strips, kept from the app's run, 30 times a second from
    memory (bench/pages/strips_draw.html).

Prints frames per second drawn and the processor time of each program and every
process it started (web, network, bwrap, xdg-dbus-proxy), each named, and the
ratios. The simulated runtime makes every frame of the source in the app's
receiver thread and reports that work (VANTREL_NDI_SIM_STATS); the app's figures
and ratios are printed as measured and less that work, named as such.
Compositing "off" is VANTREL_RENDERING=cpu and minimal_webview --cpu;
"on" is VANTREL_RENDERING=gpu and the minimal program's default.

With --hidden, the app alone with the drawing page under a window manager
(openbox): measured with its window shown, then minimised, the stream open all
along (the page's timers run on; the receiver holds its frames).

    cmake --build build --target vantrel minimal_webview ndi_sim_full
    python3 bench/ndi_measure.py [seconds] [off|on|both] [--count | --hidden]
"""
import os
import re
import subprocess
import sys
import time

root = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, root)
os.environ.setdefault("VANTREL_BINARY", os.path.join(os.path.dirname(root), "build", "vantrel"))

import user_bench  # noqa: E402
from user_bench import TimedSite, TreeCpu, harness, load_average, stop_session  # noqa: E402

BUILD = os.path.join(os.path.dirname(root), "build")


def page(name):
    with open(os.path.join(root, "pages", name), encoding="utf-8") as f:
        return f.read()


def reports(site):
    """(time, frames drawn so far) of each report of the page."""
    return [(t, int(m.group(1))) for t, _, path in site.since(0) for m in [re.match(r"/count\?n=(\d+)$", path)]
            if m]


def drawn(site):
    """The last count the page reported, or None."""
    found = reports(site)
    return found[-1][1] if found else None


def source_work(path):
    """(processor seconds, frames) the simulated runtime has spent making frames so
    far, from its stats file (VANTREL_NDI_SIM_STATS); None without one."""
    if not path:
        return None
    for _ in range(3):  # a read can meet the runtime's rewrite half-way
        try:
            with open(path, encoding="ascii") as f:
                m = re.match(r"render_cpu_ns=(\d+) frames=(\d+)\n$", f.read())
        except OSError:
            return None
        if m:
            return int(m.group(1)) / 1e9, int(m.group(2))
    return None


def measure(site, pid, label, seconds, stats=None):
    """Frames/s and the processor time of the program's tree over `seconds`, once
    frames flow and after 2 s to settle; with `stats`, also the simulated source's
    own work in that window as a share of one core (see source_work)."""
    harness.wait_until(lambda: (drawn(site) or 0) > 0 or any(p.startswith("/failed") for _, _, p in site.since(0)),
                       90, what="the first frame")
    failed = [p for _, _, p in site.since(0) if p.startswith("/failed")]
    if failed:
        sys.exit("NDI failed: " + failed[0])
    time.sleep(2)
    cpu = TreeCpu(pid, label)
    before = source_work(stats)
    cpu.start()
    time.sleep(seconds)
    cpu.stop()
    after = source_work(stats)
    cpu.source = None
    if before and after:
        cpu.source = ((after[0] - before[0]) / cpu.wall * 100, (after[1] - before[1]) / cpu.wall)
    # Frames/s between the page's last report before the window and its first after it.
    t0, t1 = cpu.t0, cpu.t0 + cpu.wall
    harness.wait_until(lambda: reports(site)[-1][0] >= t1, 10, what="the page's next report")
    found = reports(site)
    first = [r for r in found if r[0] <= t0][-1]
    last = next(r for r in found if r[0] >= t1)
    return (last[1] - first[1]) / (last[0] - first[0]), cpu


def start_hd_app(display, home, site, mode):
    """The app on the site with one simulated 1080p60 source: (app, its stats file)."""
    config = os.path.join(home.root, "ndi-sim.conf")
    with open(config, "w") as f:
        f.write("[HD]\nwidth=1920\nheight=1080\nfps=60\n")
    stats = os.path.join(home.root, "ndi-sim-stats")
    env = {"NDI_RUNTIME_DIR_V6": os.path.join(BUILD, "tests", "ndi_runtime"), "VANTREL_NDI_SIM": config,
           "VANTREL_NDI_SIM_STATS": stats, "VANTREL_RENDERING": "cpu" if mode == "off" else "gpu"}
    return harness.App(display, home, site.url, env), stats


def run_app(display, mode, seconds, count_only):
    home = harness.Home()
    site = TimedSite({"/": page("ndi_count.html" if count_only else "ndi_draw.html")})
    app, stats = start_hd_app(display, home, site, mode)
    try:
        fps, cpu = measure(site, app.pid, "app", seconds, stats)
        if not count_only:
            harness.wait_until(lambda: "/strips" in site.posted, 30, what="the strips")
        rendering = next((line.split(" ", 2)[2] for line in home.log().splitlines() if " rendering: " in line), "?")
        return fps, cpu, site.posted.get("/strips"), rendering
    finally:
        app.stop()
        site.stop()
        home.remove()


def run_hidden(display, mode, seconds):
    """The app with the drawing page: (frames/s, processor time) with its window
    shown, then the same minimised."""
    home = harness.Home()
    site = TimedSite({"/": page("ndi_draw.html")})
    app, stats = start_hd_app(display, home, site, mode)
    try:
        shown = measure(site, app.pid, "app", seconds, stats)
        window = app.window()
        display.xdotool("windowminimize", "--sync", str(window))
        harness.wait_until(lambda: display.hidden(window), 10, what="the window minimised")
        time.sleep(2)
        cpu = TreeCpu(app.pid, "app")
        before, first = source_work(stats), drawn(site)
        cpu.start()
        time.sleep(seconds)
        cpu.stop()
        after, last = source_work(stats), drawn(site)
        cpu.source = ((after[0] - before[0]) / cpu.wall * 100, (after[1] - before[1]) / cpu.wall) \
            if before and after else None
        return shown, ((last - first) / cpu.wall, cpu)
    finally:
        app.stop()
        site.stop()
        home.remove()


def run_minimal(display, mode, seconds, strips):
    home = harness.Home()
    site = TimedSite({"/": page("strips_draw.html"), "/strips": strips.decode()})
    flags = ["--cpu"] if mode == "off" else []
    p = subprocess.Popen([os.path.join(BUILD, "bench", "minimal_webview"), "--sandbox", *flags, site.url],
                         env=display.env(home.env()), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        return measure(site, p.pid, "minimal_webview", seconds)
    finally:
        stop_session(p)
        site.stop()
        home.remove()


def main(argv):
    count_only = "--count" in argv
    hidden = "--hidden" in argv
    argv = [a for a in argv if a not in ("--count", "--hidden")]
    seconds = float(argv[1]) if len(argv) > 1 else 10.0
    modes = {"off": ["off"], "on": ["on"], "both": ["off", "on"]}[argv[2] if len(argv) > 2 else "both"]
    display = harness.Display(window_manager=hidden)
    try:
        print("%s; %d cores; %.0f s each" % (load_average(), os.cpu_count(), seconds), flush=True)
        for mode in modes:
            if hidden:
                print("compositing %s" % mode)
                for state, (fps, cpu) in zip(("shown", "minimised"), run_hidden(display, mode, seconds)):
                    print("  app, drawing page, window %s: %.1f frames/s, %s" % (state, fps, cpu.line()))
                    if cpu.source:
                        print("    of which the simulated source making frames: %.1f %%; less it: %.1f %%"
                              % (cpu.source[0], cpu.total - cpu.source[0]), flush=True)
                continue
            fps, cpu, strips, rendering = run_app(display, mode, seconds, count_only)
            print("compositing %s (%s)" % (mode, rendering))
            print("  app, %s page: %.1f frames/s, %s" % ("counting" if count_only else "drawing", fps, cpu.line()),
                  flush=True)
            # The simulated runtime renders every frame of the source (60/s) in the
            # app's receiver thread; a real runtime spends its own time there
            # instead (receiving and decoding the stream), which is not the app's.
            source = cpu.source[0] if cpu.source else None
            if source is not None:
                print("  of which the simulated source making frames: %.1f %% (%.0f frames/s made); "
                      "app less the simulated source: all processes %.1f %%, app process %.1f %%"
                      % (source, cpu.source[1], cpu.total - source, cpu.shares.get("app", 0) - source), flush=True)
            if count_only:
                continue
            mfps, mcpu = run_minimal(display, mode, seconds, strips)
            print("  minimal program, same strips at 30/s: %.1f frames/s, %s" % (mfps, mcpu.line()))

            def ratios(total):
                per_frame = (total / fps) / (mcpu.total / mfps) if fps and mfps and mcpu.total else float("nan")
                return total / mcpu.total, per_frame
            print("  app/minimal as measured: processor time %.2f, per frame drawn %.2f" % ratios(cpu.total),
                  flush=True)
            if source is not None:
                print("  app/minimal less the simulated source: processor time %.2f, per frame drawn %.2f"
                      % ratios(cpu.total - source), flush=True)
        print(load_average() + " at the end")
    finally:
        display.stop()


if __name__ == "__main__":
    main(sys.argv)
