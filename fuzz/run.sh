#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", build-fuzz/) and runs each for a
# fixed number of executions over its seed corpus: a regression check, not a
# search. New inputs the fuzzer finds go to a scratch folder, never the corpus.
#
#   fuzz/run.sh                 every target
#   fuzz/run.sh json placement  only these
#   FUZZ_RUNS=100000 fuzz/run.sh json   more executions
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."

# Executions per target: the page bridge starts threads for each input;
# page_bridge_fast is the same intake over parts that answer at once.
declare -A runs=([page_bridge]=300 [page_bridge_fast]=10000 [json]=20000 [placement]=20000 [bluez_variant]=10000 [bluez_path]=20000 [ndi_jpeg]=3000 [update_manifest]=20000 [ndi_metadata]=10000)
targets=("$@")
# Further libFuzzer flags per target. The fast page bridge's threads free what an
# input allocated after the input has returned, so libFuzzer's leak check after
# each input would rerun nearly every one; LeakSanitizer still checks at exit.
# Its threads also make the coverage of one input vary from run to run, so nearly
# every input brings "rare" features, whose book-keeping in the default (entropic)
# schedule took more time than the input itself: the plain schedule runs it.
declare -A flags=([page_bridge_fast]="-detect_leaks=0 -entropic=0")
[ ${#targets[@]} -gt 0 ] || targets=(page_bridge page_bridge_fast json placement bluez_variant bluez_path ndi_jpeg update_manifest ndi_metadata)

command -v clang++-19 >/dev/null || scripts/setup.sh --fuzz
export CCACHE_BASEDIR="$PWD"
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  n=${FUZZ_RUNS:-${runs[$t]:-10000}}
  mkdir -p "$scratch/$t"
  echo "fuzz: $t, $n executions over fuzz/corpus/$t"
  # Fixed seed and count; a crash, leak, sanitizer report or time-out fails the run
  # and leaves the input as crash-*/leak-*/timeout-* in the scratch folder's log.
  # shellcheck disable=SC2086  # the flags are words
  if ! build-fuzz/fuzz/fuzz_$t -runs="$n" -seed=1 -timeout=30 -print_final_stats=1 ${flags[$t]:-} \
         -artifact_prefix="$scratch/" "$scratch/$t" "fuzz/corpus/$t" >"$scratch/$t.log" 2>&1; then
    tail -n 60 "$scratch/$t.log"
    for a in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
      [ -e "$a" ] && cp "$a" "build-fuzz/" && echo "fuzz: input kept as build-fuzz/$(basename "$a")"
    done
    echo "fuzz: $t FAILED"
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^stat::average_exec_per_sec|^Done" "$scratch/$t.log" || true
done
echo "fuzz: all passed"
