/*
 * Defines the screen's two error values and builds a readable name for a key press, modifier
 * prefixes first and the key last.
 */
#include "term/screen.h"

#include "core/utf8_decode.h"

namespace bl::term {

const Error ErrEventQueueFull = Error::New("event queue full");
const Error ErrScreenClosed = Error::New("screen is not running");

namespace {

// Indexed by the numeric value of Key, so the order must follow that enum; the first two entries
// have cases of their own in KeyName.
const char* const kKeyNames[] = {
    "Rune",  "Ctrl", "Enter", "Tab",  "Backtab", "Backspace", "Esc",    "Up",  "Down", "Left",
    "Right", "Home", "End",   "PgUp", "PgDn",    "Insert",    "Delete", "F1",  "F2",   "F3",
    "F4",    "F5",   "F6",    "F7",   "F8",      "F9",        "F10",    "F11", "F12",
};

}  // namespace

std::string KeyName(Key key, char32_t rune, uint8_t mods) {
  std::string s;
  if (mods & kModMeta) s += "Meta+";
  if (key != Key::kCtrl && (mods & kModCtrl)) s += "Ctrl+";
  if (mods & kModAlt) s += "Alt+";
  if (key != Key::kRune && (mods & kModShift)) s += "Shift+";
  switch (key) {
    case Key::kRune:
      s += "Rune[";
      AppendRune(s, rune);
      s += "]";
      break;
    case Key::kCtrl:
      s += "Ctrl+";
      // Letters show in upper case: rune 'c' with Alt gives "Alt+Ctrl+C".
      AppendRune(s, rune >= 'a' && rune <= 'z' ? rune - 'a' + 'A' : rune);
      break;
    default: {
      auto i = static_cast<size_t>(key);
      s += i < std::size(kKeyNames) ? kKeyNames[i] : "Key?";
    }
  }
  return s;
}

}  // namespace bl::term
