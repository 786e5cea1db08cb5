#!/usr/bin/env bash
# Runs a command on a private X display: Xvfb with the GLX extension (WebKitGTK paints only with it),
# software GL, a small EWMH window manager (openbox: the active window, window types and states) and a
# private D-Bus session. The display number is picked by Xvfb itself (-displayfd), so several runs can
# share a machine. Ends with the command's exit code; SIGINT and SIGTERM are passed on to it.
#
#   scripts/with-xvfb.sh build/dev/kestavion-app/kestavion
#   KV_XVFB_SCREEN=1920x1080x24 KV_XVFB_WM=none scripts/with-xvfb.sh xdpyinfo
#
# KV_XVFB_SCREEN: the screen (default 1920x1080x24). KV_XVFB_WM: "openbox" (default) or "none".
set -uo pipefail

if [[ -z "${KV_XVFB_SESSION:-}" ]]; then
  # (The session's bus daemon, run as root, complains that it may not raise its file limit.)
  exec env KV_XVFB_SESSION=1 dbus-run-session -- bash "$0" "$@" 2> >(grep --line-buffered -v 'Failed to set fd limit' >&2)
fi

screen="${KV_XVFB_SCREEN:-1920x1080x24}"
wm="${KV_XVFB_WM:-openbox}"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/kestavion-xvfb-XXXXXX")"
xvfb=""
wm_pid=""
child=""
cleanup() {
  [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap '[[ -n "$child" ]] && kill -TERM "$child" 2>/dev/null' INT TERM

mkfifo "$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 "$screen" +extension GLX +extension RANDR -nolisten tcp -noreset \
  3>"$tmp/displayfd" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
display=""
if ! read -r -t 20 display <"$tmp/displayfd" || [[ -z "$display" ]]; then
  echo "with-xvfb: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY

if [[ "$wm" == openbox ]]; then
  openbox --sm-disable >"$tmp/wm.log" 2>&1 &
  wm_pid=$!
  # The window manager is ready once it manages windows: it publishes its client list (empty at
  # first) at the end of its start-up, after the EWMH check window.
  for ((i = 0; ; i++)); do
    xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '^_NET_CLIENT_LIST(WINDOW)' && break
    if ((i > 600)) || ! kill -0 "$wm_pid" 2>/dev/null; then
      echo "with-xvfb: openbox did not start" >&2
      cat "$tmp/wm.log" >&2
      exit 1
    fi
    sleep 0.05
  done
fi

"$@" &
child=$!
# `wait` returns early when a trapped signal arrives; wait again until the command has ended.
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$rc"
