"""Runs the real binary under Xvfb or a headless Wayland compositor against real
loopback HTTP servers.

Each test gets its own display (Xvfb, optionally with the openbox window
manager, or weston with its headless backend), its own home and XDG folders,
and servers it starts and stops itself. Every wait is for a condition, with a
bounded deadline.
"""
import contextlib
import ctypes
import http.server
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("VANTREL_BINARY", "")
# Set by scripts/test.sh --sanitize asan: the folder where every process of a
# sanitizer build writes the report of a fault (an ASan error, a leak, undefined
# behaviour) before it ends.
SANITIZER_REPORTS = os.environ.get("VANTREL_SANITIZER_REPORTS", "")
# A sanitizer build ends more slowly: its leak check reads the whole heap.
STOP_WAIT = 60 if SANITIZER_REPORTS else 5
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")


def wait_until(condition, timeout=40.0, interval=0.05, what="condition"):
    """Returns the first truthy value of condition(), or fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


@contextlib.contextmanager
def held(pid):
    """Stops process `pid` (SIGSTOP) for the block, as a busy machine can: what
    reaches it meanwhile waits in its queues."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def processes():
    """{pid: (name, parent pid, session id)} of every process now running; one
    that ends while /proc is read is left out."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name is between the first "(" and the last ")": it may hold either.
        fields = stat[stat.rindex(")") + 2:].split()
        found[int(entry)] = (stat[stat.index("(") + 1:stat.rindex(")")], int(fields[1]), int(fields[3]))
    return found


def descendants(pid, table=None):
    """(pid, name) of every process below pid, from table (a processes() snapshot)
    or from a new one."""
    table = processes() if table is None else table
    children = {}
    for child, (_, parent, _) in table.items():
        children.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append((child, table[child][0]))
            todo.append(child)
    return found


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, env=None, timeout=30):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)


# ---------------------------------------------------------------------------
# X display
# ---------------------------------------------------------------------------

def end_process(process, wait=5):
    """Asks a process to end, and kills it when it has not within `wait` seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(wait)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


