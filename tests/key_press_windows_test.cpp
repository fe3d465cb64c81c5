// What counts as a key press at the Windows console: the records a real
// keyboard gives, including those that a terminal under Wine cannot type.
#include <gtest/gtest.h>

#include <vector>

#include "console/key_press_windows.h"

namespace quendal::console {
namespace {

INPUT_RECORD Key(bool down, WORD virtualKey, wchar_t character = 0, DWORD controlKeys = 0) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    r.Event.KeyEvent.uChar.UnicodeChar = character;
    r.Event.KeyEvent.dwControlKeyState = controlKeys;
    return r;
}

// The keys that a run of records gives, as a key read takes them.
std::vector<int> KeysOf(const std::vector<INPUT_RECORD>& records) {
    std::vector<int> keys;
    for (const INPUT_RECORD& r : records) {
        if (IsKeyPress(r)) {
            keys.push_back(KeyCode(r.Event.KeyEvent));
        }
    }
    return keys;
}

TEST(KeyPress, ExactlyTheKeysThatCount) {
    struct Case {
        const char* what;
        INPUT_RECORD record;
        bool counts;
    };
    INPUT_RECORD mouse{};
    mouse.EventType = MOUSE_EVENT;
    INPUT_RECORD focus{};
    focus.EventType = FOCUS_EVENT;
    INPUT_RECORD window{};
    window.EventType = WINDOW_BUFFER_SIZE_EVENT;
    const Case cases[] = {
        {"a letter", Key(true, 'A', L'a'), true},
        {"a letter released", Key(false, 'A', L'a'), false},
        {"Cyrillic er", Key(true, 'H', L'\u0440'), true},
        {"Esc", Key(true, VK_ESCAPE, 27), true},
        {"Enter", Key(true, VK_RETURN, 13), true},
        {"Ctrl+C during a key read", Key(true, 'C', 3), true},
        {"an arrow", Key(true, VK_UP), true},
        {"Home", Key(true, VK_HOME), true},
        {"End", Key(true, VK_END), true},
        {"Page Down", Key(true, VK_NEXT), true},
        {"Insert", Key(true, VK_INSERT), true},
        {"Delete", Key(true, VK_DELETE), true},
        {"F1", Key(true, VK_F1), true},
        {"F12", Key(true, VK_F12), true},
        {"keypad 5 without Num Lock", Key(true, VK_CLEAR), true},
        {"keypad 7", Key(true, VK_NUMPAD7), true},
        {"Shift alone", Key(true, VK_SHIFT), false},
        {"Ctrl alone", Key(true, VK_CONTROL), false},
        {"Alt alone", Key(true, VK_MENU), false},
        {"Caps Lock", Key(true, VK_CAPITAL), false},
        {"Num Lock", Key(true, VK_NUMLOCK), false},
        {"Scroll Lock", Key(true, VK_SCROLL), false},
        {"Pause", Key(true, VK_PAUSE), false},
        {"Print Screen", Key(true, VK_SNAPSHOT), false},
        {"the left Windows key", Key(true, VK_LWIN), false},
        {"the right Windows key", Key(true, VK_RWIN), false},
        {"a mouse record", mouse, false},
        {"a focus record", focus, false},
        {"a window record", window, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsKeyPress(c.record), c.counts) << c.what;
    }
}

TEST(KeyPress, EscIs27AndNoOtherKeyIs) {
    EXPECT_EQ(KeyCode(Key(true, VK_ESCAPE, 27).Event.KeyEvent), 27);
    EXPECT_EQ(KeyCode(Key(true, 'C', 3).Event.KeyEvent), 3);
    // "р" is 0xE0 in code page 866, the byte that once began a key of two
    // codes; as a record it is one key, and not Esc.
    EXPECT_NE(KeyCode(Key(true, 'H', L'\u0440').Event.KeyEvent), 27);
    for (const int key : {VK_UP, VK_F1, VK_END, VK_DELETE, VK_NUMPAD0}) {
        EXPECT_NE(KeyCode(Key(true, static_cast<WORD>(key)).Event.KeyEvent), 27) << key;
        EXPECT_GT(KeyCode(Key(true, static_cast<WORD>(key)).Event.KeyEvent), 0xFFFF) << key;
    }
}

// Ctrl+C in the final wait, which Wine's console cannot type: the key read
// turns the console's own Ctrl+C off, so the press comes as records (Ctrl
// down, C down with character 3, the releases), and they make one key
// press, 3, which ends the wait as any key does. Outside a key read the
// console keeps Ctrl+C, which ends the program.
TEST(KeyPress, CtrlCInTheFinalWaitIsOneKey) {
    constexpr DWORD kDefaultMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                   ENABLE_MOUSE_INPUT | ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE |
                                   ENABLE_EXTENDED_FLAGS;
    for (const DWORD found : {kDefaultMode, kDefaultMode | ENABLE_VIRTUAL_TERMINAL_INPUT, DWORD{ENABLE_PROCESSED_INPUT}}) {
        SCOPED_TRACE(found);
        const DWORD running = RunMode(found);
        EXPECT_NE(running & ENABLE_PROCESSED_INPUT, 0u);
        EXPECT_EQ(running & ENABLE_VIRTUAL_TERMINAL_INPUT, 0u);
        EXPECT_EQ(KeyReadMode(running) & (ENABLE_PROCESSED_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT), 0u);
        EXPECT_EQ(KeyReadMode(running) | ENABLE_PROCESSED_INPUT, running) << "nothing else changes for the read";
    }
    // The console names either Ctrl key VK_CONTROL; the state tells which.
    struct Case {
        const char* what;
        DWORD state;
    };
    const Case cases[] = {
        {"left Ctrl", LEFT_CTRL_PRESSED},
        {"right Ctrl", RIGHT_CTRL_PRESSED | ENHANCED_KEY},
        {"left Ctrl with Caps Lock on", LEFT_CTRL_PRESSED | CAPSLOCK_ON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<INPUT_RECORD> press = {
            Key(true, VK_CONTROL, 0, c.state),
            Key(true, 'C', 3, c.state),
            Key(false, 'C', 3, c.state),
            Key(false, VK_CONTROL, 0, c.state & ~static_cast<DWORD>(LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)),
        };
        EXPECT_EQ(KeysOf(press), std::vector<int>{3});
    }
}

}  // namespace
}  // namespace quendal::console
