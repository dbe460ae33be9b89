// A list of entries, each with a main line and an optional secondary line
// under it, one of them current.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tui/widget.h"

namespace bl::tui {

class List : public Box {
 public:
  // index, main text, secondary text.
  using SelectedFn = std::function<void(int, const std::string&, const std::string&)>;

  List& AddItem(std::string main, std::string secondary = {}, std::function<void()> selected = {});
  // Removes every entry; the current entry goes back to the first.
  List& Clear();
  int GetItemCount() const { return static_cast<int>(items_.size()); }
  int GetCurrentItem() const { return current_; }
  // Makes entry i current (clamped into range) and scrolls it into view.
  List& SetCurrentItem(int i);
  std::pair<std::string, std::string> GetItemText(int i) const;
  List& SetItemText(int i, std::string main, std::string secondary);
  List& ShowSecondaryText(bool on) {
    show_secondary_ = on;
    return *this;
  }
  // Enter on an entry, or a left click on it.
  List& SetSelectedFunc(SelectedFn fn) {
    selected_ = std::move(fn);
    return *this;
  }
  // Whenever the current entry changes.
  List& SetChangedFunc(SelectedFn fn) {
    changed_ = std::move(fn);
    return *this;
  }
  int GetOffset() const { return offset_; }

  void Draw(term::Screen& screen) override;
  // Up, Down, Home, End, PgUp, PgDn move; Enter selects.
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) override;
  // Left press focuses; left click makes the entry current and selects it;
  // the wheel scrolls the view.
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;

 private:
  struct Item {
    std::string main;
    std::string secondary;
    std::function<void()> selected;
  };
  int RowsPerItem() const { return show_secondary_ ? 2 : 1; }
  int VisibleItems() const;
  void Select(int i);
  void MoveTo(int i);

  std::vector<Item> items_;
  int current_ = 0;
  int offset_ = 0;
  bool follow_current_ = true;
  bool show_secondary_ = true;
  SelectedFn selected_;
  SelectedFn changed_;
};

}  // namespace bl::tui