class Display:
    """An Xvfb server (1920x1080 unless `screen` says otherwise), with openbox when
    a window manager is wanted."""

    def __init__(self, window_manager=False, screen="1920x1080x24"):
        self.processes = []
        self.screen = screen
        self.window_manager = None
        read, write = os.pipe()
        # -noreset: by default the server resets when its last client leaves, and a
        # client connecting during the reset is turned away ("cannot open display"),
        # as a test's next start can be right after its last app closed.
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset",
                                 "-screen", "0", screen],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.processes.append(xvfb)
        number = b""
        with os.fdopen(read, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    self.stop()
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        if window_manager:
            try:
                wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.processes.append(wm)
                self.window_manager = wm
                # openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it has
                # loaded its theme, which on a first start builds the font cache and
                # takes seconds; a window mapped meanwhile is never managed (nor
                # shown). Its desktops and theme on the root window say it has started.
                def started():
                    return ("window id" in self.xprop_root("_NET_SUPPORTING_WM_CHECK") and
                            "=" in self.xprop_root("_NET_NUMBER_OF_DESKTOPS") and
                            "=" in self.xprop_root("_OB_THEME"))
                wait_until(started, timeout=60, what="openbox")
            except BaseException:
                self.stop()
                raise

    def env(self, extra=None):
        e = dict(os.environ)
        e["DISPLAY"] = self.name
        e.pop("WAYLAND_DISPLAY", None)
        if extra:
            e.update(extra)
        return e

    def stop(self):
        for p in reversed(self.processes):
            end_process(p)
        self.processes = []

    def xdotool(self, *args):
        return run(["xdotool", *args], env=self.env())

    def xprop_root(self, prop):
        return run(["xprop", "-root", prop], env=self.env()).stdout

    def xprop(self, window, prop):
        return run(["xprop", "-id", str(window), prop], env=self.env()).stdout

    def windows(self, pid=None, name=None):
        args = ["search", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", str(pid)]
        if name is not None:
            args += ["--name", name]
        else:
            args += ["--name", "."]
        out = self.xdotool(*args).stdout.split()
        return [int(w) for w in out]

    def geometry(self, window):
        """(x, y, width, height) of the window as xdotool reports it."""
        out = self.xdotool("getwindowgeometry", str(window)).stdout
        pos = re.search(r"Position: (-?\d+),(-?\d+)", out)
        size = re.search(r"Geometry: (\d+)x(\d+)", out)
        if not pos or not size:
            return None
        return (int(pos.group(1)), int(pos.group(2)), int(size.group(1)), int(size.group(2)))

    def active_window(self):
        m = re.search(r"window id # (0x[0-9a-f]+)", self.xprop_root("_NET_ACTIVE_WINDOW"))
        return int(m.group(1), 16) if m else None

    def hidden(self, window):
        return "_NET_WM_STATE_HIDDEN" in self.xprop(window, "_NET_WM_STATE")

    def send_close_request(self, window):
        """WM_DELETE_WINDOW, the close request a window manager sends for the close button."""
        self._client_message(window, b"WM_PROTOCOLS", [b"WM_DELETE_WINDOW", 0])

    @contextlib.contextmanager
    def _xlib(self):
        """(libX11, a connection to this display), closed after the block."""
        x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        dpy = x.XOpenDisplay(self.name.encode())
        if not dpy:
            raise RuntimeError("cannot open " + self.name)
        try:
            yield x, dpy
            x.XFlush(dpy)
        finally:
            x.XCloseDisplay(dpy)

    def _client_message(self, window, message_type, data, root=False):
        """Sends a 32-bit ClientMessage; atom names in `data` are interned. To the
        root window (for the window manager) when `root`, else to the window."""
        with self._xlib() as (x, dpy):
            event = _XEvent()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = x.XInternAtom(dpy, message_type, 0)
            event.xclient.format = 32
            for i, value in enumerate(data):
                event.xclient.data[i] = x.XInternAtom(dpy, value, 0) if isinstance(value, bytes) else value
            if root:
                mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
                x.XSendEvent(dpy, x.XDefaultRootWindow(dpy), 0, mask, ctypes.byref(event))
            else:
                x.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))

    @contextlib.contextmanager
    def covered(self):
        """Another client's window over the whole screen for the block, unmanaged
        (override-redirect) so that no window manager moves or frames it."""
        with self._xlib() as (x, dpy):
            class Attributes(ctypes.Structure):
                _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                            ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                            ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                            ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                            ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                            ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                            ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong),
                            ("cursor", ctypes.c_ulong)]
            x.XCreateWindow.restype = ctypes.c_ulong
            x.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                                        ctypes.c_ulong, ctypes.c_void_p]
            for name in ("XMapRaised", "XDestroyWindow"):
                getattr(x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
            attributes = Attributes(override_redirect=1)
            width, height = (int(v) for v in self.screen.split("x")[:2])
            cover = x.XCreateWindow(dpy, x.XDefaultRootWindow(dpy), 0, 0, width, height, 0, 0, 1, None,
                                    1 << 9, ctypes.byref(attributes))  # InputOutput, CWOverrideRedirect
            x.XMapRaised(dpy, cover)
            x.XFlush(dpy)
            try:
                yield
            finally:
                x.XDestroyWindow(dpy, cover)

    def maximize(self, window):
        """Asks the window manager to maximise the window, as its maximise button does."""
        self._client_message(window, b"_NET_WM_STATE", [1, b"_NET_WM_STATE_MAXIMIZED_VERT",
                                                          b"_NET_WM_STATE_MAXIMIZED_HORZ", 1], root=True)

    def unmaximize(self, window):
        """Asks the window manager to restore the window from maximised."""
        self._client_message(window, b"_NET_WM_STATE", [0, b"_NET_WM_STATE_MAXIMIZED_VERT",
                                                          b"_NET_WM_STATE_MAXIMIZED_HORZ", 1], root=True)

    def announce_maximized(self, window):
        """Sets the window's _NET_WM_STATE to maximised, the first of the two steps
        by which the window manager maximises a window (the resize is the second)."""
        with self._xlib() as (x, dpy):
            atoms = (ctypes.c_ulong * 2)(x.XInternAtom(dpy, b"_NET_WM_STATE_MAXIMIZED_VERT", 0),
                                         x.XInternAtom(dpy, b"_NET_WM_STATE_MAXIMIZED_HORZ", 0))
            x.XChangeProperty(dpy, window, x.XInternAtom(dpy, b"_NET_WM_STATE", 0), 4, 32, 0, atoms, 2)  # XA_ATOM, PropModeReplace

    def maximized(self, window):
        state = self.xprop(window, "_NET_WM_STATE")
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def clipboard(self):
        return run(["xclip", "-o", "-selection", "clipboard"], env=self.env()).stdout

    # What the tests ask of any display (see Weston for the same on Wayland).
    def window_of(self, app, pid=None):
        """The window of process `pid` (app's own by default), or None."""
        return (self.windows(pid=pid or app.pid, name="^Vantrel$") or [None])[0]

    def close_window(self, app):
        """The user's close: the close request the window manager sends."""
        self.send_close_request(app.window())


def wayland_env(socket_name, runtime, extra=None):
    """The environment of a client of the compositor listening on socket_name in
    runtime (XDG_RUNTIME_DIR): GTK on Wayland only, the protocol logged."""
    e = dict(os.environ)
    e.pop("DISPLAY", None)
    e["WAYLAND_DISPLAY"] = socket_name
    e["GDK_BACKEND"] = "wayland"
    e["WAYLAND_DEBUG"] = "client"
    if extra:
        e.update(extra)
    e["XDG_RUNTIME_DIR"] = runtime
    return e


class Weston:
    """weston with its headless backend on a socket of its own, in `runtime`.
    Clients started through env() log their requests to the compositor
    (WAYLAND_DEBUG) on standard error."""

    def __init__(self, runtime):
        self.runtime = runtime
        self.socket = "wayland-vantrel"
        self.log = open(os.path.join(runtime, "weston.log"), "w+")
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"):
            env.pop(name, None)
        env["XDG_RUNTIME_DIR"] = runtime
        self.process = subprocess.Popen(
            # pixman and --debug: a renderer whose output can be read back, and the
            # screenshooter protocol.
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug", "--socket=" + self.socket,
             "--idle-time=0", "--width=1920", "--height=1080", "--no-config"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(os.path.join(runtime, self.socket)) or self.process.poll() is not None,
                       timeout=30, what="weston's socket")
            if self.process.poll() is not None:
                raise RuntimeError("weston ended: " + self.output())
        except BaseException:
            self.stop()
            raise

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def env(self, extra=None):
        return wayland_env(self.socket, self.runtime, extra)

    def screenshot(self):
        """(width, height, pixel) of the whole output, from weston-screenshooter."""
        folder = tempfile.mkdtemp(dir=self.runtime)
        try:
            subprocess.run(["weston-screenshooter"], cwd=folder, env=self.env(), check=True, timeout=60,
                           capture_output=True)
            return image_pixels(os.path.join(folder, os.listdir(folder)[0]))
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def window_of(self, app, pid=None):
        """The xdg toplevel that process `pid` (app's own by default) made and the
        compositor configured, as "xdg_toplevel@N", or None. A process that app
        started (the restart after an update) writes to app's standard error: its
        toplevel is the second one named there."""
        text = app.error_output()
        named = list(re.finditer(r'(xdg_toplevel@\d+)\.set_app_id\("app\.vantrel\.Vantrel"\)', text))
        wanted = 1 if pid is None or pid == app.pid else 2
        if len(named) < wanted:
            return None
        toplevel = named[wanted - 1]
        if not re.search(r"xdg_surface@\d+\.ack_configure\(", text[toplevel.end():]):
            return None
        return toplevel.group(1)

    def close_window(self, app):
        """A client cannot be closed from outside on weston: the termination
        request, which the application handles as the user's close."""
        app.process.terminate()

    def stop(self):
        end_process(self.process)
        self.log.close()


# The display backends a suite can run on: name -> display made in a test's home.
BACKENDS = {
    "x11": lambda case: Display(case.window_manager, case.screen),
    "wayland": lambda case: Weston(case.home.runtime),
}


# ---------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------

class Redirect:
    """A page of a Site that answers 302 to location."""

    def __init__(self, location):
        self.location = location


class Site:
    """A loopback HTTP server that serves `pages` (path -> HTML text) and records
    every request as (method, path). It can stop and start again on its port.
    Pages are sent with `cache_control` (none when it is None). With
    `script_pause` (seconds), a page's bytes before its first "<script" go at
    once and the rest that much later, as on a slow network: the document has
    started, and its page script said "hello", before the page's own script
    arrives. That first part is padded with a comment to 1 KiB, as the engine
    hands nothing to the parser before it has 512 bytes to sniff the type from.
    A page that is a Redirect answers with it. Each request's headers are kept too (headers()); a request for which
    `hold(headers)` is true gets no answer until the site stops."""

    def __init__(self, pages, port=None, host="127.0.0.1", cache_control="no-store", script_pause=0, hold=None,
                 tls=None):
        self.pages = pages
        self.tls = tls  # (certificate file, key file): served over https
        self.cache_control = cache_control
        self.script_pause = script_pause
        self.host = host
        self.port = port or free_port()
        self.requests = []
        self.request_headers = []
        self.hold = hold
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.server = None
        self.thread = None

    @property
    def url(self):
        return "%s://%s:%d/" % ("https" if self.tls else "http", self.host, self.port)

    def start(self):
        site = self
        self.stopping.clear()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, body):
                path = self.path.split("?", 1)[0]
                with site.lock:
                    site.requests.append((self.command, self.path))
                    site.request_headers.append(dict(self.headers.items()))
                if site.hold and site.hold(self.headers):
                    site.stopping.wait(60)
                    return
                page = site.pages.get(path)
                if page is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if isinstance(page, Redirect):
                    self.send_response(302)
                    self.send_header("Location", page.location)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = page.encode() if isinstance(page, str) else page
                split = data.find(b"<script") if site.script_pause else -1
                first = data[:split] if split > 0 else b""
                if first:
                    data = data[split:]
                    first += b"<!--" + b" " * max(0, 1024 - 7 - len(first)) + b"-->"
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(first) + len(data)))
                if site.cache_control:
                    self.send_header("Cache-Control", site.cache_control)
                self.end_headers()
                if not body:
                    return
                if first:
                    self.wfile.write(first)
                    self.wfile.flush()
                    time.sleep(site.script_pause)
                self.wfile.write(data)

            def do_GET(self):
                self.answer(True)

            def do_HEAD(self):
                self.answer(False)

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer((self.host, self.port), Handler)
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.server:
            self.stopping.set()
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def seen(self):
        with self.lock:
            return list(self.requests)

    def headers(self):
        """The headers of each request seen, in the order of seen()."""
        with self.lock:
            return list(self.request_headers)


