#!/usr/bin/env bash
# Installs what is missing, builds, serves the bundled demo site (demo/) on
# loopback and opens Vantrel on it, with simulated gimbals for its Bluetooth page
# and a simulated NDI camera for its NDI page.
#
# With a display, Vantrel runs until its window is closed. Without one, it runs
# under a private Xvfb: once the demo page is shown, a screenshot of the window
# is written to out/vantrel-screenshot.png (or $VANTREL_SCREENSHOT) and the
# application is closed.
#
# scripts/run.sh --real-bluez: the same against the real BlueZ instead of the
# simulated gimbals: bluetoothd and two emulated controllers in a throw-away VM
# (tests/real_bluez/vm.sh), the gimbal served by it as a real peripheral (its
# control FIFO is printed), Vantrel on this machine as bluetoothd's client; the
# VM's logs (bluetoothd's, btmon's, the gimbal's) are kept in out/real-bluez/.
# Needs root (the VM's bus bridge) and the test packages (scripts/setup.sh --test).
# Without a display it shows the demo page under Xvfb, screenshots it and ends,
# as above; with one, the demo's Bluetooth page finds "Gimbal B" and connects.
#
# scripts/run.sh --automation PATH: the demo with a scriptable radio instead of
# the simulated gimbals, driven by a script through the Unix socket at PATH
# (see docs/automation.md).
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
automation=
if [ "${1:-}" = --automation ]; then
  [ -n "${2:-}" ] || { echo "--automation needs the socket's path" >&2; exit 2; }
  automation=$(realpath -m -- "$2")
  shift 2
fi
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" = --real-bluez ]; then
  # Built before the VM starts, which then runs only as long as the demo.
  bash scripts/setup.sh --test
  cmake --preset default
  cmake --build --preset default -j2 --target all vantrel_offered
  # See tests/real_bluez/discover.py for the filter-less discovery beside the app's scan.
  exec tests/real_bluez/vm.sh --gimbal --discover --timeout "${VANTREL_REAL_BLUEZ_SECONDS:-3600}" \
    --logs "$root/out/real-bluez" -- \
    env VANTREL_SIMULATED_BLUETOOTH= VANTREL_RUN_BUILT=1 bash -c \
    'echo "gimbal control: $REAL_BLUEZ_GIMBAL_CONTROL (drop, out-of-range, in-range, name NAME, refuse-writes, accept-writes)"; exec "$0"' \
    "$root/scripts/run.sh"
fi

if [ -z "${VANTREL_RUN_BUILT:-}" ]; then
  bash scripts/setup.sh
  cmake --preset default
  cmake --build --preset default -j2 --target all vantrel_offered
fi

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${site:-}" ] || rm -rf "$site"
}
trap cleanup EXIT

# The demo site with a newer version on offer for its update page: the build
# vantrel_offered, the same program reporting version 1.9. Vantrel runs from a
# copy in out/, so that an update replaces the copy, not the build.
site=$(mktemp -d)
cp -r "$root/demo/." "$site/"
mkdir -p "$site/downloads" "$root/out/demo-app"
offered=$("$root/build/vantrel_offered" --version | cut -d' ' -f2)
cp "$root/build/vantrel_offered" "$site/downloads/vantrel-$offered"
printf '{"linux":{"Version":"%s","File":"vantrel-%s","Sha256":"%s","Size":%s}}\n' "$offered" "$offered" \
  "$(sha256sum "$site/downloads/vantrel-$offered" | cut -d' ' -f1)" "$(stat -c %s "$site/downloads/vantrel-$offered")" \
  >"$site/downloads/app.json"
rm -f "$root/out/demo-app/vantrel"
cp "$root/build/vantrel" "$root/out/demo-app/vantrel"
binary="$root/out/demo-app/vantrel"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port" >/dev/null 2>&1 &
pids+=($!)
export DODERE_DIRA_VIV="http://127.0.0.1:$port/"
# The demo drives simulated gimbals unless told otherwise; set
# VANTREL_SIMULATED_BLUETOOTH= (empty) to use the computer's own Bluetooth.
export VANTREL_SIMULATED_BLUETOOTH="${VANTREL_SIMULATED_BLUETOOTH-1}"
# NDI comes from the simulated runtime built with the tests unless told
# otherwise; set NDI_RUNTIME_DIR_V6= (empty) to use an installed NDI runtime.
export NDI_RUNTIME_DIR_V6="${NDI_RUNTIME_DIR_V6-$root/build/tests/ndi_runtime}"
echo "demo site: $DODERE_DIRA_VIV"
if [ -n "$automation" ]; then
  export VANTREL_BLUETOOTH_AUTOMATION="$automation"
  echo "Bluetooth automation socket: $automation"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  status=0
  "$binary" || status=$?
  # After an update the restarted copy runs on its own; keep serving it.
  while pgrep -f -- "^$binary --after-update" >/dev/null; do sleep 1; done
  exit $status
fi

# No display: a private X server the size of the window.
fd_file=$(mktemp)
exec {displayfd}<>"$fd_file"
Xvfb -displayfd "$displayfd" -nolisten tcp -noreset -screen 0 1280x800x24 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.1; done
exec {displayfd}>&-
export DISPLAY=":$(head -n1 "$fd_file")"
rm -f "$fd_file"
[ "$DISPLAY" != ":" ] || { echo "Xvfb did not start" >&2; exit 1; }

log="${XDG_DATA_HOME:-$HOME/.local/share}/Vantrel/log.txt"
rm -f "$log"
"$binary" &
app=$!
pids+=($app)

shown=
for _ in $(seq 600); do
  if grep -q "page: demo page shown" "$log" 2>/dev/null; then shown=1; break; fi
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
[ -f "$log" ] && cat "$log"
if [ -z "$shown" ]; then
  echo "the demo page was not shown" >&2
  exit 1
fi

shot="${VANTREL_SCREENSHOT:-$root/out/vantrel-screenshot.png}"
mkdir -p "$(dirname "$shot")"
import -window root "$shot"
echo "screenshot: $shot"

# SIGTERM closes the window as the user would: the placement is saved, status 0.
kill -TERM "$app"
wait "$app" && echo "Vantrel ended with status 0"
