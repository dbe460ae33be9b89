// Helpers shared by the widget toolkit's tests: draw a widget on an
// in-memory screen and read the result back as compact text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "term/test_screen.h"
#include "tui/widget.h"

namespace bl::tui::testing {

// Gives w the focus the way the application does: containers hand it on.
// The function stays valid after the call (widgets keep copies of it).
inline void FocusChain(const std::shared_ptr<Widget>& w) {
  static std::vector<std::shared_ptr<SetFocusFn>> keep;
  auto f = std::make_shared<SetFocusFn>();
  keep.push_back(f);
  std::weak_ptr<SetFocusFn> weak = f;
  *f = [weak](std::shared_ptr<Widget> x) {
    if (auto self = weak.lock(); self && x) x->Focus(*self);
  };
  w->Focus(*f);
}

// Moves the focus the way the application does (blur the old widget, let
// the new one hand it on). Declare it before the widgets that keep its
// function.
struct Focuser {
  std::shared_ptr<Widget> current;
  SetFocusFn fn;
  Focuser() {
    fn = [this](std::shared_ptr<Widget> w) {
      if (current && current == w) return;
      if (current) current->Blur();
      current = w;
      if (w) w->Focus(fn);
    };
  }
  void Set(std::shared_ptr<Widget> w) { fn(std::move(w)); }
  // Sends a key to the focused widget.
  bool Press(const term::KeyEvent& k) { return current && current->HandleKey(k, fn); }
};

// The screen's rows with trailing blanks removed, joined by '\n', without
// trailing empty rows.
inline std::string Trimmed(const term::TestScreen& s) {
  std::string out;
  int h = s.Size().second;
  for (int y = 0; y < h; y++) {
    std::string row = s.Row(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row;
    out += '\n';
  }
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  return out;
}

// Draws w filling a width×height screen and returns the screen.
inline std::unique_ptr<term::TestScreen> Draw(Widget& w, int width, int height) {
  auto s = std::make_unique<term::TestScreen>(width, height);
  s->Clear();
  w.SetRect(0, 0, width, height);
  w.Draw(*s);
  s->Show();
  return s;
}

// Compares screens; on a difference shows what was drawn, also as a
// literal ready to paste.
inline ::testing::AssertionResult SameScreen(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::string lit;
  size_t start = 0;
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    if (nl == std::string::npos) nl = got.size();
    lit += "            \"" + got.substr(start, nl - start) + "\\n\"\n";
    start = nl + 1;
  }
  return ::testing::AssertionFailure() << "screen differs; drawn:\n"
                                       << got << "\nwanted:\n"
                                       << want << "\nliteral:\n"
                                       << lit;
}

inline std::string Render(Widget& w, int width, int height) {
  return Trimmed(*Draw(w, width, height));
}

inline term::KeyEvent KeyEv(term::Key k, char32_t r = 0, uint8_t mods = term::kModNone) {
  term::KeyEvent e;
  e.key = k;
  e.rune = r;
  e.mods = mods;
  return e;
}
inline term::KeyEvent Rune(char32_t r) {
  return KeyEv(term::Key::kRune, r);
}

inline term::MouseEvent Mouse(int x, int y, uint16_t buttons, uint8_t mods = term::kModNone,
                              term::Time when = term::Time{}) {
  term::MouseEvent e;
  e.x = x;
  e.y = y;
  e.buttons = buttons;
  e.mods = mods;
  e.when = when;
  return e;
}

}  // namespace bl::tui::testing
