#!/usr/bin/env bash
# Start to the page's first subresource request: the application against the
# minimal GTK 3 + WebKitGTK program (bench/minimal_webview.cpp) on the same
# loopback page, in turn, under one Xvfb. Prints each run, the medians and the ratio.
#   bench/startup.sh [RUNS] [BUILD_DIR]     (default 7 runs each after one warm-up, build/)
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${2:-build}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" -j2 --target vantrel minimal_webview >/dev/null
exec python3 bench/user_bench.py startup "$build/vantrel" "$build/bench/minimal_webview" "${1:-7}"
