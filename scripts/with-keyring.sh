#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a throw-away, unlocked Secret Service
# (gnome-keyring-daemon with its files in a temporary folder), so the program's credential store
# works as on a desktop without touching the user's own keyring. Ends with the command's exit code;
# SIGINT and SIGTERM are passed on to it.
#
#   scripts/with-keyring.sh build/dev/kestavion-app/kestavion
set -uo pipefail

if [[ -z "${KV_KEYRING_SESSION:-}" ]]; then
  # The private session's bus and the services it starts (the accessibility bus that the web views
  # ask for, whose daemons chat) talk to the terminal: their standard output is dropped (the command
  # gets the caller's back, kept meanwhile as fd 3), and from their standard error the reports of
  # each service started and, as root, that the file limit cannot be raised. The filter ends with
  # its input, not on Ctrl+C: what cleans up may still write.
  noise='Failed to set fd limit|^dbus-daemon\[[0-9]+\]: (\[session [^]]*\] )?(Activating service name=|Successfully activated service)'
  noise+='|^Failed to launch bus: Bus killed by signal'
  exec 3>&1
  exec env KV_KEYRING_SESSION=1 dbus-run-session -- bash "$0" "$@" >/dev/null \
    2> >(trap '' INT; grep --line-buffered -v -E "$noise" >&2)
fi
# The caller's standard output, for the command (see above).
{ true >&3; } 2>/dev/null && exec 1>&3 3>&-

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kestavion-keyring-XXXXXX")"
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
daemon=""
child=""
cleanup() {
  [[ -n "$daemon" ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap '[[ -n "$child" ]] && kill -TERM "$child" 2>/dev/null' INT TERM

password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/daemon.log" 2>&1 &
daemon=$!
for ((i = 0; ; i++)); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  if ((i > 200)) || ! kill -0 "$daemon" 2>/dev/null; then
    echo "with-keyring: gnome-keyring-daemon did not take the Secret Service name" >&2
    cat "$tmp/daemon.log" >&2
    exit 1
  fi
  sleep 0.05
done

"$@" &
child=$!
# `wait` returns early when a trapped signal arrives; wait again until the command has ended.
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$rc"
