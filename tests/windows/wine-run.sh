#!/bin/sh
# Runs a Windows program under Wine, headless, in a private prefix:
#   wine-run.sh PREFIX PROGRAM [ARGS...]   runs the program
#   wine-run.sh --init PREFIX              makes the prefix afresh
#   wine-run.sh --remove PREFIX            stops its server and deletes it
# Wine refuses a prefix its user does not own, so every run makes its own.
set -eu
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
# No .NET or Gecko installers: nothing here needs them, and they would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
case "$1" in
  --init)
    export WINEPREFIX="$2"
    rm -rf "$WINEPREFIX"
    wineboot --init
    exec wineserver --wait ;;
  --remove)
    export WINEPREFIX="$2"
    [ -d "$WINEPREFIX" ] || exit 0
    wineserver --kill || true
    exec rm -rf "$WINEPREFIX" ;;
esac
export WINEPREFIX="$1"
shift
exec wine "$@"
