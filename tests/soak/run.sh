#!/usr/bin/env bash
# Soak runs. The Bluetooth path (bluetooth_soak.cpp): the advertisement flood and
# connect churn. Through the real application under Xvfb: the advertisement flood
# while a page watches it (flood_app_soak.py), and NDI video from a 1080p60
# simulated source into a 960x540 box (ndi_soak.py).
# Full: 60 s of 1,000 advertisements/s from 200 devices, 500 connect cycles, the
# same 60 s flood through the application, and 10,000 NDI frames.
# --short (CI): 12 s and 50 cycles, a 25 s flood through the application, and
# 1,200 NDI frames.
#   tests/soak/run.sh [--short] [BUILD_DIR]   (default build/, preset "default")
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/../.."
short=false
[ "${1:-}" = "--short" ] && { short=true; shift; }
build=${1:-build}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" -j2 --target bluetooth_soak vantrel ndi_sim_full
soak="$build/tests/soak/bluetooth_soak"
builddir=$(realpath "$build")
export VANTREL_BINARY="$builddir/vantrel" VANTREL_NDI_SIM_DIR="$builddir/tests/ndi_runtime"
export PYTHONDONTWRITEBYTECODE=1
if $short; then
  "$soak" flood 12 200 1000
  "$soak" churn 50
  python3 tests/soak/flood_app_soak.py 25 10
  python3 tests/soak/ndi_soak.py 1200 400
else
  "$soak" flood 60 200 1000
  "$soak" churn 500
  python3 tests/soak/flood_app_soak.py 60 10
  python3 tests/soak/ndi_soak.py 10000 2000
fi
