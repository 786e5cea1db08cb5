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
