#!/usr/bin/env bash
# Logging in as a newcomer, with nothing outside this machine: the fake API server (loopback)
# stands in for the service with one test account, a throw-away Secret Service keeps the account
# key the login screen stores, and the program starts on a fresh data folder with its main window
# (a window on the desktop: it needs a display), on a free port, so a program already running (your
# own `make run`) is no obstacle.
# The script prints the address and password to log in with, then waits; Ctrl+C (or SIGTERM, or
# closing the terminal) ends everything. When the program ends with an error, its log is printed.
#
#   scripts/try-login.sh
#   BUILD_DIR=build/release scripts/try-login.sh
#
# After the login the first-run wizard follows (its sync set-up talks to the fake server too), then
# the main window's pages. On an X11 desktop dictation works in every application: the fake server
# answers every dictation with "Hallo Welt." (it does not recognise speech). Elsewhere see
# scripts/try-dictation.sh, which dictates on the program's virtual desktop.
set -euo pipefail

email="test@kestavion.example"
password="kestavion-test"
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "try-login: the login screen is a window and needs a graphical session (DISPLAY or WAYLAND_DISPLAY)" >&2
  exit 1
fi
source "$(dirname "${BASH_SOURCE[0]}")/try-common.sh" "$@"

start_fake_server
node -e '
  fetch(process.argv[1] + "/__fake/account/add", {
    method: "POST",
    body: JSON.stringify({ email: process.argv[2], password: process.argv[3], name: "Test Nutzer" }),
  }).then((r) => { if (!r.ok) throw new Error("account: " + r.status); })
    .catch((e) => { console.error(e.message); process.exit(1); });
' "$fake_url" "$email" "$password"

KESTAVION_DATA_DIR="$tmp/Kestavion" KESTAVION_API_URL="$fake_url" KESTAVION_API_BASE="$fake_url" \
  KESTAVION_PROXY_URL="$fake_url/proxy" KESTAVION_SHELL_PORT=0 NO_COLOR=1 "$program" >"$tmp/program.log" 2>&1 &
program_pid=$!
pages_served() { grep -q ' pages served ' "$tmp/program.log"; }
wait_for 60 "the program's start-up" pages_served
origin="$(sed -n 's/.* pages served origin=\([^ ]*\).*/\1/p' "$tmp/program.log" | head -n 1)"

cat <<EOF

  The program runs on a fresh data folder against the fake API server ($fake_url),
  its pages on $origin.
  Log in with
      E-Mail:   $email
      Passwort: $password
  (the same password confirms the sync set-up in the wizard).
EOF
if [[ -n "${DISPLAY:-}" ]]; then
  cat <<EOF
  Then dictate: click into any application where text can be typed, hold Ctrl + Windows key,
  speak, let go. The fake server answers every dictation with "Hallo Welt." (it does not
  recognise speech), and that text is typed where you clicked.
EOF
fi
echo
echo "  Ctrl+C ends the program, the fake server and the throw-away Secret Service."
echo "  The program's log: $tmp/program.log"
rc=0
wait "$program_pid" || rc=$?
program_pid=""
if ((rc != 0)); then
  echo "the program ended with exit code $rc; its log:" >&2
  cat "$tmp/program.log" >&2
  exit "$rc"
fi
