// What counts as a key press at the Windows console, record by record.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace quendal::console {

// The pressing (key down) of a key that yields a character, or of a
// navigation, editing or function key (arrows, Home, End, Page Up/Down,
// Insert, Delete, F1 to F12, the keypad). Not a key press: a release;
// Shift, Ctrl or Alt alone, the lock keys, Pause, Print Screen and the
// Windows keys; mouse, focus, menu and window records.
bool IsKeyPress(const INPUT_RECORD& record);

// The key's code: its character (27 for Esc, 3 for Ctrl+C during a key
// read), or a code above every character for a key that yields none.
int KeyCode(const KEY_EVENT_RECORD& key);

}  // namespace quendal::console
