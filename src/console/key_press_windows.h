// What counts as a key press at the Windows console, record by record, and
// the input modes that make the console hand keys over as such records.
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

// The input mode while the program runs, from the mode found: keys as
// records with their key codes, never as terminal sequences; Ctrl+C still
// the console's (it ends the program).
DWORD RunMode(DWORD found);
// The input mode while a key is read: Ctrl+C comes as a key record with
// character 3, not as the console's Ctrl+C.
DWORD KeyReadMode(DWORD runMode);

}  // namespace quendal::console
