#!/usr/bin/env bash
# Runs every C++ test of a configured and built preset, then the front-end tests when present (their
# fake of the bridge reads the command table the build exported), then the browser tests (Debian's
# Chromium against the preset's shell host serving the built pages and the kit's gallery, and
# against the program itself for whole dictations). A part that fails does not keep the others from
# running: all run, one summary line each follows, and the script fails when any part failed.
#
#   scripts/run-tests.sh [preset]        JOBS: parallel C++ tests (default: every core)
set -uo pipefail
preset="${1:-dev}"
jobs="${JOBS:-$(nproc)}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

summary=()
failed=0
# part <name> <command...>: runs one part and notes its outcome.
part() {
  local name="$1" rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  if ((rc == 0)); then
    summary+=("passed   $name")
  else
    summary+=("FAILED   $name (exit code $rc)")
    failed=1
  fi
}

part "C++ tests (ctest --preset $preset -j $jobs)" ctest --preset "$preset" -j "$jobs"
if [[ -f frontend/package.json ]]; then
  part "front-end tests (npm test)" env -C frontend \
    KESTAVION_COMMAND_TABLE="$here/build/$preset/frontend/command-table.json" npm test --silent
  part "browser tests (npm run test:browser)" env -C frontend \
    KESTAVION_SHELL_HOST="$here/build/$preset/kestavion-shell/kestavion-shell-host" \
    KESTAVION_PROGRAM="$here/build/$preset/kestavion-app/kestavion" \
    KESTAVION_FAKE_API_SERVER="$here/build/$preset/testing/kestavion-fake-api-server" npm run --silent test:browser
else
  summary+=("skipped  front-end and browser tests (no frontend/package.json)")
fi

echo
echo "== summary"
printf '   %s\n' "${summary[@]}"
exit "$failed"
