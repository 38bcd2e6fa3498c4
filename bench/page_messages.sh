#!/usr/bin/env bash
# N small page-bound Messages (default 100,000), then F frame-sized ones of about
# 100 KB (default 500), through the page bridge, the page script and a real
# WebKitGTK view (bench/page_messages.cpp) to a loopback page that counts what
# __dizodi.receive hands on and checks the order. A warm-up round comes first.
#   bench/page_messages.sh [N] [F] [BUILD_DIR]
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${3:-build}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" -j2 --target page_messages >/dev/null
exec python3 bench/user_bench.py messages "$build/bench/page_messages" "${1:-100000}" "${2:-500}"
