#!/usr/bin/env bash
# Processor time of the application process over 30 s (or SECONDS) with the
# loopback page shown and nothing happening, read from /proc/<pid>/stat.
#   bench/idle.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${2:-build}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" -j2 --target vantrel >/dev/null
exec python3 bench/user_bench.py idle "$build/vantrel" "${1:-30}"
