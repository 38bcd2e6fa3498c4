#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests, the
# suites that start their own services (private D-Bus, Xvfb, loopback servers),
# and the page script in a real browser engine.
#   scripts/test.sh                 the normal build in build/
#   scripts/test.sh --sanitize asan the unit tests, then the application end to end, under
#                                   AddressSanitizer+UBSan (build-asan/)
#   scripts/test.sh --sanitize tsan the unit tests under ThreadSanitizer (build-tsan/)
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

jobs=$(nproc 2>/dev/null || echo 2)
case "${1:-}" in
  --sanitize)
    preset=${2:?asan or tsan}
    cmake --preset "$preset" >/dev/null
    if [ "$preset" = asan ]; then
      # The executable (and the demo's offered version of it), the simulated NDI
      # runtimes the end-to-end tests load and, where it can be built, the Wayland
      # suite's launcher tool.
      targets=(unit_tests vantrel vantrel_offered ndi_sim_full ndi_sim_noptz ndi_sim_old)
      if cmake --build --preset asan --target help | grep ' activation_token$' >/dev/null; then
        targets+=(activation_token)
      fi
      cmake --build --preset asan -j"$jobs" --target "${targets[@]}"
      # Every fault ends the process that has it, with its report in a file of its
      # own; the end-to-end harness fails the test during which a report appears.
      reports=$PWD/build-asan/sanitizer-reports
      rm -rf "$reports" && mkdir -p "$reports"
      export VANTREL_SANITIZER_REPORTS=$reports
      # The slow unwinder: the system libraries have no frame pointers, and the leak
      # suppressions match functions deep in their stacks.
      export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0:malloc_context_size=40:log_path=$reports/asan"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
      export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
      status=0
      ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs" || status=1
      # The package test is left out: a .deb of a sanitizer build is no product.
      ctest --test-dir build-asan -L e2e -LE package --output-on-failure || status=1
      if [ -n "$(ls -A "$reports")" ]; then
        echo "sanitizer reports:" >&2
        for f in "$reports"/*; do echo "== $f" >&2; cat "$f" >&2; done
        status=1
      fi
      exit $status
    fi
    cmake --build --preset "$preset" -j"$jobs" --target unit_tests
    # GLib's and the TLS and proxy libraries' own threads (tests/sanitizers/tsan.supp).
    [ "$preset" = tsan ] && export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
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
# vantrel_offered: the demo's offered version, which the demo's update test installs.
cmake --build --preset default -j"$jobs" --target all vantrel_offered
ctest --test-dir build --output-on-failure
if [ -x tests/js/run.sh ]; then
  tests/js/run.sh
fi
