#!/usr/bin/env bash
# Runs every C++ test of a configured and built preset, then the front-end tests when present (their
# fake of the bridge reads the command table the build exported), then the browser tests (Debian's
# Chromium against the preset's shell host serving the built pages and the kit's gallery, and
# against the program itself for whole dictations).
set -euo pipefail
preset="${1:-dev}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
ctest --preset "$preset" -j "$(nproc)"
if [[ -f frontend/package.json ]]; then
  (cd frontend && KESTAVION_COMMAND_TABLE="$here/build/$preset/frontend/command-table.json" npm test --silent)
  (cd frontend && KESTAVION_SHELL_HOST="$here/build/$preset/kestavion-shell/kestavion-shell-host" \
    KESTAVION_PROGRAM="$here/build/$preset/kestavion-app/kestavion" \
    KESTAVION_FAKE_API_SERVER="$here/build/$preset/testing/kestavion-fake-api-server" npm run --silent test:browser)
fi
