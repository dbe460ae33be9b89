/*
 * Keeps cells in rows of uneven length beside one width per column, and draws, hit-tests and
 * navigates them. SetCell feeds both; Draw recounts stale widths, shrinks them to the view and
 * settles the scroll offset. Moving the selection goes through Select, which sets
 * follow_selection_ so that the next Draw brings the row into view; scrolling clears it so that
 * the view can leave the selection. Selected rows count from the top of the table, row_offset_
 * from the first row after the fixed ones.
 */
#include "tui/table.h"

#include <algorithm>

#include "core/width.h"
#include "tui/theme.h"

namespace bl::tui {

Table& Table::SetCell(int row, int column, TableCell cell) {
  if (row < 0 || column < 0) return *this;
  // Rows skipped over stay empty: GetCell gives nullptr for them and they cannot be selected.
  if (row >= GetRowCount()) rows_.resize(static_cast<size_t>(row) + 1);
  auto& r = rows_[static_cast<size_t>(row)];
  if (column >= static_cast<int>(r.size())) {
    // Rows are filled a cell at a time: room for as many cells as the
    // widest row from the start, so a large table is not left with rows of
    // half-empty, twice-moved cells.
    r.reserve(std::max(widths_.size(), static_cast<size_t>(column) + 1));
    r.resize(static_cast<size_t>(column) + 1);
  }
  // Keeps widths_ at least as long as the longest row, which RecomputeWidths relies on when it
  // indexes widths_ by cell position.
  if (column >= GetColumnCount()) widths_.resize(static_cast<size_t>(column) + 1, 0);
  int w = StringWidth(cell.text);
  int& cw = widths_[static_cast<size_t>(column)];
  TableCell& slot = r[static_cast<size_t>(column)];
  // A width grows at once but shrinks late. Putting a 5-cell text over an 8-cell one in a column 8
  // wide leaves 8 for now, since another cell may still need it; the recount waits for Draw, so
  // many replacements cost one pass.
  if (w < cw && StringWidth(slot.text) == cw) widths_dirty_ = true;  // the widest may be going
  cw = std::max(cw, w);
  slot = std::move(cell);
  return *this;
}

// The pointer goes into the row's own storage, so a later SetCell or Clear can leave it dangling.
const TableCell* Table::GetCell(int row, int column) const {
  if (row < 0 || row >= GetRowCount() || column < 0) return nullptr;
  const auto& r = rows_[static_cast<size_t>(row)];
  if (column >= static_cast<int>(r.size())) return nullptr;
  return &r[static_cast<size_t>(column)];
}

Table& Table::Clear() {
  rows_.clear();
  widths_.clear();
  widths_dirty_ = false;
  sel_row_ = 0;
  sel_col_ = 0;
  row_offset_ = 0;
  follow_selection_ = true;
  return *this;
}

Table& Table::SetSelectable(bool rows, bool columns) {
  rows_selectable_ = rows;
  columns_selectable_ = columns;
  return *this;
}

Table& Table::SetFixed(int rows, int columns) {
  fixed_rows_ = std::max(0, rows);
  fixed_columns_ = std::max(0, columns);
  return *this;
}

Table& Table::Select(int row, int column) {
  bool changed = row != sel_row_ || column != sel_col_;
  sel_row_ = row;
  sel_col_ = column;
  follow_selection_ = true;
  // The position is stored before the callback runs, so GetSelection called inside it agrees with
  // the arguments. Selecting the same position again scrolls to it without calling back.
  if (changed && changed_) changed_(row, column);
  return *this;
}

Table& Table::SetRowOffset(int offset) {
  row_offset_ = std::max(0, offset);
  // With the flag still set, the next Draw would pull the view back to the selected row.
  follow_selection_ = false;
  return *this;
}

bool Table::RowSelectable(int row) const {
  if (row < fixed_rows_ || row >= GetRowCount()) return false;
  for (const auto& c : rows_[static_cast<size_t>(row)]) {
    if (c.selectable) return true;
  }
  return false;
}

// A start outside the table ends the loop at once with -1, so callers can pass sel_row_ - 1 or
// rows - 1 unchecked.
int Table::FindSelectable(int row, int step) const {
  for (int r = row; r >= 0 && r < GetRowCount(); r += step) {
    if (RowSelectable(r)) return r;
  }
  return -1;
}

void Table::RecomputeWidths() {
  std::fill(widths_.begin(), widths_.end(), 0);
  for (const auto& r : rows_) {
    for (size_t c = 0; c < r.size(); c++) widths_[c] = std::max(widths_[c], StringWidth(r[c].text));
  }
  widths_dirty_ = false;
}

std::vector<int> Table::FitWidths(int width) const {
  std::vector<int> w = widths_;
  if (w.empty()) return w;
  int seps = static_cast<int>(w.size()) - 1;
  auto total = [&](int cap) {
    long sum = seps;
    for (int x : widths_) sum += std::min(x, cap);
    return sum;
  };
  int widest = *std::max_element(w.begin(), w.end());
  if (total(widest) <= width) return w;
  // The largest cap that fits; the widest columns give up cells first.
  int lo = 1, hi = widest;
  // Widths 10, 4 and 3 with two separators need 19 cells. For a view of 15 the search tries 6 (15,
  // fits), 8 (17) and 7 (16), and ends on 6, giving 6, 4, 3.
  while (lo < hi) {
    // Rounded up so that lo = mid moves on when hi is lo + 1; rounded down, the loop would not
    // end.
    int mid = (lo + hi + 1) / 2;
    if (total(mid) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // If not even one cell per column fits, lo stays 1 and Draw cuts the columns at the right edge.
  for (int& x : w) x = std::min(x, lo);
  return w;
}

int Table::VisibleScrollRows() const {
  int fixed = std::min(fixed_rows_, GetRowCount());
  return std::max(1, GetInnerRect().height - fixed);
}

void Table::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  if (r.width <= 0 || r.height <= 0) return;
  if (widths_dirty_) RecomputeWidths();
  const Theme& th = DefaultTheme();
  std::vector<int> widths = FitWidths(r.width);
  int rows = GetRowCount();
  int fixed = std::min(fixed_rows_, rows);
  int scrolled = rows - fixed_rows_;
  int visible = std::max(0, r.height - fixed);
  // Moves the view just far enough. With one fixed row, 9 scrolled rows in view and offset 0,
  // selecting row 12 gives idx 11 and offset 3, so the row lands on the last line.
  if (follow_selection_ && (rows_selectable_ || columns_selectable_) && sel_row_ >= fixed_rows_ && visible > 0) {
    int idx = sel_row_ - fixed_rows_;
    if (idx < row_offset_) row_offset_ = idx;
    if (idx >= row_offset_ + visible) row_offset_ = idx - visible + 1;
  }
  // Key scrolling adds to the offset without an upper limit, and rows may have gone since the last
  // draw; here it comes back into range.
  row_offset_ = std::clamp(row_offset_, 0, std::max(0, scrolled - visible));
  term::Style text = th.text;
  text.bg = BackgroundStyle().bg;
  term::Style sel = HasFocus() ? th.selected : th.selected_unfocused;
  int right = r.x + r.width;
  for (int line = 0; line < r.height; line++) {
    int row = line < fixed ? line : fixed_rows_ + row_offset_ + (line - fixed);
    if (row >= rows) break;
    int y = r.y + line;
    bool row_sel = rows_selectable_ && !columns_selectable_ && row == sel_row_ && row >= fixed_rows_;
    if (row_sel) FillRect(screen, r.x, y, r.width, 1, sel);
    const auto& cells = rows_[static_cast<size_t>(row)];
    int x = r.x;
    for (size_t c = 0; c < widths.size() && x < right; c++) {
      int w = std::min(widths[c], right - x);
      if (c < cells.size()) {
        const TableCell& cell = cells[c];
        // With rows and columns both selectable only the crossing cell is marked; with columns
        // alone, the column's cells in every scrolled row in view.
        bool cell_sel = row_sel || (columns_selectable_ && static_cast<int>(c) == sel_col_ &&
                                    (!rows_selectable_ || row == sel_row_) && row >= fixed_rows_);
        term::Style st = cell_sel ? sel : cell.style.value_or(text);
        if (cell_sel && !row_sel) FillRect(screen, x, y, w, 1, sel);
        PrintEllipsis(screen, cell.text, x, y, w, st, cell.align);
      }
      x += widths[c] + 1;
    }
  }
}

std::pair<int, int> Table::CellAt(int x, int y) const {
  Rect r = GetInnerRect();
  if (!r.Contains(x, y)) return {-1, -1};
  int rows = GetRowCount();
  int fixed = std::min(fixed_rows_, rows);
  int line = y - r.y;
  // The same mapping as in Draw, with the same fitted widths below, so a position resolves to the
  // cell drawn there.
  int row = line < fixed ? line : fixed_rows_ + row_offset_ + (line - fixed);
  if (row >= rows) row = -1;
  std::vector<int> widths = FitWidths(r.width);
  int column = -1;
  int cx = r.x;
  for (size_t c = 0; c < widths.size(); c++) {
    int end = cx + widths[c] + 1;  // the separator belongs to the column on its left
    if (x >= cx && x < end) {
      column = static_cast<int>(c);
      break;
    }
    cx = end;
  }
  return {row, column};
}

bool Table::HandleKey(const term::KeyEvent& ev, const SetFocusFn&) {
  int page = VisibleScrollRows();
  int rows = GetRowCount();
  bool selectable = rows_selectable_ || columns_selectable_;
  // Looks onward from the target first, then back, so a page jump that ends among unselectable
  // rows still finds one if the table has any.
  auto go = [&](int target, int step) {
    int r = FindSelectable(target, step);
    if (r < 0) r = FindSelectable(target, -step);
    if (r >= 0) Select(r, sel_col_);
    return true;
  };
  auto scroll = [&](int delta) {
    follow_selection_ = false;
    row_offset_ = std::max(0, row_offset_ + delta);
    return true;
  };
  std::optional<term::Key> nav = NavigationKey(ev, true);
  if (!nav) return false;
  term::Key k = *nav;
  if (!selectable) {
    switch (k) {
      case term::Key::kUp: return scroll(-1);
      case term::Key::kDown: return scroll(1);
      case term::Key::kHome: return scroll(-rows);
      case term::Key::kEnd: return scroll(rows);
      case term::Key::kPgUp: return scroll(-page);
      case term::Key::kPgDn: return scroll(page);
      default: return false;
    }
  }
  switch (k) {
    case term::Key::kUp: {
      int r = FindSelectable(sel_row_ - 1, -1);
      if (r >= 0) Select(r, sel_col_);
      return true;
    }
    case term::Key::kDown: {
      // The selection may still sit in the fixed rows, as it does at the start; the search then
      // begins at the first scrolled row.
      int r = FindSelectable(std::max(sel_row_ + 1, fixed_rows_), 1);
      if (r >= 0) Select(r, sel_col_);
      return true;
    }
    case term::Key::kHome: return go(fixed_rows_, 1);
    case term::Key::kEnd: return go(rows - 1, -1);
    case term::Key::kPgUp: return go(std::max(fixed_rows_, sel_row_ - page), -1);
    case term::Key::kPgDn: return go(std::min(rows - 1, std::max(sel_row_, fixed_rows_) + page), 1);
    case term::Key::kEnter:
      if (selected_ && sel_row_ >= 0 && sel_row_ < rows) {
        // Runs a copy, so the callback can replace selected_ without destroying the function being
        // run.
        CellFn fn = selected_;
        fn(sel_row_, sel_col_);
      }
      return true;
    default: return false;
  }
}

MouseResult Table::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  switch (action) {
    case MouseAction::kLeftDown: set_focus(Self()); return {true, nullptr};
    case MouseAction::kLeftClick: {
      auto [row, column] = CellAt(ev.x, ev.y);
      if (row < 0 || column < 0) return {true, nullptr};
      bool handled = false;
      if (const TableCell* cell = GetCell(row, column); cell && cell->clicked) {
        std::function<bool()> fn = cell->clicked;  // the action may change the table
        handled = fn();
      }
      // Fixed rows fail RowSelectable, so a header cell can have a click action but is not
      // selected. The check comes after the action, which may have removed the row.
      if (!handled && (rows_selectable_ || columns_selectable_) && RowSelectable(row)) Select(row, column);
      return {true, nullptr};
    }
    case MouseAction::kScrollUp:
      follow_selection_ = false;
      row_offset_ = std::max(0, row_offset_ - 1);
      return {true, nullptr};
    case MouseAction::kScrollDown: {
      follow_selection_ = false;
      int max_offset = std::max(0, GetRowCount() - fixed_rows_ - VisibleScrollRows());
      row_offset_ = std::min(max_offset, row_offset_ + 1);
      return {true, nullptr};
    }
    default: return {};
  }
}

}  // namespace bl::tui
