#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests, the
# suites that start their own services (private D-Bus, Xvfb, loopback servers),
# and the page script in a real browser engine.
#   scripts/test.sh                 the normal build in build/
#   scripts/test.sh --sanitize asan the unit tests under AddressSanitizer+UBSan (build-asan/)
#   scripts/test.sh --sanitize tsan the unit tests under ThreadSanitizer (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

jobs=$(nproc 2>/dev/null || echo 2)
case "${1:-}" in
  --sanitize)
    preset=${2:?asan or tsan}
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$jobs" --target unit_tests
    # TSan needs the older address layout on some kernels.
    if [ "$preset" = tsan ] && command -v setarch >/dev/null; then
      setarch "$(uname -m)" -R ctest --test-dir "build-$preset" -L unit --output-on-failure -j"$jobs"
    else
      ctest --test-dir "build-$preset" -L unit --output-on-failure -j"$jobs"
    fi
    exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--sanitize asan|tsan]" >&2; exit 2 ;;
esac

cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs"
ctest --test-dir build --output-on-failure
if [ -x tests/js/run.sh ]; then
  tests/js/run.sh
fi
