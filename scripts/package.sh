#!/usr/bin/env bash
# Builds the Debian package vantrel_<version>_<arch>.deb into out/.
#   scripts/package.sh               a release build of the app alone (no tests, no
#                                    benchmarks) in build-package/, then the package
#   scripts/package.sh --from DIR    packages the executable already built in DIR
#   scripts/package.sh --out DIR     writes the .deb to DIR instead of out/
# The package holds only the install component "app": /usr/bin/vantrel, the
# .desktop file, the AppStream metainfo and the hicolor icons. Its Depends come
# from dpkg-shlibdeps; bluez is recommended.
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."
root=$(pwd)

from= out="$root/out"
while [ $# -gt 0 ]; do
  case "$1" in
    --from) from=${2:?--from needs a build folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    *) echo "usage: $0 [--from BUILD_DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ -z "$from" ]; then
  bash scripts/setup.sh
  from="$root/build-package"
  cmake -S . -B "$from" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_APP=ON \
    -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF -DVANTREL_SANITIZE= >/dev/null
  cmake --build "$from" -j"$(nproc 2>/dev/null || echo 2)" --target vantrel
fi
[ -f "$from/CPackConfig.cmake" ] || { echo "$from is not a configured build of the app" >&2; exit 1; }

# CPack stages under a folder of its own; only the .deb leaves it.
stage="$from/package"
rm -rf "$stage"
mkdir -p "$stage" "$out"
cpack --config "$from/CPackConfig.cmake" -B "$stage" >"$stage.log" 2>&1 || { cat "$stage.log" >&2; exit 1; }
deb=$(find "$stage" -maxdepth 1 -name 'vantrel_*.deb' -print -quit)
[ -n "$deb" ] || { cat "$stage.log" >&2; echo "cpack made no .deb" >&2; exit 1; }
mv -f "$deb" "$out/"
rm -rf "$stage"
echo "$out/$(basename "$deb")"
