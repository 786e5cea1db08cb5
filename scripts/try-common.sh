# Shared by the try-*.sh scripts (sourced, with the script's arguments): the build folder
# (BUILD_DIR, default build/dev) with the program and the fake API server, built when missing (JOBS
# parallel jobs, default every core); the script runs again inside a throw-away Secret Service
# (scripts/with-keyring.sh); there it gets a private temporary folder `tmp`, and what it started
# (program_pid, fake_pid) ends with it.
#
# The inner run is a process group of its own. Whatever ends the script, Ctrl+C, SIGTERM or SIGHUP
# (a closed terminal), reaches that whole group as Ctrl+C does, and the script returns only once
# everything in it has cleaned up: no process and no temporary folder stays behind.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/try-common.sh" "$@"
#   start_fake_server            # sets fake_url; the server's output is in $tmp/fake.out
#   wait_for 60 "what" command   # polls the command; gives up (with the program's log) when it ends

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build/dev}"
[[ "$build" = /* ]] || build="$here/$build"
program="$build/kestavion-app/kestavion"
fake_server="$build/testing/kestavion-fake-api-server"

if [[ -z "${KV_KEYRING_SESSION:-}" ]]; then
  if [[ ! -x "$program" || ! -x "$fake_server" || ! -f "$build/kestavion-shell/kestavion-shell-gtk.so" ]]; then
    echo "== building the program and the fake API server in $build"
    [[ -f "$build/build.ninja" ]] || cmake --preset "$(basename "$build")" -S "$here" >/dev/null
    cmake --build "$build" -j "${JOBS:-$(nproc)}" --target program kestavion-fake-api-server
  fi
  set +e -m  # the inner run gets a process group of its own; its outcome is handled below
  "$here/scripts/with-keyring.sh" bash "${BASH_SOURCE[1]}" "$@" </dev/null &
  inner=$!
  set +m
  trap 'kill -INT -- "-$inner" 2>/dev/null' INT TERM HUP
  # `wait` returns early when a trapped signal arrives; wait again until the inner run has ended.
  while :; do
    wait "$inner"
    rc=$?
    kill -0 "$inner" 2>/dev/null || break
  done
  # After a signal the rest of the group may still be cleaning up: wait for it (a while).
  for ((i = 0; i < 150; i++)); do
    kill -0 -- "-$inner" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$inner" 2>/dev/null || true
  exit "$rc"
fi

# ---- inside the private session ------------------------------------------------------------------
# The accessibility bus would be started on the private session bus, which reports it on the terminal.
export NO_AT_BRIDGE=1
tmp="$(mktemp -d "${TMPDIR:-/tmp}/kestavion-try-XXXXXX")"
program_pid=""
fake_pid=""
finish() {
  local pid
  for pid in "$program_pid" "$fake_pid"; do
    [[ -n "$pid" ]] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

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

# The program has ended: its exit code and log go to standard error, and the script ends with that
# code (1 for an early 0).
program_ended() {
  local rc=0
  wait "$program_pid" || rc=$?
  program_pid=""
  echo "the program ended (exit code $rc); its log:" >&2
  cat "$tmp/program.log" >&2
  exit $((rc == 0 ? 1 : rc))
}

wait_for() {  # wait_for <seconds> <what> <command...>
  local deadline=$((SECONDS + $1)) what="$2"
  shift 2
  while ((SECONDS < deadline)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if [[ -n "$program_pid" ]] && ! kill -0 "$program_pid" 2>/dev/null; then program_ended; fi
    sleep 0.1
  done
  echo "gave up waiting for $what" >&2
  exit 1
}
