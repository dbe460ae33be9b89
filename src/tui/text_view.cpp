/*
 * Shows text by laying it out once into styled glyphs and rows that index them, then drawing the
 * rows in view. The setters that affect the layout only mark it dirty; Layout rebuilds it when it
 * is dirty or the width differs. Keys and the wheel move offset_, and Draw has the last word on
 * its range, since the number of rows depends on the width.
 */
#include "tui/text_view.h"

#include <algorithm>

#include "core/width.h"
#include "tui/tags.h"
#include "tui/theme.h"

namespace bl::tui {

TextView& TextView::SetText(std::string text) {
  // offset_ is left alone, so replacing the text keeps the scroll position as far as the new rows
  // allow.
  text_ = std::move(text);
  dirty_ = true;
  return *this;
}

TextView& TextView::SetDynamicColors(bool on) {
  tags_ = on;
  dirty_ = true;
  return *this;
}

TextView& TextView::SetWrap(bool on) {
  wrap_ = on;
  dirty_ = true;
  return *this;
}

TextView& TextView::SetWordWrap(bool on) {
  word_wrap_ = on;
  dirty_ = true;
  return *this;
}

TextView& TextView::SetTextStyle(term::Style s) {
  text_style_ = s;
  has_text_style_ = true;
  // Glyphs carry their finished style, so a new style needs a new layout.
  dirty_ = true;
  return *this;
}

TextView& TextView::ScrollToEnd() {
  // The last row is not known until the text is laid out at the view's width, so Draw does the
  // jump.
  end_pending_ = true;
  return *this;
}

int TextView::LineCount(int width) {
  // Replaces the cached layout; a Draw at another width lays the text out again. Empty text counts
  // as one row.
  Layout(width);
  return static_cast<int>(rows_.size());
}

void TextView::Layout(int width) {
  if (!dirty_ && laid_width_ == width) return;
  glyphs_.clear();
  rows_.clear();
  term::Style base = has_text_style_ ? text_style_ : DefaultTheme().text;
  if (!has_text_style_) base.bg = BackgroundStyle().bg;
  term::Style style = base;
  // Logical lines as glyph ranges; a newline ends one.
  std::vector<std::pair<size_t, size_t>> lines;
  size_t line_start = 0;
  TagTokenizer tok(text_, tags_);
  TagToken t;
  while (tok.Next(t)) {
    if (t.is_tag) {
      // The style carries on across newlines until another tag changes it.
      style = t.change.Apply(style, base);
      continue;
    }
    std::string_view s = t.text;
    while (!s.empty()) {
      if (s[0] == '\n') {
        lines.emplace_back(line_start, glyphs_.size());
        line_start = glyphs_.size();
        s.remove_prefix(1);
        continue;
      }
      if (s[0] == '\t') {
        // A tab is four spaces wherever it stands in the line, and word wrap can break at them.
        for (int i = 0; i < 4; i++) glyphs_.push_back(Glyph{U' ', {}, 1, style});
        s.remove_prefix(1);
        continue;
      }
      Cluster c = NextCluster(s);
      // Without progress in s the loop would not end.
      if (c.bytes == 0) break;
      s.remove_prefix(c.bytes);
      if (c.width == 0) continue;
      glyphs_.push_back(Glyph{c.base, c.marks, c.width, style});
    }
  }
  // The last line has no newline to close it, so "a\n" gives two lines, the second empty.
  lines.emplace_back(line_start, glyphs_.size());

  auto sum = [&](size_t b, size_t e) {
    int w = 0;
    for (size_t i = b; i < e; i++) w += glyphs_[i].width;
    return w;
  };
  for (auto [b, e] : lines) {
    // With wrapping off, a row may be wider than the view; Draw cuts it at the right edge.
    if (!wrap_ || width <= 0 || sum(b, e) <= width) {
      rows_.push_back(Row{b, e, sum(b, e)});
      continue;
    }
    size_t start = b;
    // Each turn takes as many glyphs as fit, then picks the break. "hello big world" at width 8
    // first takes "hello bi", goes back to the space at 5 and yields "hello", then "big", then
    // "world". Each turn moves start forward, even when the first glyph does not fit.
    while (start < e) {
      int w = 0;
      size_t i = start;
      // e stands for no space seen, as glyph indexes in the line stay below it.
      size_t last_space = e;
      while (i < e && w + glyphs_[i].width <= width) {
        if (glyphs_[i].base == U' ') last_space = i;
        w += glyphs_[i].width;
        i++;
      }
      if (i == e) {
        rows_.push_back(Row{start, e, w});
        break;
      }
      // The words fill the row exactly up to a space; the space is dropped rather than starting
      // the next row.
      if (word_wrap_ && glyphs_[i].base == U' ') {
        rows_.push_back(Row{start, i, w});
        start = i + 1;
      } else if (word_wrap_ && last_space != e && last_space > start) {
        // last_space > start keeps a space at the very start from producing an empty row.
        rows_.push_back(Row{start, last_space, sum(start, last_space)});
        start = last_space + 1;
      } else {
        if (i == start) i++;  // wider than the view: it gets a row of its own
        rows_.push_back(Row{start, i, sum(start, i)});
        start = i;
      }
    }
  }
  laid_width_ = width;
  dirty_ = false;
}

void TextView::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  if (r.width <= 0 || r.height <= 0) return;
  Layout(r.width);
  int n = static_cast<int>(rows_.size());
  if (end_pending_) {
    // Negative when the text is shorter than the view; the clamp below makes it 0.
    offset_ = n - r.height;
    end_pending_ = false;
  }
  offset_ = std::clamp(offset_, 0, std::max(0, n - r.height));
  for (int i = offset_; i < n && i - offset_ < r.height; i++) {
    const Row& row = rows_[static_cast<size_t>(i)];
    int y = r.y + i - offset_;
    int x = r.x;
    if (row.width < r.width) {
      if (align_ == Align::kCenter) x += (r.width - row.width) / 2;
      if (align_ == Align::kRight) x += r.width - row.width;
    }
    int right = r.x + r.width;
    for (size_t g = row.begin; g < row.end; g++) {
      const Glyph& gl = glyphs_[g];
      // A two-cell glyph with one cell left is not drawn, so nothing spills past the view.
      if (x + gl.width > right) break;
      screen.SetContent(x, y, gl.base, std::span<const char32_t>(gl.marks.data(), gl.marks.size()), gl.style);
      x += gl.width;
    }
  }
}

