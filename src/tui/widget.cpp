/*
 * Supplies the geometry, frame drawing and press-to-focus behaviour that widgets inherit, plus the
 * shared reading of navigation keys. A derived widget typically calls DrawBox and then draws
 * inside GetInnerRect, which leaves out the border and padding. Colours are read from the theme at
 * each drawing, except a background set on the box itself.
 */
#include "tui/widget.h"

#include <algorithm>

#include "core/width.h"
#include "tui/theme.h"

namespace bl::tui {

void Box::SetRect(int x, int y, int width, int height) {
  rect_ = Rect{x, y, std::max(0, width), std::max(0, height)};
}

Box& Box::SetBorderPadding(int top, int bottom, int left, int right) {
  pad_top_ = std::max(0, top);
  pad_bottom_ = std::max(0, bottom);
  pad_left_ = std::max(0, left);
  pad_right_ = std::max(0, right);
  return *this;
}

Rect Box::GetInnerRect() const {
  Rect r = rect_;
  if (border_) {
    r.x++;
    r.y++;
    r.width -= 2;
    r.height -= 2;
  }
  r.x += pad_left_;
  r.y += pad_top_;
  r.width -= pad_left_ + pad_right_;
  r.height -= pad_top_ + pad_bottom_;
  // Clamped only after all subtractions: width 10 with a border and paddings 1 and 2 leaves 5,
  // while a bordered width of 1 would give -1 and becomes 0.
  r.width = std::max(0, r.width);
  r.height = std::max(0, r.height);
  return r;
}

term::Style Box::BackgroundStyle() const {
  // A flag is needed because a default Style is itself a valid background and cannot mean "not
  // set".
  return has_background_ ? background_ : DefaultTheme().background;
}

void Box::Draw(term::Screen& screen) {
  DrawBox(screen);
}

void Box::DrawBox(term::Screen& screen) {
  if (rect_.width <= 0 || rect_.height <= 0) return;
  if (clear_background_) FillRect(screen, rect_.x, rect_.y, rect_.width, rect_.height, BackgroundStyle());
  // A frame needs two rows and two columns; anything smaller gets only the background.
  if (!border_ || rect_.width < 2 || rect_.height < 2) return;
  const Theme& th = DefaultTheme();
  bool focused = HasFocus();
  const BorderRunes& b = focused ? th.border_runes_focused : th.border_runes;
  term::Style st = focused ? th.border_focused : th.border;
  st.bg = BackgroundStyle().bg;
  // x1 and y1 are the last cells inside the box: x 10 with width 5 ends at 14.
  int x0 = rect_.x, y0 = rect_.y, x1 = rect_.x + rect_.width - 1, y1 = rect_.y + rect_.height - 1;
  for (int x = x0 + 1; x < x1; x++) {
    screen.SetContent(x, y0, b.horizontal, {}, st);
    screen.SetContent(x, y1, b.horizontal, {}, st);
  }
  for (int y = y0 + 1; y < y1; y++) {
    screen.SetContent(x0, y, b.vertical, {}, st);
    screen.SetContent(x1, y, b.vertical, {}, st);
  }
  screen.SetContent(x0, y0, b.top_left, {}, st);
  screen.SetContent(x1, y0, b.top_right, {}, st);
  screen.SetContent(x0, y1, b.bottom_left, {}, st);
  screen.SetContent(x1, y1, b.bottom_right, {}, st);
  if (!title_.empty()) {
    term::Style ts = th.title;
    ts.bg = BackgroundStyle().bg;
    // Drawn after the border because it overwrites part of the top edge; two cells less keeps the
    // corners.
    PrintEllipsis(screen, title_, x0 + 1, y0, rect_.width - 2, ts, title_align_);
  }
}

MouseResult Box::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  if (action == MouseAction::kLeftDown) {
    set_focus(Self());
    return {true, nullptr};
  }
  return {};
}

std::optional<term::Key> NavigationKey(const term::KeyEvent& ev, bool ctrl_paging) {
  if (ev.key == term::Key::kRune) {
    switch (ev.rune) {
      case 'k': return term::Key::kUp;
      case 'j': return term::Key::kDown;
      case 'g': return term::Key::kHome;
      case 'G': return term::Key::kEnd;
      default: return std::nullopt;
    }
  }
  if (ctrl_paging && ev.IsCtrl('b')) return term::Key::kPgUp;
  if (ctrl_paging && ev.IsCtrl('f')) return term::Key::kPgDn;
  // Other keys, Enter among them, pass through unchanged, so callers need a default case.
  return ev.key;
}

}  // namespace bl::tui
