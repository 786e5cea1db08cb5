# Shared by the try-*.sh scripts (sourced, with the script's arguments): the build folder
# (BUILD_DIR, default build/dev) with the program and the fake API server, built when missing; the
# script runs again inside a throw-away Secret Service (scripts/with-keyring.sh); there it gets a
# private temporary folder `tmp`, and what it started (program_pid, fake_pid) ends with it.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/try-common.sh" "$@"
#   start_fake_server            # sets fake_url; the server's output is in $tmp/fake.out

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build/dev}"
[[ "$build" = /* ]] || build="$here/$build"
program="$build/kestavion-app/kestavion"
fake_server="$build/testing/kestavion-fake-api-server"

if [[ -z "${KV_KEYRING_SESSION:-}" ]]; then
  if [[ ! -x "$program" || ! -x "$fake_server" ]]; then
    echo "== building the program and the fake API server in $build"
    [[ -d "$build" ]] || cmake --preset "$(basename "$build")" -S "$here" >/dev/null
    cmake --build "$build" --target kestavion kestavion-fake-api-server
  fi
  exec "$here/scripts/with-keyring.sh" bash "${BASH_SOURCE[1]}" "$@"
fi

# ---- inside the private session ------------------------------------------------------------------
tmp="$(mktemp -d "${TMPDIR:-/tmp}/kestavion-try-XXXXXX")"
program_pid=""
fake_pid=""
finish() {
  [[ -n "$program_pid" ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap finish EXIT

start_fake_server() {
  "$fake_server" >"$tmp/fake.out" 2>&1 &
  fake_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    fake_url="$(sed -n 's/^FAKE_API_SERVER_URL=//p' "$tmp/fake.out")"
    [[ -n "$fake_url" ]] && return 0
    sleep 0.1
  done
  echo "the fake API server did not start:" >&2
  cat "$tmp/fake.out" >&2
  exit 1
}
