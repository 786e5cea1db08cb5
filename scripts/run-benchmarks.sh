#!/usr/bin/env bash
# Runs every benchmark executable of a build tree (built from bench/).
set -euo pipefail
dir="${1:-build/release}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for exe in "$dir"/bench/*_bench; do
  [[ -x "$exe" ]] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
# The hotkey thread on the real desktop, on a private X display.
if [[ -x "$dir/bench/hotkey_idle_bench" ]]; then
  echo "== hotkey_idle_bench --real"
  bash "$here/scripts/with-xvfb.sh" "$dir/bench/hotkey_idle_bench" --real
fi
# The start-up and the rest of the program with its windows, on a private X display of its own.
if [[ -x "$dir/bench/startup_idle_bench" ]]; then
  echo "== startup_idle_bench --windows"
  "$dir/bench/startup_idle_bench" --windows
fi