bool TextView::HandleKey(const term::KeyEvent& ev, const SetFocusFn&) {
  if (!scrollable_) return false;
  int page = std::max(1, GetInnerRect().height);
  std::optional<term::Key> nav = NavigationKey(ev, false);
  if (!nav) return false;
  term::Key k = *nav;
  switch (k) {
    case term::Key::kUp: offset_ = std::max(0, offset_ - 1); return true;
    case term::Key::kDown: offset_++; return true;  // clamped when drawn
    case term::Key::kPgUp: offset_ = std::max(0, offset_ - page); return true;
    case term::Key::kPgDn: offset_ += page; return true;
    case term::Key::kHome: offset_ = 0; return true;
    case term::Key::kEnd: end_pending_ = true; return true;
    default: return false;
  }
}

MouseResult TextView::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  switch (action) {
    case MouseAction::kLeftDown: set_focus(Self()); return {true, nullptr};
    case MouseAction::kScrollUp:
      if (!scrollable_) return {};
      offset_ = std::max(0, offset_ - 1);
      return {true, nullptr};
    case MouseAction::kScrollDown: {
      if (!scrollable_) return {};
      Rect r = GetInnerRect();
      // The text may have changed since the last draw, so the rows are brought up to date before
      // they limit the offset.
      Layout(r.width);
      offset_ = std::min(std::max(0, static_cast<int>(rows_.size()) - r.height), offset_ + 1);
      return {true, nullptr};
    }
    default: return {};
  }
}

}  // namespace bl::tui
