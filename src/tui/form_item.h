// What a form needs of its items: a label it can line up, a field width,
// and a way to hear that the user is done with the item (and with which key).
#pragma once

#include <functional>
#include <string>

#include "tui/widget.h"

namespace bl::tui {

class FormItem : public Box {
 public:
  using FinishedFn = std::function<void(term::Key)>;

  virtual const std::string& GetLabel() const = 0;
  // Cells of the field after the label; 0: as wide as there is room.
  virtual int GetFieldWidth() const = 0;

  // Cells the label takes (the form sets it to line items up); 0: the
  // label's own width.
  void SetLabelWidth(int w) { label_width_ = w; }
  // Called by the form: the item was left with this key (Enter, Tab,
  // Backtab, Esc).
  void SetFinishedFunc(FinishedFn fn) { finished_ = std::move(fn); }

 protected:
  // Draws the label at the start of the row; returns the cells it took.
  int DrawLabel(term::Screen& screen, const std::string& label, int x, int y, int width);
  void Finish(term::Key k) {
    if (finished_) {
      FinishedFn fn = finished_;
      fn(k);
    }
  }

  int label_width_ = 0;
  FinishedFn finished_;
};

}  // namespace bl::tui
