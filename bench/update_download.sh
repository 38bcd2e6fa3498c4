#!/usr/bin/env bash
# The updater's download-verify throughput next to `curl -s URL | sha256sum`,
# both against the same loopback server of 256 MiB in one run of the benchmarks.
# The benchmark's file goes to $TMPDIR, /dev/shm unless set, so that neither side
# waits for a disk (the pipe writes nothing).
#   bench/update_download.sh [build folder, default build]
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j2 --target benchmarks >/dev/null
TMPDIR=${TMPDIR:-/dev/shm} "$build/bench/benchmarks" --benchmark_filter='UpdateDownloadVerify|CurlPipeSha256sum' \
  --benchmark_format=json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(sys.stdin)["benchmarks"]}
ours, theirs = runs["BM_UpdateDownloadVerify"], runs["BM_CurlPipeSha256sum"]
for name, b in (("download-verify (stream, write, SHA-256)", ours), ("curl -s URL | sha256sum > /dev/null", theirs)):
    print("%-42s %6.0f MiB/s  (%.2f ms of processor time per MiB)" % (name, b["bytes_per_second"] / 2**20,
                                                                     b["cpu_ms_per_MiB"]))
print("ratio: %.2fx (goal: at least 0.9x)" % (ours["bytes_per_second"] / theirs["bytes_per_second"]))
'
