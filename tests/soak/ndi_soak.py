#!/usr/bin/env python3
"""NDI soak through the real application: the simulated NDI runtime with one
1920x1080 source at 60 frames a second, and a page that opens it with a box of
960x540 and asks for the next frame as soon as one arrives, FRAMES frames in
all. Every SEGMENT frames the page closes the receiver, waits 1.5 s and opens it
again, so receivers start and end several times.

    ndi_soak.py FRAMES SEGMENT      (build/ by default; VANTREL_BINARY and
                                     VANTREL_NDI_SIM_DIR name others)

Checks:
- every frame the page gets is 960x540 with strips and a time stamp, and the page
  never waits 20 s for a frame it asked for;
- every frame is given back: each receiver's end in the simulated runtime's record
  shows no frame still out and no frame given back twice or unknown;
- the application's resident memory settles in the first segment: its highest
  in any later segment exceeds its highest in the second by at most RSS_BOUND_KIB
  (20 MiB). The runtime is a library in the application, and each of its
  receivers keeps a pool of 8 MiB source frames (1920x1080x4) whose size, two or
  three, depends on timing, so a segment's highest varies by a frame; highest
  against highest, because closing a receiver frees its pool;
- with the receiver closed, the application has no more threads of its own or
  open files after the last segment than after the first. Its own threads (the
  NDI worker's, receivers', encoder's; std::thread) carry the process's name;
  the libraries' threads carry theirs and are listed but not counted, as they
  start and end on their own: GLib's pool ("pool-…"), the web engine's garbage
  collector ("HeapHelper", "… Collector Thread"), which starts later in a run.
Prints one line of figures; exits 1 when a check fails.
"""
import os
import re
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
os.environ.setdefault("VANTREL_BINARY", os.path.join(root, "build", "vantrel"))

import harness  # noqa: E402

RSS_BOUND_KIB = 20 * 1024
STALL_S = 20

PAGE = """<!doctype html><meta charset="utf-8"><title>NDI soak</title><script>
  const log = (text) => window.chrome.webview.postMessage(JSON.stringify({ t: 'log', text: 'soak ' + text }));
  const FRAMES = %(frames)d, SEGMENT = %(segment)d;
  let count = 0, id = 0, opened = false, bad = 0;
  function open() {
    id += 1;
    vuvozaVez.ndi({ op: 'open', id, name: 'HD', w: 960, h: 540 });
    vuvozaVez.ndi({ op: 'next', id });
  }
  vuvozaVez.addEventListener('ndi', (event) => {
    const m = event.data;
    if (m.op === 'status' && !m.ok) log('failed ' + m.error);
    if (m.op === 'error') log('failed ' + m.error);
    if (m.op === 'sources' && !opened && m.names.includes('HD')) {
      opened = true;
      vuvozaVez.ndi({ op: 'find', on: false });
      open();
    }
    if (m.op !== 'frame' || m.id !== id) return;
    count += 1;
    if (m.w !== 960 || m.h !== 540 || !Array.isArray(m.strips) || m.strips.length === 0 ||
        typeof m.ts !== 'number') {
      bad += 1;
      if (bad <= 3) log('bad frame ' + m.w + 'x' + m.h + ' strips=' + (m.strips && m.strips.length) + ' ts=' + m.ts);
    }
    if (count %% SEGMENT === 0 || count === FRAMES) {
      vuvozaVez.ndi({ op: 'close', id });
      log('closed ' + id + ' count ' + count);
      if (count < FRAMES) setTimeout(open, 1500);
      else log('done ' + count + ' bad ' + bad);
      return;
    }
    vuvozaVez.ndi({ op: 'next', id });
  });
  setInterval(() => log('count ' + count), 500);
  vuvozaVez.ndi({ op: 'find' });
</script>"""