# ---------------------------------------------------------------------------
# The application
# ---------------------------------------------------------------------------

class Home:
    """A throw-away home with its own XDG folders."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vantrel-e2e-")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.data, self.config, self.runtime):
            os.makedirs(d, mode=0o700)

    @property
    def app_folder(self):
        return os.path.join(self.data, "Vantrel")

    @property
    def log_file(self):
        return os.path.join(self.app_folder, "log.txt")

    @property
    def placement_file(self):
        return os.path.join(self.app_folder, "window.json")

    def env(self):
        return {"HOME": self.root, "XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config,
                "XDG_RUNTIME_DIR": self.runtime, "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
                "DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}

    def log(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class App:
    """One run of the binary."""

    def __init__(self, display, home, page_url, extra_env=None, args=(), binary=None, wrapper=()):
        env = display.env(home.env())
        env["DODERE_DIRA_VIV"] = page_url
        env.pop("ZIVAZA_RERED", None)
        if extra_env:
            env.update(extra_env)
        self.display = display
        self.home = home
        self.stderr = tempfile.TemporaryFile()
        # A wrapper (a command that ends by exec'ing the binary with its arguments) keeps the pid.
        self.process = subprocess.Popen([*wrapper, binary or BINARY, *args], env=env, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr,
                                        start_new_session=True)

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def window(self, timeout=40):
        return self.wait_for(lambda: self.display.window_of(self), timeout, "the Vantrel window")

    def wait_log(self, pattern, timeout=40):
        regex = re.compile(pattern, re.M)
        return self.wait_for(lambda: regex.search(self.home.log()), timeout, "log line " + pattern)

    def wait_for(self, condition, timeout, what):
        """wait_until, and when it times out, what the application was doing."""
        try:
            return wait_until(condition, timeout, what=what)
        except AssertionError as e:
            state = "running" if self.running() else "ended with %s" % self.process.poll()
            raise AssertionError("%s; the application %s\nlog.txt:\n%s\nstandard error:\n%s%s" % (
                e, state, self.home.log()[-3000:], self.error_output()[-3000:], self.threads())) from None

    def threads(self):
        """Where each of the app's threads waits, by its name, as far as /proc tells;
        empty once the app has ended."""
        rows = []
        for tid in sorted(os.listdir("/proc/%d/task" % self.pid), key=int) if self.running() else []:
            fields = []
            for name in ("comm", "wchan", "syscall"):
                try:
                    with open("/proc/%d/task/%s/%s" % (self.pid, tid, name)) as f:
                        fields.append(f.read().strip().split(" ")[0])
                except OSError:
                    fields.append("?")
            rows.append("  %s %s: waits in %s (system call %s)" % (tid, *fields))
        return "\nthreads:\n" + "\n".join(rows) if rows else ""

    def wait_exit(self, timeout=40):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the application did not end")

    def error_output(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def stop(self):
        if self.running():
            # The whole session: the web engine's helper processes go with it.
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(STOP_WAIT)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.process.wait()
        self.stderr.close()


def page_lines(log_text):
    """The texts of the "page: …" records, in order."""
    return [m.group(1) for m in re.finditer(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d page: (.*)$", log_text, re.M)]


class BluetoothPageLines:
    """The "bt …" lines a Bluetooth test page logs, and waits for them; mixed into
    an AppTestCase. A page line "failed …" ends a wait at once."""
    bt_timeout = 40

    def all_bt_lines(self):
        return [line[3:] for line in page_lines(self.home.log()) if line.startswith("bt ")]

    def bt_lines(self):
        return self.all_bt_lines()

    def bt_starting(self, prefix):
        return [line for line in self.bt_lines() if line.startswith(prefix)]

    def wait_bt(self, pattern, timeout=None):
        """The first page line matching pattern."""
        regex = re.compile(pattern)

        def found():
            lines = self.bt_lines()
            failed = [line for line in lines if line.startswith("failed ")]
            if failed:
                self.fail("the page reported: " + failed[0])
            return next((line for line in lines if regex.search(line)), None)
        return self.waited(found, timeout or self.bt_timeout, what="page line bt " + pattern)

    def waited(self, condition, timeout, what=""):
        return wait_until(condition, timeout, what=what)


class AppTestCase(unittest.TestCase):
    """Gives each test a display, a home and cleans up what it started. The
    display is X11 unless `backend` names another in BACKENDS."""

    backend = "x11"
    window_manager = False
    screen = "1920x1080x24"

    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.skipTest("VANTREL_BINARY does not name the built executable")
        if self.backend == "wayland" and not shutil.which("weston"):
            self.skipTest("weston is not installed (scripts/setup.sh --test)")
        if SANITIZER_REPORTS:
            # Registered first, so it runs last: after every process has ended.
            before = set(os.listdir(SANITIZER_REPORTS))
            self.addCleanup(self.check_sanitizer_reports, before)
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.display = BACKENDS[self.backend](self)
        self.addCleanup(self.display.stop)

    def check_sanitizer_reports(self, before):
        """Fails the test when a process wrote a sanitizer report while it ran."""
        found = sorted(set(os.listdir(SANITIZER_REPORTS)) - before)
        if found:
            texts = []
            for name in found:
                with open(os.path.join(SANITIZER_REPORTS, name), encoding="utf-8", errors="replace") as f:
                    texts.append("== %s\n%s" % (name, f.read()))
            self.fail("sanitizer reports:\n" + "\n".join(texts))

    def site(self, pages, **kw):
        s = Site(pages, **kw).start()
        self.addCleanup(s.stop)
        return s

    def start(self, page_url, home=None, extra_env=None, args=(), binary=None, wrapper=()):
        app = App(self.display, home or self.home, page_url, extra_env, args, binary, wrapper)
        self.addCleanup(app.stop)
        return app

    def fixture(self, name):
        with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
            return f.read()


def screenshot(display, window):
    """(width, height, pixel) of the window's pixels, from ImageMagick's import."""
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        subprocess.run(["import", "-window", str(window), f.name], env=display.env(), check=True, timeout=60,
                       capture_output=True)
        return image_pixels(f.name)


def colour_centre(display, window, colour, rows=80, least=50):
    """The centre of the pixels of `colour` in the window's top `rows` rows (a bar's
    button), or None when fewer than `least` of them are there."""
    width, height, pixel = screenshot(display, window)
    found = [(x, y) for y in range(0, min(rows, height)) for x in range(0, width, 2)
             if all(abs(a - b) < 12 for a, b in zip(pixel(x, y), colour))]
    if len(found) < least:
        return None
    xs, ys = [x for x, _ in found], [y for _, y in found]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def image_pixels(path, env=None):
    """(width, height, pixel(x, y) -> (r, g, b)) of an image file, read through ImageMagick."""
    data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], env=env, check=True, timeout=60,
                          capture_output=True).stdout
    # P6: magic, width, height, maximum value, one blank, then the pixels.
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while data[at:at + 1] and not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at])
    width, height, pixels = int(fields[1]), int(fields[2]), data[at + 1:]

    def pixel(x, y):
        i = (y * width + x) * 3
        return tuple(pixels[i:i + 3])
    return width, height, pixel


def on_backend(case_class, backend, tests, module):
    """A copy of the suite `case_class`, defined in `module`, that runs only
    `tests` (method names) on `backend`: the same test code against another display."""
    fields = {"backend": backend, "__module__": module, "__qualname__": None}
    for name in dir(case_class):
        if name.startswith("test") and name not in tests:
            fields[name] = None  # not callable: the loader leaves it out
    missing = [t for t in tests if not callable(getattr(case_class, t, None))]
    if missing:
        raise AttributeError("%s has no %s" % (case_class.__name__, ", ".join(missing)))
    title = case_class.__name__ + "On" + backend.capitalize()
    fields["__qualname__"] = title
    return type(title, (case_class,), fields)
