// A view of multi-line text, with inline colour tags (optional), wrapping at
// the view's width (by words, by default) and scrolling.
#pragma once

#include <string>
#include <vector>

#include "tui/widget.h"

namespace bl::tui {

class TextView : public Box {
 public:
  TextView& SetText(std::string text);
  const std::string& GetText() const { return text_; }
  // Interpret colour tags (off by default: text shows as typed).
  TextView& SetDynamicColors(bool on);
  // Long lines continue on the next row (on by default); with word wrap
  // (on by default) they break between words where they can.
  TextView& SetWrap(bool on);
  TextView& SetWordWrap(bool on);
  TextView& SetTextAlign(Align a) {
    align_ = a;
    return *this;
  }
  // The style text starts in; "-" in a tag comes back to it.
  TextView& SetTextStyle(term::Style s);
  // Whether keys and the wheel scroll the text (on by default).
  TextView& SetScrollable(bool on) {
    scrollable_ = on;
    return *this;
  }
  TextView& ScrollTo(int row) {
    offset_ = row < 0 ? 0 : row;
    return *this;
  }
  TextView& ScrollToBeginning() { return ScrollTo(0); }
  TextView& ScrollToEnd();
  int GetScrollOffset() const { return offset_; }
  // The rows the text takes at the given width.
  int LineCount(int width);

  void Draw(term::Screen& screen) override;
  // Up/k, Down/j, PgUp, PgDn, Home/g, End/G scroll.
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) override;
  // Left press focuses; the wheel scrolls.
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;

 private:
  struct Glyph {
    char32_t base;
    std::u32string marks;
    int width;
    term::Style style;
  };
  struct Row {
    size_t begin;
    size_t end;
    int width;
  };
  void Layout(int width);

  std::string text_;
  bool tags_ = false;
  bool wrap_ = true;
  bool word_wrap_ = true;
  bool scrollable_ = true;
  bool end_pending_ = false;
  Align align_ = Align::kLeft;
  bool has_text_style_ = false;
  term::Style text_style_;
  int offset_ = 0;
  // Layout cache: valid while laid_width_ matches and dirty_ is clear.
  bool dirty_ = true;
  int laid_width_ = -1;
  std::vector<Glyph> glyphs_;
  std::vector<Row> rows_;
};

}  // namespace bl::tui
