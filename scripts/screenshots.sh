#!/usr/bin/env bash
# Makes the README's screenshots (docs/*.png) from the real application: the
# demo site served on loopback, simulated gimbals and the simulated NDI runtime,
# Vantrel under a private Xvfb the size of its window, one run per picture.
# Each page tells Vantrel's log when it is ready; the screen is then captured and
# shrunk to a small palette PNG.
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
root=$(pwd)
out="${1:-$root/docs}"
width=1100 height=720

cmake --preset default >/dev/null
cmake --build build -j2 --target vantrel vantrel_offered ndi_sim_full

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${work:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
work=$(mktemp -d)

# The demo site as scripts/run.sh serves it, with version 1.9 (vantrel_offered)
# on offer; Vantrel runs from a copy, so that no update can touch the build.
cp -r "$root/demo" "$work/site"
mkdir -p "$work/site/downloads" "$work/app"
cp "$root/build/vantrel_offered" "$work/site/downloads/vantrel-1.9"
printf '{"linux":{"Version":"1.9","File":"vantrel-1.9","Sha256":"%s","Size":%s}}\n' \
  "$(sha256sum "$work/site/downloads/vantrel-1.9" | cut -d' ' -f1)" "$(stat -c %s "$work/site/downloads/vantrel-1.9")" \
  >"$work/site/downloads/app.json"
cp "$root/build/vantrel" "$work/app/vantrel"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The new version is sent up to 60 % and then held, so that the update page's
# picture shows a download under way. "index.html?shot-download" is the overview
# page that, once shown, follows a link to a recording the server sends up to
# 40 % and then holds: the window's download bar under way.
/usr/bin/python3 - "$work/site" "$port" >/dev/null 2>&1 <<'PY' &
import functools, http.server, os, sys, time
site, port = sys.argv[1], int(sys.argv[2])
follow = b"<script>setTimeout(() => { location.href = '/recordings/studio-take-3.mov'; }, 300);</script></body>"

class Handler(http.server.SimpleHTTPRequestHandler):
    def send_held(self, data, part, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        for at in range(0, part, 1 << 16):
            self.wfile.write(data[at:min(at + (1 << 16), part)])
            self.wfile.flush()
            time.sleep(0.01)
        time.sleep(120)

    def do_GET(self):
        if self.path == "/index.html?shot-download":
            with open(os.path.join(site, "index.html"), "rb") as f:
                page = f.read().replace(b"</body>", follow)
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        if self.path == "/recordings/studio-take-3.mov":
            data = os.urandom(48 * 1000 * 1000)
            return self.send_held(data, len(data) * 4 // 10, "application/octet-stream")
        if self.path != "/downloads/vantrel-1.9":
            return super().do_GET()
        with open(os.path.join(site, "downloads", "vantrel-1.9"), "rb") as f:
            data = f.read()
        self.send_held(data, len(data) * 6 // 10, "application/octet-stream")

http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=site)).serve_forever()
PY
pids+=($!)

# A private X server, and private settings: the window fills the screen.
fd_file="$work/display"
exec {displayfd}<>"$fd_file"
Xvfb -displayfd "$displayfd" -nolisten tcp -noreset -screen 0 "${width}x${height}x24" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.1; done
exec {displayfd}>&-
export DISPLAY=":$(head -n1 "$fd_file")"
[ "$DISPLAY" != ":" ] || { echo "Xvfb did not start" >&2; exit 1; }
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache"
mkdir -p "$XDG_DATA_HOME/Vantrel"
# The simulated radio's control FIFO lets a gimbal walk out of range.
mkfifo "$work/radio"
export VANTREL_SIMULATED_BLUETOOTH=1 VANTREL_SIMULATED_BLUETOOTH_CONTROL="$work/radio"
export NDI_RUNTIME_DIR_V6="$root/build/tests/ndi_runtime"
unset VANTREL_NDI_SIM WAYLAND_DISPLAY
log="$XDG_DATA_HOME/Vantrel/log.txt"

# The overview page asking to show notifications when clicked (the engine takes
# such a request only from a user's action), for the permission bar's picture.
sed 's|</body>|<script>addEventListener("click", () => Notification.requestPermission());</script>\n</body>|' \
  "$work/site/index.html" >"$work/site/permission.html"

mkdir -p "$out"
# shot <page> <log line that says it is ready> <file> [radio command before the picture] [xdotool arguments before it]
# (the page's own lines in the log begin with "page: ")
shot() {
  printf '{"Left":0,"Top":0,"Right":%d,"Bottom":%d,"Maximized":false}\n' "$width" "$height" \
    >"$XDG_DATA_HOME/Vantrel/window.json"
  rm -f "$log"
  DODERE_DIRA_VIV="http://127.0.0.1:$port/$1" "$work/app/vantrel" &
  local app=$! ready=
  for _ in $(seq 300); do
    if grep -q -- "$2" "$log" 2>/dev/null; then ready=1; break; fi
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    cat "$log" 2>/dev/null || true
    kill -TERM "$app" 2>/dev/null || true
    wait "$app" || true
    echo "$1 was not shown" >&2
    return 1
  fi
  if [ -n "${4:-}" ]; then
    echo "$4" >"$work/radio"
    sleep 2.5
  fi
  if [ -n "${5:-}" ]; then
    # shellcheck disable=SC2086 # the arguments are words
    xdotool ${5}
    sleep 1
  fi
  sleep 0.3
  import -window root "$work/shot.png"
  kill -TERM "$app"
  wait "$app" || true
  # A palette of 64 colours keeps the dark chrome and text sharp at a fraction of the size.
  convert "$work/shot.png" -strip -dither None -colors 64 "PNG8:$out/$3"
  if command -v optipng >/dev/null; then optipng -quiet -o5 "$out/$3"; fi
  echo "$out/$3: $(stat -c %s "$out/$3") bytes"
}

shot index.html "page: demo page shown" overview.png
shot "bluetooth.html#shot-chooser" "page: bluetooth page shown" bluetooth-chooser.png
shot "bluetooth.html#shot-connected" "page: bluetooth page shown" bluetooth.png
shot "bluetooth.html#shot-connected" "page: bluetooth page shown" bluetooth-link-lost.png "out-of-range C0:FF:EE:00:00:01"
shot ndi.html "page: ndi page shown" ndi.png
shot "update.html#shot-downloading" "page: update page shown" update.png
shot "index.html?shot-download" "downloading studio-take-3.mov into" download.png
shot permission.html "page: demo page shown" permission.png "" "mousemove 550 680 click 1"
