#!/usr/bin/env bash
# Runs every benchmark executable of a build tree (built from bench/).
set -euo pipefail
dir="${1:-build/release}"
for exe in "$dir"/bench/*_bench; do
  [[ -x "$exe" ]] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
