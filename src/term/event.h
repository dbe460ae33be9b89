// Input events: keys, mouse reports, resizes, pastes, terminal failures and
// the program's own wake-ups.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "core/error.h"

namespace bl::term {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// Modifier keys, for keys and mouse events alike.
enum Mod : uint8_t {
  kModNone = 0,
  kModShift = 1 << 0,
  kModCtrl = 1 << 1,
  kModAlt = 1 << 2,
  kModMeta = 1 << 3,
};

enum class Key : uint8_t {
  kRune,   // a printable character, in KeyEvent::rune
  kCtrl,   // Ctrl with a letter or symbol: rune is the lower-case letter
           // ('a'..'z') or the symbol ('@' for Ctrl-Space/NUL, '\\', ']',
           // '^', '_'); mods include kModCtrl. Ctrl-H, Ctrl-I, Ctrl-M and
           // Ctrl-[ arrive as Backspace, Tab, Enter and Escape.
  kEnter,  // CR or LF
  kTab,
  kBacktab,    // Shift-Tab (ESC [ Z)
  kBackspace,  // DEL (0x7f) or BS (0x08); rune holds the byte that came
  kEscape,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPgUp,
  kPgDn,
  kInsert,
  kDelete,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
};

// A readable name ("Enter", "Ctrl+C", "Alt+x", "F5", "Rune[é]") for logs and
// tests.
std::string KeyName(Key key, char32_t rune, uint8_t mods);

struct KeyEvent {
  Key key = Key::kRune;
  char32_t rune = 0;  // kRune: the character; kCtrl: see above; else 0
  uint8_t mods = kModNone;
  Time when{};

  bool IsRune(char32_t r) const { return key == Key::kRune && rune == r; }
  bool IsCtrl(char32_t letter) const { return key == Key::kCtrl && rune == letter; }
  std::string Name() const { return KeyName(key, rune, mods); }
};

// Mouse buttons and wheel directions, as a bit mask of those held (or turned)
// at the time of the event. A release reports the mask of the buttons still
// held, 0 when none.
enum Button : uint16_t {
  kButtonNone = 0,
  kButtonPrimary = 1,
  kButtonSecondary = 2,
  kButtonMiddle = 4,
  kWheelUp = 256,
  kWheelDown = 512,
  kWheelLeft = 1024,
  kWheelRight = 2048,
};

struct MouseEvent {
  int x = 0;  // column, from 0, clipped to the screen
  int y = 0;  // row, from 0, clipped to the screen
  uint16_t buttons = kButtonNone;
  uint8_t mods = kModNone;
  Time when{};
};

// The terminal changed size; the screen has already taken the new size.
struct ResizeEvent {
  int width = 0;
  int height = 0;
  Time when{};
};

// Bracketed paste: a start event, the pasted text as ordinary key events,
// then an end event. Only sent while paste is enabled.
struct PasteEvent {
  bool start = true;
  Time when{};
};

// The terminal failed (for example the device could not be read).
struct ErrorEvent {
  Error err;
  Time when{};
};

// Posted by the program itself (PostEvent), typically to wake the thread
// waiting in PollEvent; data is whatever the poster wants to carry.
struct InterruptEvent {
  std::any data;
  Time when{};
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent, PasteEvent, ErrorEvent, InterruptEvent>;

}  // namespace bl::term
