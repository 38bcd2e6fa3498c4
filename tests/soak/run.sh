#!/usr/bin/env bash
# Soak runs of the Bluetooth path (see bluetooth_soak.cpp): the advertisement
# flood and connect churn. Full: 60 s of 1,000 advertisements/s from 200
# devices, and 500 connect cycles. --short (CI): 12 s and 50 cycles.
#   tests/soak/run.sh [--short] [BUILD_DIR]   (default build/, preset "default")
set -euo pipefail
cd "$(dirname "$0")/../.."
short=false
[ "${1:-}" = "--short" ] && { short=true; shift; }
build=${1:-build}
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" -j2 --target bluetooth_soak
soak="$build/tests/soak/bluetooth_soak"
if $short; then
  "$soak" flood 12 200 1000
  "$soak" churn 50
else
  "$soak" flood 60 200 1000
  "$soak" churn 500
fi
