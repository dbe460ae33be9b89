// A one-line text entry with a label, full line editing, an optional mask
// (for passwords) and a done callback that tells which key finished it.
#pragma once

#include <functional>
#include <string>

#include "tui/form_item.h"

namespace bl::tui {

class InputField : public FormItem {
 public:
  using DoneFn = std::function<void(term::Key)>;
  using ChangedFn = std::function<void(const std::string&)>;
  // Whether text may become the field's text (after typing last).
  using AcceptFn = std::function<bool(const std::string& text, char32_t last)>;

  InputField& SetLabel(std::string label) {
    label_ = std::move(label);
    return *this;
  }
  const std::string& GetLabel() const override { return label_; }
  // Sets the text and puts the cursor at its end.
  InputField& SetText(std::string text);
  const std::string& GetText() const { return text_; }
  InputField& SetFieldWidth(int w) {
    field_width_ = w < 0 ? 0 : w;
    return *this;
  }
  int GetFieldWidth() const override { return field_width_; }
  InputField& SetPlaceholder(std::string p) {
    placeholder_ = std::move(p);
    return *this;
  }
  // Shows every character as mask (0: show the text).
  InputField& SetMaskCharacter(char32_t mask) {
    mask_ = mask;
    return *this;
  }
  // Enter, Tab, Backtab or Esc ended the editing.
  InputField& SetDoneFunc(DoneFn fn) {
    done_ = std::move(fn);
    return *this;
  }
  InputField& SetChangedFunc(ChangedFn fn) {
    changed_ = std::move(fn);
    return *this;
  }
  InputField& SetAcceptanceFunc(AcceptFn fn) {
    accept_ = std::move(fn);
    return *this;
  }
  // Byte offset of the cursor in the text.
  size_t GetCursor() const { return cursor_; }

  void Draw(term::Screen& screen) override;
  // Characters insert; Left/Right (with Ctrl or Alt: by word), Home/Ctrl-A,
  // End/Ctrl-E move; Backspace, Delete/Ctrl-D, Ctrl-K (to the end), Ctrl-U
  // (to the start), Ctrl-W (the word before) delete; Enter, Tab, Backtab and
  // Esc finish.
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) override;
  // Inserts the text at the cursor; line breaks and other control
  // characters do not enter a one-line field.
  void HandlePaste(std::string_view text, const SetFocusFn& set_focus) override;
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;

 private:
  size_t PrevBoundary(size_t pos) const;
  size_t NextBoundary(size_t pos) const;
  size_t PrevWord(size_t pos) const;
  size_t NextWord(size_t pos) const;
  bool Replace(size_t from, size_t to, std::string_view with, char32_t last);
  int CellsBefore(size_t begin, size_t end) const;

  std::string label_;
  std::string text_;
  std::string placeholder_;
  size_t cursor_ = 0;
  size_t view_start_ = 0;  // byte offset of the first character shown
  int field_width_ = 0;
  char32_t mask_ = 0;
  int field_x_ = 0;  // where the field started at the last drawing
  DoneFn done_;
  ChangedFn changed_;
  AcceptFn accept_;
};

}  // namespace bl::tui
