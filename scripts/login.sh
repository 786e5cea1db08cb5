#!/usr/bin/env bash
# Stores the account key of a data folder in the desktop's Secret Service, where the login page
# puts it; the program reads it from there at its next start (and at the next dictation).
#
#   scripts/login.sh                                       # asks for the key (not echoed)
#   printf '%s' "$KEY" | KESTAVION_DATA_DIR=~/kv scripts/login.sh
#
# The key comes from standard input, never from the command line (other users see command lines
# in the process list). The data folder is the program's: KESTAVION_DATA_DIR, else
# $APPDATA/Kestavion, else $XDG_DATA_HOME/Kestavion, else ~/.local/share/Kestavion. Needs a Secret
# Service on the session bus (GNOME Keyring, KWallet); scripts/with-keyring.sh gives a throw-away one.
set -euo pipefail

if [[ -n "${KESTAVION_DATA_DIR+set}" ]]; then
  data="$KESTAVION_DATA_DIR"
elif [[ -n "${APPDATA+set}" ]]; then
  data="$APPDATA/Kestavion"
elif [[ -n "${XDG_DATA_HOME:-}" ]]; then
  data="$XDG_DATA_HOME/Kestavion"
elif [[ -n "${HOME:-}" ]]; then
  data="$HOME/.local/share/Kestavion"
else
  echo "login: no data folder: set KESTAVION_DATA_DIR" >&2
  exit 1
fi
# The key is filed under the folder's absolute path, "." and ".." taken away, links kept.
folder="$(realpath -m -s -- "${data:-.}")"

if [[ -t 0 ]]; then
  read -r -s -p "Kontoschlüssel für $folder: " key
  echo >&2
else
  key="$(cat)"
fi
if [[ -z "${key//[[:space:]]/}" ]]; then
  echo "login: no key given" >&2
  exit 1
fi

printf '%s' "$key" |
  secret-tool store --label="Kestavion" xdg:schema de.tuvamo.kestavion application de.tuvamo.kestavion data-folder "$folder"
echo "login: key stored for the data folder $folder" >&2
