// A table of text cells. Rows can be selected; the first rows can be fixed
// (a header that stays in view). Only the rows in view are drawn, and column
// widths are kept up to date as cells change, so drawing costs the same for
// ten rows or a hundred thousand.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui/widget.h"

namespace bl::tui {

struct TableCell {
  std::string text;  // plain text
  Align align = Align::kLeft;
  bool selectable = true;
  // The cell's style; empty: the theme's text style.
  std::optional<term::Style> style;
  // Run on a left click on the cell, before the table selects it. Returns
  // true when it handled the click, so the table does not select.
  std::function<bool()> clicked;

  TableCell() = default;
  explicit TableCell(std::string t) : text(std::move(t)) {}
};

class Table : public Box {
 public:
  using CellFn = std::function<void(int row, int column)>;

  Table() = default;

  // Puts a cell at (row, column), growing the table as needed.
  Table& SetCell(int row, int column, TableCell cell);
  Table& SetCellText(int row, int column, std::string text) { return SetCell(row, column, TableCell(std::move(text))); }
  // The cell, or nullptr when there is none.
  const TableCell* GetCell(int row, int column) const;
  // Removes every cell (the selection goes back to the start).
  Table& Clear();
  int GetRowCount() const { return static_cast<int>(rows_.size()); }
  int GetColumnCount() const { return static_cast<int>(widths_.size()); }

  // Whether rows and/or columns can be selected (neither, by default).
  Table& SetSelectable(bool rows, bool columns);
  // Rows and columns that stay in view.
  Table& SetFixed(int rows, int columns);
  // Selects (row, column) and scrolls it into view.
  Table& Select(int row, int column);
  std::pair<int, int> GetSelection() const { return {sel_row_, sel_col_}; }
  // Enter on the selection.
  Table& SetSelectedFunc(CellFn fn) {
    selected_ = std::move(fn);
    return *this;
  }
  Table& SetSelectionChangedFunc(CellFn fn) {
    changed_ = std::move(fn);
    return *this;
  }
  // The cell at a screen position: the row as the table counts its rows
  // (fixed rows included) and the column; -1 for a position outside the
  // rows or columns shown.
  std::pair<int, int> CellAt(int x, int y) const;
  int GetRowOffset() const { return row_offset_; }
  Table& SetRowOffset(int offset);

  void Draw(term::Screen& screen) override;
  // Up/k, Down/j, Home/g, End/G, PgUp, PgDn move the selection; Enter
  // selects.
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) override;
  // Left press focuses; left click runs the cell's click action and then
  // selects the cell; the wheel scrolls the view.
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;

 private:
  bool RowSelectable(int row) const;
  // The nearest selectable row from row in direction step (+1/-1); -1 when
  // there is none.
  int FindSelectable(int row, int step) const;
  void RecomputeWidths();
  int VisibleScrollRows() const;
  // Column widths cut to fit width (the widest give first).
  std::vector<int> FitWidths(int width) const;

  std::vector<std::vector<TableCell>> rows_;
  std::vector<int> widths_;
  bool widths_dirty_ = false;
  bool rows_selectable_ = false;
  bool columns_selectable_ = false;
  int fixed_rows_ = 0;
  int fixed_columns_ = 0;
  int sel_row_ = 0;
  int sel_col_ = 0;
  int row_offset_ = 0;  // first scrolled row shown, counted after the fixed ones
  bool follow_selection_ = true;
  CellFn selected_;
  CellFn changed_;
};

}  // namespace bl::tui
