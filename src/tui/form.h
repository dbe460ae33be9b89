// Forms: labelled items (text and password fields, drop-downs, check boxes)
// lined up one per row, then a row of buttons. Tab and Enter move to the
// next item, Shift-Tab to the previous one (both wrap around), Esc back to
// the first item (or runs the cancel function when one is set); Enter on a
// button presses it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tui/form_item.h"
#include "tui/input_field.h"

namespace bl::tui {

class Button : public Box {
 public:
  explicit Button(std::string label = {}) : label_(std::move(label)) {}
  Button& SetLabel(std::string l) {
    label_ = std::move(l);
    return *this;
  }
  const std::string& GetLabel() const { return label_; }
  Button& SetSelectedFunc(std::function<void()> fn) {
    selected_ = std::move(fn);
    return *this;
  }
  // Tab, Backtab, Esc, or an arrow key left the button.
  Button& SetFinishedFunc(std::function<void(term::Key)> fn) {
    finished_ = std::move(fn);
    return *this;
  }
  void Press();

  void Draw(term::Screen& screen) override;
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) override;
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;

 private:
  std::string label_;
  std::function<void()> selected_;
  std::function<void(term::Key)> finished_;
};

// A choice among options, shown as the current option; Space, Down or Up
// opens the list of options, where Up/Down/Home/End move, Enter or Space
// chooses and Esc closes without a change.
class DropDown : public FormItem {
 public:
  using SelectedFn = std::function<void(const std::string& text, int index)>;

  DropDown& SetLabel(std::string label) {
    label_ = std::move(label);
    return *this;
  }
  const std::string& GetLabel() const override { return label_; }
  DropDown& SetOptions(std::vector<std::string> options, SelectedFn selected = {});
  DropDown& AddOption(std::string option);
  const std::vector<std::string>& GetOptions() const { return options_; }
  // Makes option i current (-1: none); the selected function is called.
  DropDown& SetCurrentOption(int i);
  // The current option's index and text; -1 and empty when none.
  std::pair<int, std::string> GetCurrentOption() const;
  DropDown& SetFieldWidth(int w) {
    field_width_ = w < 0 ? 0 : w;
    return *this;
  }
  int GetFieldWidth() const override;
  bool IsOpen() const { return open_; }

  void Draw(term::Screen& screen) override;
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) override;
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;
  void Blur() override;

 private:
  void Choose(int i);

  std::string label_;
  std::vector<std::string> options_;
  int current_ = -1;
  int highlight_ = 0;
  bool open_ = false;
  int field_width_ = 0;
  SelectedFn selected_;
  Rect field_;  // at the last drawing
  Rect list_;   // the open list at the last drawing
};

// A box to tick: Space toggles, a click too.
class Checkbox : public FormItem {
 public:
  Checkbox& SetLabel(std::string label) {
    label_ = std::move(label);
    return *this;
  }
  const std::string& GetLabel() const override { return label_; }
  Checkbox& SetChecked(bool on) {
    checked_ = on;
    return *this;
  }
  bool IsChecked() const { return checked_; }
  Checkbox& SetChangedFunc(std::function<void(bool)> fn) {
    changed_ = std::move(fn);
    return *this;
  }
  int GetFieldWidth() const override { return 3; }

  void Draw(term::Screen& screen) override;
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) override;
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;

 private:
  void Toggle();

  std::string label_;
  bool checked_ = false;
  std::function<void(bool)> changed_;
};

class Form : public Box {
 public:
  Form();

  Form& AddInputField(std::string label, std::string value, int field_width, InputField::AcceptFn accept = {},
                      InputField::ChangedFn changed = {});
  // A field that shows every character as mask.
  Form& AddPasswordField(std::string label, std::string value, int field_width, char32_t mask,
                         InputField::ChangedFn changed = {});
  Form& AddDropDown(std::string label, std::vector<std::string> options, int initial,
                    DropDown::SelectedFn selected = {});
  Form& AddCheckbox(std::string label, bool checked, std::function<void(bool)> changed = {});
  Form& AddFormItem(std::shared_ptr<FormItem> item);
  Form& AddButton(std::string label, std::function<void()> selected);
  // Removes every item (and the buttons, with buttons set).
  Form& Clear(bool buttons);

  int GetFormItemCount() const { return static_cast<int>(items_.size()); }
  std::shared_ptr<FormItem> GetFormItem(int i) const;
  std::shared_ptr<FormItem> GetFormItemByLabel(std::string_view label) const;
  int GetButtonCount() const { return static_cast<int>(buttons_.size()); }
  std::shared_ptr<Button> GetButton(int i) const;
  // Which element the form gives the focus to: items first, then buttons.
  Form& SetFocusIndex(int i);
  int GetFocusIndex() const { return focused_; }
  // Run by Esc instead of going back to the first item.
  Form& SetCancelFunc(std::function<void()> fn) {
    cancel_ = std::move(fn);
    return *this;
  }
  // Empty rows between items (1 by default).
  Form& SetItemPadding(int rows) {
    padding_ = rows < 0 ? 0 : rows;
    return *this;
  }

  void Draw(term::Screen& screen) override;
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;
  void Focus(const SetFocusFn& delegate) override;
  bool HasFocus() const override;
  void Attach(const SetFocusFn& set_focus) override;

 private:
  int ElementCount() const { return static_cast<int>(items_.size() + buttons_.size()); }
  std::shared_ptr<Widget> Element(int i) const;
  void Finished(int index, term::Key key);

  std::vector<std::shared_ptr<FormItem>> items_;
  std::vector<std::shared_ptr<Button>> buttons_;
  int focused_ = 0;
  int padding_ = 1;
  std::function<void()> cancel_;
};

}  // namespace bl::tui
