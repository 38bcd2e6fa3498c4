#!/usr/bin/env bash
# Runs the page script tests in Debian's Chromium with node's test runner.
# Needs `npm ci` done in this folder. Exits non-zero when a test fails.
set -euo pipefail
# -h, --help: print the comment above and do nothing else.
case "${1:-}" in -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac
cd "$(dirname "$0")"

export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -x "$CHROMIUM" ]; then
  echo "tests/js: no Chromium at $CHROMIUM" >&2
  exit 1
fi
if [ ! -d node_modules/playwright-core ]; then
  echo "tests/js: run 'npm ci' in tests/js first" >&2
  exit 1
fi

# One file at a time: each starts its own browser.
exec node --test --test-concurrency=1 ./*.test.mjs
