#!/usr/bin/env bash
# Processor time of the application process over 30 s (or SECONDS) with the
# loopback page shown and nothing happening, read from /proc/<pid>/stat.
#   bench/idle.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${2:-build}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" -j2 --target vantrel >/dev/null
exec python3 bench/user_bench.py idle "$build/vantrel" "${1:-30}"