def thread_names(pid):
    names = []
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def proc_counts(pid):
    """(resident KiB, its own threads, open files, all thread names) of a process."""
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))
    names = thread_names(pid)
    with open("/proc/%d/comm" % pid) as f:
        process = f.read().strip()
    own = [n for n in names if n == process]
    return rss, len(own), len(os.listdir("/proc/%d/fd" % pid)), names


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    segment = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    segments = (frames + segment - 1) // segment
    sim_dir = os.environ.get("VANTREL_NDI_SIM_DIR", os.path.join(root, "build", "tests", "ndi_runtime"))
    if not os.path.exists(os.path.join(sim_dir, "libndi.so.6")):
        sys.exit("ndi soak: no simulated runtime in " + sim_dir)

    display = harness.Display()
    home = harness.Home()
    site = harness.Site({"/": PAGE % {"frames": frames, "segment": segment}}).start()
    config = os.path.join(home.root, "ndi-sim.conf")
    record = os.path.join(home.root, "ndi-record.txt")
    with open(config, "w") as f:
        f.write("record=%s\n[HD]\nwidth=1920\nheight=1080\nfps=60\n" % record)
    app = harness.App(display, home, site.url, {"NDI_RUNTIME_DIR_V6": sim_dir, "VANTREL_NDI_SIM": config})
    failures = []

    def page(pattern):
        return re.findall(r"page: soak " + pattern + "$", home.log(), re.M)

    def ends():
        try:
            with open(record) as f:
                return [line.strip() for line in f if line.startswith("recv_destroy ")]
        except FileNotFoundError:
            return []

    started = time.monotonic()
    try:
        # Sampled every 0.2 s; after each close, once its receiver has ended, the
        # closed application's threads and open files.
        rss_by_segment = {}
        closed_samples = []
        last_count, last_progress = 0, time.monotonic()
        while True:
            log_failed = page(r"failed (.*)")
            if log_failed:
                failures.append("the page reported: " + log_failed[0])
                break
            if not app.running():
                failures.append("the application ended")
                break
            counts = [int(n) for n in page(r"count (\d+)")]
            count = max(counts) if counts else 0
            now = time.monotonic()
            if count > last_count:
                last_count, last_progress = count, now
            elif now - last_progress > STALL_S + (60 if count == 0 else 0):
                failures.append("no frame for %d s after %d" % (STALL_S, count))
                break
            rss = proc_counts(app.pid)[0]
            closed = len(page(r"closed \d+ count \d+"))
            if count > 0 and closed < segments:
                rss_by_segment[closed] = max(rss_by_segment.get(closed, 0), rss)
            if len(closed_samples) < closed and len(ends()) >= closed:
                time.sleep(0.3)  # the ended receiver's thread returns
                closed_samples.append(proc_counts(app.pid))
            if len(closed_samples) == segments:
                break
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        done = page(r"done (\d+) bad (\d+)")
        bad = int(done[0][1]) if done else -1
        received = int(done[0][0]) if done else last_count
        destroyed = ends()
        out = [d for d in destroyed if not re.search(r" video_out=0 bad_free=0$", d)]
        captures = sum(int(m) for d in destroyed for m in re.findall(r" captures=(\d+)", d))
        first, last = (closed_samples[0], closed_samples[-1]) if closed_samples else ((0, 0, 0, []), (0, 0, 0, []))
        warm = 1 if segments > 2 else 0
        rss_warm = rss_by_segment.get(warm, 0)
        rss_max = max([v for k, v in rss_by_segment.items() if k > warm] or [rss_warm])
        print("ndi soak: %d frames of 960x540 from 1920x1080p60 in %.0f s (%d receivers, %d captures); "
              "bad frames %d; receivers ended %d, with frames out or wrongly given back %d; "
              "RSS at most %d KiB in segment %d, at most %d KiB after (%+d KiB; by segment %s); closed: own threads %d -> %d "
              "(all %d -> %d), open files %d -> %d" % (
                  received, elapsed, segments, captures, bad, len(destroyed), len(out),
                  rss_warm, warm + 1, rss_max, rss_max - rss_warm,
                  "/".join(str(rss_by_segment[k]) for k in sorted(rss_by_segment)), first[1], last[1],
                  len(first[3]), len(last[3]), first[2], last[2]))
        if not failures:
            if received != frames or bad != 0:
                failures.append("the page did not get %d good frames" % frames)
            if len(destroyed) != segments:
                failures.append("%d receivers ended, not %d" % (len(destroyed), segments))
            for d in out:
                failures.append("a frame was not given back: " + d)
            if rss_max - rss_warm > RSS_BOUND_KIB:
                failures.append("resident memory grew by more than %d KiB" % RSS_BOUND_KIB)
            if last[1] > first[1]:
                failures.append("threads leaked; all threads %s after the first segment, %s after the last" % (
                    " ".join(first[3]), " ".join(last[3])))
            if last[2] > first[2]:
                failures.append("open files leaked")
    finally:
        app.stop()
        site.stop()
        display.stop()
        home.remove()
    for f in failures:
        print("ndi soak: FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
