#!/usr/bin/env bash
# Runs every C++ test of a configured and built preset, then the front-end tests when present, then
# the browser tests (Debian's Chromium against the preset's shell host serving the built pages, and
# against the program itself for a whole dictation).
set -euo pipefail
preset="${1:-dev}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
ctest --preset "$preset" -j "$(nproc)"
if [[ -f frontend/package.json ]]; then
  (cd frontend && npm test --silent)
  (cd frontend && KESTAVION_SHELL_HOST="$here/build/$preset/kestavion-shell/kestavion-shell-host" \
    KESTAVION_PROGRAM="$here/build/$preset/kestavion-app/kestavion" \
    KESTAVION_FAKE_API_SERVER="$here/build/$preset/testing/kestavion-fake-api-server" npm run --silent test:browser)
fi
