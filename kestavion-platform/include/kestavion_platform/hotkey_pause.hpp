#pragma once
// A pause of this process's global hotkeys, for as long as the program's own hotkey editor records a
// chord: the keys being recorded must reach the editor's window instead of being taken by the
// hotkeys they may equal.
//
// While paused, no registration of this process fires (no WM_HOTKEY is posted) and none swallows
// its keys: on the virtual desktop they go to the foreground window, on the real desktop the key
// grabs are released and taken again when the pause ends (a grab another program took meanwhile is
// logged and stays missing, like any refused grab). Registrations made during the pause are
// checked as always and take their grab when it ends. Hotkeys of other programs are not touched.
// A modifier-only chord has no registration: its thread reads the key state and asks `paused()`.
//
//   kestavion_platform::hotkey_pause::set(true);   // the editor starts recording
//   kestavion_platform::hotkey_pause::set(false);  // done: every hotkey works again
namespace kestavion_platform::hotkey_pause {

// Idempotent; any thread.
void set(bool paused);
bool paused();

}  // namespace kestavion_platform::hotkey_pause
