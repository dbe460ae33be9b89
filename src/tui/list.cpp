/*
 * Keeps a scrolling column of entries with one current entry, and tells its owner about moves and
 * choices. Keys and clicks change the current entry through SetCurrentItem, which runs the changed
 * function; Enter and clicks go to Select. The view offset is settled in Draw: it follows the
 * current entry until the wheel scrolls, and the next SetCurrentItem on a filled list makes it
 * follow again.
 */
#include "tui/list.h"

#include <algorithm>

#include "tui/theme.h"

namespace bl::tui {

// The first entry becomes current just by being added, so the changed function hears of it here.
List& List::AddItem(std::string main, std::string secondary, std::function<void()> selected) {
  items_.push_back(Item{std::move(main), std::move(secondary), std::move(selected)});
  if (items_.size() == 1 && changed_) changed_(0, items_[0].main, items_[0].secondary);
  return *this;
}

List& List::Clear() {
  items_.clear();
  current_ = 0;
  offset_ = 0;
  return *this;
}

List& List::SetCurrentItem(int i) {
  if (items_.empty()) {
    current_ = 0;
    return *this;
  }
  i = std::clamp(i, 0, GetItemCount() - 1);
  bool changed = i != current_;
  current_ = i;
  // Set even when i was already current, so the call brings the entry back after the wheel
  // scrolled it away.
  follow_current_ = true;
  if (changed && changed_) changed_(i, items_[i].main, items_[i].secondary);
  return *this;
}

std::pair<std::string, std::string> List::GetItemText(int i) const {
  if (i < 0 || i >= GetItemCount()) return {};
  return {items_[i].main, items_[i].secondary};
}

List& List::SetItemText(int i, std::string main, std::string secondary) {
  if (i >= 0 && i < GetItemCount()) {
    items_[i].main = std::move(main);
    items_[i].secondary = std::move(secondary);
  }
  return *this;
}

// At least 1, so that PgUp and PgDn still move in a list lower than one entry.
int List::VisibleItems() const {
  return std::max(1, GetInnerRect().height / RowsPerItem());
}

void List::Select(int i) {
  if (i < 0 || i >= GetItemCount()) return;
  // Copies: the callback may change the list.
  std::string main = items_[i].main, secondary = items_[i].secondary;
  std::function<void()> own = items_[i].selected;
  if (own) own();
  if (selected_) selected_(i, main, secondary);
}

void List::MoveTo(int i) {
  if (items_.empty()) return;
  SetCurrentItem(i);
}

void List::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  if (r.width <= 0 || r.height <= 0) return;
  const Theme& th = DefaultTheme();
  int per = RowsPerItem();
  int visible = std::max(1, r.height / per);
  int n = GetItemCount();
  if (current_ >= n) current_ = std::max(0, n - 1);
  if (follow_current_) {
    if (current_ < offset_) offset_ = current_;
    // With 3 visible entries, offset 0 and entry 5 current, the offset becomes 3 and entries 3 to
    // 5 show.
    if (current_ >= offset_ + visible) offset_ = current_ - visible + 1;
  }
  offset_ = std::clamp(offset_, 0, std::max(0, n - visible));
  term::Style text = th.text;
  text.bg = BackgroundStyle().bg;
  term::Style secondary = th.secondary;
  secondary.bg = BackgroundStyle().bg;
  for (int i = offset_, row = 0; i < n && row < r.height; i++, row += per) {
    int y = r.y + row;
    term::Style main = text;
    if (i == current_) {
      main = HasFocus() ? th.selected : th.selected_unfocused;
      FillRect(screen, r.x, y, r.width, 1, main);
    }
    PrintEllipsis(screen, items_[i].main, r.x, y, r.width, main);
    // With two rows per entry and an inner height of 5, the third entry has room for its main line
    // only.
    if (show_secondary_ && row + 1 < r.height) {
      PrintEllipsis(screen, items_[i].secondary, r.x + 1, y + 1, r.width - 1, secondary);
    }
  }
}

bool List::HandleKey(const term::KeyEvent& ev, const SetFocusFn&) {
  // An empty list leaves the key to the caller.
  if (items_.empty()) return false;
  int page = VisibleItems();
  switch (ev.key) {
    case term::Key::kUp: MoveTo(std::max(0, current_ - 1)); return true;
    case term::Key::kDown: MoveTo(std::min(GetItemCount() - 1, current_ + 1)); return true;
    case term::Key::kHome: MoveTo(0); return true;
    case term::Key::kEnd: MoveTo(GetItemCount() - 1); return true;
    case term::Key::kPgUp: MoveTo(std::max(0, current_ - page)); return true;
    case term::Key::kPgDn: MoveTo(std::min(GetItemCount() - 1, current_ + page)); return true;
    case term::Key::kEnter: Select(current_); return true;
    default: return false;
  }
}

MouseResult List::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  switch (action) {
    case MouseAction::kLeftDown: set_focus(Self()); return {true, nullptr};
    case MouseAction::kLeftClick: {
      Rect r = GetInnerRect();
      if (!r.Contains(ev.x, ev.y)) return {true, nullptr};
      // Both rows of an entry lead to it: at offset 4 with two rows each, a click 3 rows down
      // gives 4 + 3 / 2 = 5.
      int i = offset_ + (ev.y - r.y) / RowsPerItem();
      if (i < GetItemCount()) {
        SetCurrentItem(i);
        Select(i);
      }
      return {true, nullptr};
    }
    case MouseAction::kScrollUp:
      // Without this the next drawing would pull the view back to the current entry.
      follow_current_ = false;
      offset_ = std::max(0, offset_ - 1);
      return {true, nullptr};
    case MouseAction::kScrollDown:
      follow_current_ = false;
      // 10 entries with 4 visible stop at offset 6.
      offset_ = std::min(std::max(0, GetItemCount() - VisibleItems()), offset_ + 1);
      return {true, nullptr};
    default: return {};
  }
}

}  // namespace bl::tui
