#!/usr/bin/env bash
# One whole dictation on Linux, in about a minute, with nothing outside this machine:
#
#   1. espeak-ng speaks a German sentence into a WAV file;
#   2. the fake API server (loopback) stands in for the service and its speech-to-text proxy;
#   3. a test account key goes into a throw-away Secret Service, where the login page would put it;
#   4. the program starts on a fresh data folder with the test-control channel;
#   5. on the program's virtual desktop an editor window has the focus, the WAV file plays into a
#      virtual microphone while the dictation chord Ctrl + Win is held;
#   6. the text that arrived in the editor window is printed, with the road it took.
#
#   scripts/try-dictation.sh ["Satz zum Diktieren"]
#   BUILD_DIR=build/release scripts/try-dictation.sh
#
# The fake server does not recognise speech: it answers every transcription request with the
# sentence given here. Everything else is the program's own work: the hotkey thread, the capture,
# voice-activity filtering and trimming, the WAV upload, the transcript passes, the overlay and the
# typing into the window that had the focus.
set -euo pipefail

sentence="${1:-Hallo, das ist ein kurzer Test der Spracherkennung.}"
test_key="kv-try-dictation-key"
source "$(dirname "${BASH_SOURCE[0]}")/try-common.sh" "$@"
data="$tmp/Kestavion"
control="$tmp/control.sock"

step() { printf '\n== %s\n' "$*"; }

# node runs the small clients: one test-control request (a JSON line over the Unix socket), and
# one HTTP request to the fake server's scripting endpoints.
ctl() {
  node -e '
    const s = require("net").createConnection(process.argv[1]);
    let buf = "";
    s.on("connect", () => s.write(process.argv[2] + "\n"));
    s.on("data", (d) => {
      buf += d;
      const end = buf.indexOf("\n");
      if (end < 0) return;
      const answer = JSON.parse(buf.slice(0, end));
      s.end();
      if (!answer.ok) { console.error("test control: " + answer.error); process.exit(1); }
      console.log(JSON.stringify(answer.value));
    });
    s.on("error", (e) => { console.error(e.message); process.exit(1); });
  ' "$control" "$1"
}
json() { node -e 'const v = JSON.parse(require("fs").readFileSync(0, "utf8")); console.log(eval(process.argv[1]));' "$1"; }
fake() {
  node -e '
    fetch(process.argv[1], { method: process.argv[2], body: process.argv[3] || undefined })
      .then(async (r) => { const t = await r.text(); if (!r.ok) throw new Error(r.status + " " + t); console.log(t); })
      .catch((e) => { console.error(e.message); process.exit(1); });
  ' "$fake_url$1" "$2" "${3:-}"
}

step "1/6 espeak-ng speaks: $sentence"
espeak-ng -v de -w "$tmp/spoken.wav" "$sentence"
sox "$tmp/spoken.wav" "$tmp/speech.wav" pad 0.3 0.5
frames="$(soxi -s "$tmp/speech.wav")"
echo "   $tmp/speech.wav: $(soxi -d "$tmp/speech.wav"), $(soxi -r "$tmp/speech.wav") Hz"

step "2/6 the fake API server answers transcriptions with that sentence"
start_fake_server
reply="$(node -e 'console.log(JSON.stringify({method: "POST", path: "/proxy/audio/transcriptions",
  reply: {json: {text: process.argv[1], language: "de"}}}))' "$sentence")"
fake /__fake/default POST "$reply" >/dev/null
echo "   $fake_url"

step "3/6 the test account key goes into the throw-away Secret Service"
printf '%s' "$test_key" | KESTAVION_DATA_DIR="$data" "$here/scripts/login.sh" 2>&1 | sed 's/^/   /'

step "4/6 the program starts"
KESTAVION_DATA_DIR="$data" KESTAVION_TEST_CONTROL="$control" KESTAVION_SHELL_PORT=0 \
  KESTAVION_API_URL="$fake_url" KESTAVION_PROXY_URL="$fake_url/proxy" NO_COLOR=1 \
  DISPLAY="" WAYLAND_DISPLAY="" "$program" >"$tmp/program.log" 2>&1 &
program_pid=$!
tray_ready() { [[ "$(ctl '{"op":"state"}' | json 'v.tray !== null')" == true ]]; }
wait_for 60 "the program's start-up" tray_ready
grep -E 'voxtral provider ready|pages served' "$tmp/program.log" | sed 's/^/   /'

step "5/6 an editor has the focus; Ctrl + Win is held while the microphone plays the WAV file"
target="$(ctl '{"op":"desktop_open_window","title":"Unbenannt - Editor","image_path":"C:\\Windows\\notepad.exe"}' | json 'v.hwnd')"
mic="$(ctl "{\"op\":\"mic_add\",\"name\":\"Mikrofon (espeak-ng)\",\"source\":{\"wav\":\"$tmp/speech.wav\"},\"format\":\"i16\",\"pacing\":\"realtime\",\"default\":true}" | json 'v.id')"
ctl '{"op":"desktop_chord","action":"press","vks":[17,91]}' >/dev/null
overlay_visible() { [[ "$(ctl '{"op":"state"}' | json 'v.windows.find((w) => w.label === "overlay").visible')" == true ]]; }
wait_for 20 "the overlay" overlay_visible
echo "   recording; the overlay is shown"
played() { (($(ctl "{\"op\":\"mic_status\",\"id\":$mic}" | json 'v.frames') >= frames)); }
wait_for 60 "the WAV file to play" played
ctl '{"op":"desktop_chord","action":"release","vks":[17,91]}' >/dev/null
echo "   released"

step "6/6 what the editor window received"
received() { [[ -n "$(ctl "{\"op\":\"desktop_received\",\"hwnd\":$target}" | json 'v.text')" ]]; }
wait_for 60 "the text in the editor" received
text="$(ctl "{\"op\":\"desktop_received\",\"hwnd\":$target}" | json 'v.text')"
overlay_hidden() { ! overlay_visible; }
wait_for 10 "the overlay to hide" overlay_hidden

echo
echo "   the road, from the program's log:"
grep -E 'pipeline state -> overlay|Overlay-Fenster eingeblendet|kestavion_core::pipeline|kestavion_audio|kestavion_inject|kestavion_llm_mistral' "$tmp/program.log" |
  grep -v 'level ticker tick' | sed -E 's/^[^ ]+ +//' | sed 's/^/     /' || true
echo "   the speech-to-text request the fake server received:"
fake /__fake/requests GET | json 'v.filter((r) => r.path === "/proxy/audio/transcriptions").map((r) =>
  "     POST " + r.path + ", Authorization: " + (r.headers.find((h) => h[0].toLowerCase() === "authorization") ? "Bearer <test key>" : "none") +
  ", parts: " + r.parts.map((p) => p.name + (p.filename ? " (" + p.filename + ", " + p.size + " bytes)" : "")).join(", ")).join("\n")'
echo
echo "   \"Unbenannt - Editor\" received: $text"

ctl '{"op":"tray_menu","id":"quit"}' >/dev/null
rc=0
wait "$program_pid" || rc=$?
program_pid=""
echo "   the program ended with exit code $rc (tray entry \"Beenden\")"
