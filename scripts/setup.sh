#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages and npm.
# Idempotent: packages already present are not fetched again.
#   scripts/setup.sh [--test] [--fuzz] [--cross] [--tidy]   the build's packages, and those of
#                    the tests (with npm modules), the fuzz targets, the Windows cross build, clang-tidy
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")/.."

build_pkgs=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  libsoup-3.0-dev libssl-dev libturbojpeg0-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev file
)
run_pkgs=(xvfb xauth x11-utils imagemagick python3 dbus dbus-x11 xdg-utils
          bubblewrap xdg-dbus-proxy)  # the web process sandbox
test_pkgs=(chromium nodejs npm python3-dbusmock python3-gi xdotool openbox xclip
           gir1.2-glib-2.0 desktop-file-utils appstream weston curl openssl
           sway libwayland-dev wayland-protocols  # Wayland activation test
           optipng  # scripts/screenshots.sh
           lintian  # the package test
           libgl1-mesa-dri  # Mesa's software renderer: WebKit's compositing without a GPU (e2e_rendering)
           # tests/real_bluez: bluetoothd and emulated controllers in a throw-away VM
           qemu-system-x86 busybox-static bluez bluez-test-tools kmod python3-dbus)


# clang 19 and its runtimes build the libFuzzer targets (fuzz/run.sh).
fuzz_pkgs=(clang-19 libclang-rt-19-dev)

# --cross: the "windows-core" preset: the Windows cross compiler, GoogleTest's sources
# (built with it) and Wine, which runs the tests; --tidy: scripts/tidy.sh.
cross_pkgs=(g++-mingw-w64-x86-64-posix googletest wine wine64)
tidy_pkgs=(clang-tidy-19)

want=("${build_pkgs[@]}" "${run_pkgs[@]}")
testing=false
for arg in "$@"; do
  case "$arg" in
    --test) testing=true; want+=("${test_pkgs[@]}") ;;
    --fuzz) want+=("${fuzz_pkgs[@]}") ;;
    --cross) want+=("${cross_pkgs[@]}") ;;
    --tidy) want+=("${tidy_pkgs[@]}") ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages on some machines.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/#nodejs/}"); missing=("${missing[@]/#npm/}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done
if [ ${#filtered[@]} -gt 0 ]; then
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

# Again whenever the lock file is newer than what npm last installed (a module added).
if $testing && [ -f tests/js/package.json ]; then
  (cd tests/js && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund --silent || npm install --no-audit --no-fund --silent; })
fi
