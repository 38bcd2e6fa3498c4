#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the core: src/base, the
# Bluetooth bridge, the page bridge, reachability, placement, page URL and command
# line, the NDI frame code and the updater. Uses build/compile_commands.json.
#   scripts/tidy.sh            every core file
#   scripts/tidy.sh FILE...    only these
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tidy
[ -f build/compile_commands.json ] || cmake --preset default >/dev/null

if [ $# -gt 0 ]; then
  files=("$@")
else
  files=()
  for f in src/base/*.cpp src/bluetooth*/*.cpp src/ndi/*.cpp src/update/*.cpp \
           src/main/{page_bridge,reachability,placement,page_url,command_line}.cpp; do
    [ -f "$f" ] || continue
    case "$f" in src/base/files_windows.cpp) continue ;; esac  # the Windows build's file
    grep -q "\"file\": \"$PWD/$f\"" build/compile_commands.json || continue  # not built here
    files+=("$f")
  done
fi
status=0
for f in "${files[@]}"; do
  clang-tidy-19 -p build --quiet "$f" || status=1
done
exit $status
