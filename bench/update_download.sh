#!/usr/bin/env bash
# The updater's download-verify throughput next to `curl -s URL | sha256sum`,
# both against the same loopback server of 256 MiB in one run of the benchmarks.
#   bench/update_download.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j2 --target benchmarks >/dev/null
"$build/bench/benchmarks" --benchmark_filter='UpdateDownloadVerify|CurlPipeSha256sum' \
  --benchmark_format=json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
runs = {b["name"].split("/")[0]: b["bytes_per_second"] for b in json.load(sys.stdin)["benchmarks"]}
ours, theirs = runs["BM_UpdateDownloadVerify"], runs["BM_CurlPipeSha256sum"]
print("download-verify (stream, write, SHA-256): %.0f MiB/s" % (ours / 2**20))
print("curl -s URL | sha256sum > /dev/null:      %.0f MiB/s" % (theirs / 2**20))
print("ratio: %.2fx (goal: at least 0.9x)" % (ours / theirs))
'
