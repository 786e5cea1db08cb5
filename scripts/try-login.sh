#!/usr/bin/env bash
# Logging in as a newcomer, with nothing outside this machine: the fake API server (loopback)
# stands in for the service with one test account, a throw-away Secret Service keeps the account
# key the login screen stores, and the program starts on a fresh data folder with its main window
# (a Chromium app window with a display, else the log names the page file to open in a browser).
# The script prints the address and password to log in with, then waits; Ctrl+C ends everything.
#
#   scripts/try-login.sh
#   BUILD_DIR=build/release scripts/try-login.sh
#
# After the login the first-run wizard follows (its sync set-up talks to the fake server too), then
# the main window's pages. Dictation works on the program's virtual desktop only (see
# scripts/try-dictation.sh), unless the program runs on an X11 desktop.
set -euo pipefail

email="test@kestavion.example"
password="kestavion-test"
source "$(dirname "${BASH_SOURCE[0]}")/try-common.sh" "$@"
trap 'exit 0' INT TERM

start_fake_server
node -e '
  fetch(process.argv[1] + "/__fake/account/add", {
    method: "POST",
    body: JSON.stringify({ email: process.argv[2], password: process.argv[3], name: "Test Nutzer" }),
  }).then((r) => { if (!r.ok) throw new Error("account: " + r.status); })
    .catch((e) => { console.error(e.message); process.exit(1); });
' "$fake_url" "$email" "$password"

KESTAVION_DATA_DIR="$tmp/Kestavion" KESTAVION_API_URL="$fake_url" KESTAVION_API_BASE="$fake_url" \
  KESTAVION_PROXY_URL="$fake_url/proxy" NO_COLOR=1 "$program" >"$tmp/program.log" 2>&1 &
program_pid=$!

cat <<EOF

  The program runs on a fresh data folder against the fake API server ($fake_url).
  Log in with
      E-Mail:   $email
      Passwort: $password
  (the same password confirms the sync set-up in the wizard).
EOF
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  # Without a display the program names the page file to open in a browser.
  for ((i = 0; i < 100; i++)); do
    grep -q 'page_file=' "$tmp/program.log" && break
    kill -0 "$program_pid" 2>/dev/null || { echo "the program ended early; its log:" >&2; cat "$tmp/program.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "  No display: open this page file in a browser:"
  grep -o 'page_file=[^ ]*' "$tmp/program.log" | head -n 1 | sed 's/^page_file=/      /'
fi
echo
echo "  Ctrl+C ends the program and the fake server. The program's log: $tmp/program.log"
wait "$program_pid"
