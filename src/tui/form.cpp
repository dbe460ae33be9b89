/*
 * Implements the button, drop-down and checkbox, and the form that stacks items in rows with its
 * buttons on one row below. The form numbers its elements, items first and then buttons, and gives
 * each a finished handler that knows its number. A key that ends work on an element comes back
 * through that handler to Finished, which picks the next element and moves the focus. Form::Draw
 * sets the rectangles that later mouse actions are tested against, so layout has to come before
 * mouse handling.
 */
#include "tui/form.h"

#include <algorithm>

#include "core/width.h"
#include "tui/theme.h"

namespace bl::tui {

// ---------------------------------------------------------------- Button

void Button::Press() {
  if (selected_) {
    // Calling a copy keeps the function alive while it runs, even if it replaces selected_ or
    // removes the button from its form.
    std::function<void()> fn = selected_;
    fn();
  }
}

void Button::Draw(term::Screen& screen) {
  const Theme& th = DefaultTheme();
  term::Style st = HasFocus() ? th.button_focused : th.button;
  if (rect_.width <= 0 || rect_.height <= 0) return;
  FillRect(screen, rect_.x, rect_.y, rect_.width, rect_.height, st);
  // The label is centred on the middle row with at least one blank cell at either side; a height
  // of 3 puts it on the second row.
  PrintEllipsis(screen, label_, rect_.x + 1, rect_.y + rect_.height / 2, rect_.width - 2, st, Align::kCenter);
}

// Folds the arrow keys into Tab and Backtab, so the finished handler has just three keys to deal
// with. Enter presses the button and does not move the focus on.
bool Button::HandleKey(const term::KeyEvent& ev, const SetFocusFn&) {
  term::Key out;
  switch (ev.key) {
    case term::Key::kEnter: Press(); return true;
    case term::Key::kTab:
    case term::Key::kRight:
    case term::Key::kDown: out = term::Key::kTab; break;
    case term::Key::kBacktab:
    case term::Key::kLeft:
    case term::Key::kUp: out = term::Key::kBacktab; break;
    case term::Key::kEscape: out = term::Key::kEscape; break;
    default: return false;
  }
  if (finished_) {
    auto fn = finished_;
    fn(out);
  }
  return true;
}

MouseResult Button::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  // The press takes the focus and the completed click runs the action, so holding the button down
  // triggers nothing yet.
  if (action == MouseAction::kLeftDown) {
    set_focus(Self());
    return {true, nullptr};
  }
  if (action == MouseAction::kLeftClick) {
    Press();
    return {true, nullptr};
  }
  return {};
}

// ---------------------------------------------------------------- DropDown

DropDown& DropDown::SetOptions(std::vector<std::string> options, SelectedFn selected) {
  options_ = std::move(options);
  selected_ = std::move(selected);
  // The selection is kept by index, not by text: it survives a new list that is long enough and is
  // dropped otherwise. The selected function is not called in either case.
  if (current_ >= static_cast<int>(options_.size())) current_ = -1;
  return *this;
}

DropDown& DropDown::AddOption(std::string option) {
  options_.push_back(std::move(option));
  return *this;
}

// An index out of range clears the selection silently. A valid one calls the selected function
// even when it was already current.
DropDown& DropDown::SetCurrentOption(int i) {
  if (i < 0 || i >= static_cast<int>(options_.size())) {
    current_ = -1;
    return *this;
  }
  current_ = i;
  if (selected_) {
    SelectedFn fn = selected_;
    fn(options_[static_cast<size_t>(i)], i);
  }
  return *this;
}

std::pair<int, std::string> DropDown::GetCurrentOption() const {
  // Callers can tell "nothing selected" by the index -1, as an option's text may itself be empty.
  if (current_ < 0) return {-1, {}};
  return {current_, options_[static_cast<size_t>(current_)]};
}

// Without a set width the field fits its widest option: 8 cells of text give 10. With no options
// it is 3 cells wide.
int DropDown::GetFieldWidth() const {
  if (field_width_ > 0) return field_width_;
  int w = 1;
  for (const auto& o : options_) w = std::max(w, StringWidth(o));
  return w + 2;  // a blank and the arrow
}

void DropDown::Choose(int i) {
  // Closed before the selected function runs, so that function finds the drop-down in its final
  // state.
  open_ = false;
  SetCurrentOption(i);
}

// A list left open without the focus would no longer receive the keys that close it.
void DropDown::Blur() {
  open_ = false;
  FormItem::Blur();
}

void DropDown::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  if (r.width <= 0 || r.height <= 0) return;
  const Theme& th = DefaultTheme();
  int lw = label_.empty() && label_width_ == 0 ? 0 : DrawLabel(screen, label_, r.x, r.y, r.width);
  int fw = std::min(GetFieldWidth(), r.width - lw);
  // Both rectangles are kept for HandleMouse. Clearing list_ first means a closed or undrawable
  // list leaves no old area to hit.
  field_ = Rect{r.x + lw, r.y, std::max(0, fw), 1};
  list_ = Rect{};
  if (fw <= 0) return;
  term::Style st = HasFocus() ? th.field_focused : th.field;
  FillRect(screen, field_.x, r.y, fw, 1, st);
  // A field of 10 cells has 8 for the text, then a blank, then the arrow in the last one.
  PrintEllipsis(screen, GetCurrentOption().second, field_.x, r.y, fw - 2, st);
  screen.SetContent(field_.x + fw - 1, r.y, U'▼', {}, st);
  if (!open_ || options_.empty()) return;
  // The list opens below the field, or above it when there is more room.
  int sh = screen.Size().second;
  int n = static_cast<int>(options_.size());
  // For 10 options and a field on row 20 of a 24-row screen, 3 rows fit below and 10 above, so the
  // list opens upwards from row 10.
  int h_below = std::min(n, sh - (r.y + 1));
  int h_above = std::min(n, r.y);
  int y = r.y + 1;
  int h = h_below;
  if (h_below < n && h_above > h_below) {
    y = r.y - h_above;
    h = h_above;
  }
  if (h <= 0) return;
  list_ = Rect{field_.x, y, fw, h};
  // Scrolls just far enough to show the highlight: with 10 options in 4 rows, highlight 6 gives
  // first 3 and sits on the bottom row, while highlights 0 to 3 give first 0.
  int first = std::clamp(highlight_ - h + 1, 0, std::max(0, n - h));
  for (int i = 0; i < h && first + i < n; i++) {
    term::Style os = first + i == highlight_ ? th.option_selected : th.option;
    FillRect(screen, list_.x, y + i, fw, 1, os);
    PrintEllipsis(screen, options_[static_cast<size_t>(first + i)], list_.x + 1, y + i, fw - 1, os);
  }
}

bool DropDown::HandleKey(const term::KeyEvent& ev, const SetFocusFn&) {
  int n = static_cast<int>(options_.size());
  // An open list consumes every key, so keys it has no use for cannot act on anything else.
  if (open_) {
    switch (ev.key) {
      case term::Key::kUp: highlight_ = std::max(0, highlight_ - 1); return true;
      case term::Key::kDown: highlight_ = std::min(n - 1, highlight_ + 1); return true;
      case term::Key::kHome:
      case term::Key::kPgUp: highlight_ = 0; return true;
      case term::Key::kEnd:
      case term::Key::kPgDn: highlight_ = std::max(0, n - 1); return true;
      case term::Key::kEnter: Choose(highlight_); return true;
      case term::Key::kEscape: open_ = false; return true;
      case term::Key::kTab:
      case term::Key::kBacktab:
        // Leaving with Tab or Backtab drops the highlight without choosing it.
        open_ = false;
        Finish(ev.key);
        return true;
      case term::Key::kRune:
        if (ev.rune == ' ') Choose(highlight_);
        return true;
      default: return true;
    }
  }
  switch (ev.key) {
    case term::Key::kDown:
    case term::Key::kUp:
      if (n == 0) return true;
      open_ = true;
      // Starts at the current option, or at the first when current_ is -1.
      highlight_ = std::max(0, current_);
      return true;
    case term::Key::kRune:
      if (ev.rune != ' ' || n == 0) return false;
      open_ = true;
      highlight_ = std::max(0, current_);
      return true;
    // Enter on a closed drop-down moves on like Tab; opening takes an arrow key or a space.
    case term::Key::kEnter:
    case term::Key::kTab:
    case term::Key::kBacktab:
    case term::Key::kEscape: Finish(ev.key); return true;
    default: return false;
  }
}

MouseResult DropDown::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  // The list lies outside the item's own rectangle, so it needs its own test, against the area
  // stored by the last Draw.
  bool in_list = open_ && list_.Contains(ev.x, ev.y);
  if (!InRect(ev.x, ev.y) && !in_list) {
    if (open_ && action == MouseAction::kLeftDown) {
      open_ = false;  // a press elsewhere closes the list
      // The press is not consumed, so the same press can still act on the widget it landed on.
      return {};
    }
    // While open, keep the following actions (the list lies outside the
    // item's row).
    return {false, open_ ? Self() : nullptr};
  }
  std::shared_ptr<Widget> keep = open_ ? Self() : nullptr;
  switch (action) {
    case MouseAction::kLeftDown:
      if (!HasFocus()) set_focus(Self());
      if (!in_list && field_.Contains(ev.x, ev.y) && !options_.empty()) {
        // A press on the field toggles the list. The return below reads open_ afterwards, so a
        // press that opens the list also captures the mouse and one that closes it does not.
        open_ = !open_;
        highlight_ = std::max(0, current_);
      }
      return {true, open_ ? Self() : nullptr};
    case MouseAction::kLeftClick:
      if (in_list) {
        // This must stay the same as the scroll formula in Draw, or a click would pick a different
        // option from the one shown. With first at 3, a click on the list's second row chooses
        // option 4.
        int first =
            std::clamp(highlight_ - list_.height + 1, 0, std::max(0, static_cast<int>(options_.size()) - list_.height));
        Choose(first + ev.y - list_.y);
        return {true, nullptr};
      }
      return {true, keep};
    case MouseAction::kScrollUp:
      // The wheel moves the highlight without choosing. On a closed drop-down it is consumed but
      // changes nothing.
      if (open_) highlight_ = std::max(0, highlight_ - 1);
      return {true, keep};
    case MouseAction::kScrollDown:
      if (open_) highlight_ = std::min(static_cast<int>(options_.size()) - 1, highlight_ + 1);
      return {true, keep};
    default: return {true, keep};
  }
}

// ---------------------------------------------------------------- Checkbox

void Checkbox::Toggle() {
  // The state changes before the call, so a handler that reads the checkbox sees the new value.
  checked_ = !checked_;
  if (changed_) {
    auto fn = changed_;
    fn(checked_);
  }
}

void Checkbox::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  if (r.width <= 0 || r.height <= 0) return;
  const Theme& th = DefaultTheme();
  int lw = label_.empty() && label_width_ == 0 ? 0 : DrawLabel(screen, label_, r.x, r.y, r.width);
  term::Style st = HasFocus() ? th.field_focused : th.field;
  PrintPlain(screen, checked_ ? "[x]" : "[ ]", r.x + lw, r.y, r.width - lw, st);
  // The cursor goes between the brackets, one cell after the start of the field.
  if (HasFocus()) screen.ShowCursor(r.x + lw + 1, r.y);
}

bool Checkbox::HandleKey(const term::KeyEvent& ev, const SetFocusFn&) {
  switch (ev.key) {
    case term::Key::kRune:
      if (ev.rune != ' ') return false;
      Toggle();
      return true;
    // Enter leaves the checkbox as it is and moves on; a space is what toggles it.
    case term::Key::kEnter:
    case term::Key::kTab:
    case term::Key::kBacktab:
    case term::Key::kEscape: Finish(ev.key); return true;
    default: return false;
  }
}

MouseResult Checkbox::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  if (action == MouseAction::kLeftDown) {
    set_focus(Self());
    return {true, nullptr};
  }
  if (action == MouseAction::kLeftClick) {
    Toggle();
    return {true, nullptr};
  }
  return {};
}

// ---------------------------------------------------------------- Form

Form::Form() {
  SetBorderPadding(1, 1, 1, 1);
}

Form& Form::AddInputField(std::string label, std::string value, int field_width, InputField::AcceptFn accept,
                          InputField::ChangedFn changed) {
  auto f = std::make_shared<InputField>();
  // The text is set before either function is attached, so the initial value cannot trigger them.
  f->SetLabel(std::move(label)).SetFieldWidth(field_width).SetText(std::move(value));
  f->SetAcceptanceFunc(std::move(accept)).SetChangedFunc(std::move(changed));
  return AddFormItem(f);
}

Form& Form::AddPasswordField(std::string label, std::string value, int field_width, char32_t mask,
                             InputField::ChangedFn changed) {
  auto f = std::make_shared<InputField>();
  // A mask of 0 falls back to an asterisk, so a password field made here always has a mask.
  f->SetLabel(std::move(label)).SetFieldWidth(field_width).SetMaskCharacter(mask ? mask : U'*');
  f->SetText(std::move(value));
  f->SetChangedFunc(std::move(changed));
  return AddFormItem(f);
}

Form& Form::AddDropDown(std::string label, std::vector<std::string> options, int initial,
                        DropDown::SelectedFn selected) {
  auto d = std::make_shared<DropDown>();
  d->SetLabel(std::move(label)).SetOptions(std::move(options));
  d->SetCurrentOption(initial);
  // Passing the same options again keeps current_ in range, so this call just adds the function.
  d->SetOptions(d->GetOptions(), std::move(selected));  // no call for the initial option
  return AddFormItem(d);
}

Form& Form::AddCheckbox(std::string label, bool checked, std::function<void(bool)> changed) {
  auto c = std::make_shared<Checkbox>();
  c->SetLabel(std::move(label)).SetChecked(checked).SetChangedFunc(std::move(changed));
  return AddFormItem(c);
}

Form& Form::AddFormItem(std::shared_ptr<FormItem> item) {
  if (!item) return *this;
  int index = static_cast<int>(items_.size());
  // Replaces any finished handler the item had. The handler holds a bare pointer to the form, so
  // it must not run after the form is gone.
  item->SetFinishedFunc([this, index](term::Key k) { Finished(index, k); });
  if (set_focus_) item->Attach(set_focus_);
  items_.push_back(std::move(item));
  // Buttons come after the items: renumber their handlers.
  for (size_t b = 0; b < buttons_.size(); b++) {
    // With two items the first button had number 2; adding a third item makes it 3. A stale number
    // would send the focus to the wrong neighbour.
    int bi = static_cast<int>(items_.size() + b);
    buttons_[b]->SetFinishedFunc([this, bi](term::Key k) { Finished(bi, k); });
  }
  return *this;
}

Form& Form::AddButton(std::string label, std::function<void()> selected) {
  auto b = std::make_shared<Button>(std::move(label));
  b->SetSelectedFunc(std::move(selected));
  int index = static_cast<int>(items_.size() + buttons_.size());
  b->SetFinishedFunc([this, index](term::Key k) { Finished(index, k); });
  if (set_focus_) b->Attach(set_focus_);
  buttons_.push_back(std::move(b));
  return *this;
}

// Buttons that are kept become the first elements, so their handlers are numbered again from 0.
Form& Form::Clear(bool buttons) {
  items_.clear();
  if (buttons) buttons_.clear();
  for (size_t b = 0; b < buttons_.size(); b++) {
    int bi = static_cast<int>(b);
    buttons_[b]->SetFinishedFunc([this, bi](term::Key k) { Finished(bi, k); });
  }
  // Resets the remembered position without moving the keyboard focus.
  focused_ = 0;
  return *this;
}

std::shared_ptr<FormItem> Form::GetFormItem(int i) const {
  if (i < 0 || i >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(i)];
}

std::shared_ptr<FormItem> Form::GetFormItemByLabel(std::string_view label) const {
  for (const auto& it : items_) {
    // Labels must match exactly, and the first of several equal ones is returned.
    if (it->GetLabel() == label) return it;
  }
  return nullptr;
}

std::shared_ptr<Button> Form::GetButton(int i) const {
  if (i < 0 || i >= static_cast<int>(buttons_.size())) return nullptr;
  return buttons_[static_cast<size_t>(i)];
}

// Maps one running number onto both lists, in focus order. With 3 items and 2 buttons, 3 is the
// first button and 5 gives null.
std::shared_ptr<Widget> Form::Element(int i) const {
  if (i < 0) return nullptr;
  if (i < static_cast<int>(items_.size())) return items_[static_cast<size_t>(i)];
  i -= static_cast<int>(items_.size());
  if (i < static_cast<int>(buttons_.size())) return buttons_[static_cast<size_t>(i)];
  return nullptr;
}

Form& Form::SetFocusIndex(int i) {
  focused_ = std::clamp(i, 0, std::max(0, ElementCount() - 1));
  // A form without the focus just remembers the index, and Focus uses it later.
  if (HasFocus() && set_focus_) set_focus_(Element(focused_));
  return *this;
}

// Starts from the number of the element that reported the key, not from focused_, because a mouse
// press moves the focus without updating focused_.
void Form::Finished(int index, term::Key key) {
  int n = ElementCount();
  if (n == 0) return;
  switch (key) {
    case term::Key::kTab:
    case term::Key::kEnter: focused_ = (index + 1) % n; break;
    // Adding n keeps the value from going negative: with 4 elements, Backtab on 0 gives 3, as Tab
    // on 3 gives 0.
    case term::Key::kBacktab: focused_ = (index - 1 + n) % n; break;
    case term::Key::kEscape:
      if (cancel_) {
        // The cancel function may clear the form or replace itself, so a copy is run and no member
        // is touched afterwards. Without a cancel function, Escape goes back to the first element.
        auto fn = cancel_;
        fn();
        return;
      }
      focused_ = 0;
      break;
    default: return;
  }
  if (set_focus_) set_focus_(Element(focused_));
}

void Form::Attach(const SetFocusFn& set_focus) {
  Box::Attach(set_focus);
  for (auto& it : items_) it->Attach(set_focus);
  for (auto& b : buttons_) b->Attach(set_focus);
}

void Form::Focus(const SetFocusFn& delegate) {
  // Finished moves the focus through set_focus_, so a form that was never attached takes the
  // delegate for itself and its elements.
  if (!set_focus_) Attach(delegate);
  if (ElementCount() == 0) {
    Box::Focus(delegate);
    return;
  }
  // Element returns null outside the range, so the index is brought into it before delegating.
  focused_ = std::clamp(focused_, 0, ElementCount() - 1);
  delegate(Element(focused_));
}

bool Form::HasFocus() const {
  for (const auto& it : items_) {
    if (it->HasFocus()) return true;
  }
  for (const auto& b : buttons_) {
    if (b->HasFocus()) return true;
  }
  return Box::HasFocus();
}

void Form::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  int label_width = 0;
  for (const auto& it : items_) label_width = std::max(label_width, StringWidth(it->GetLabel()));
  // All fields start in the same column: labels of 4 and 7 cells give a width of 8. With no label
  // text at all, no column is reserved.
  if (label_width > 0) label_width++;  // a blank between label and field

  // Rows of every element, before scrolling.
  std::vector<int> rows;
  int y = 0;
  for (size_t i = 0; i < items_.size(); i++) {
    rows.push_back(y);
    // Each item takes one row plus the padding: with a padding of 1, three items sit on rows 0, 2
    // and 4 and the buttons on row 6.
    y += 1 + padding_;
  }
  int button_row = y;
  for (size_t b = 0; b < buttons_.size(); b++) rows.push_back(button_row);
  // Scroll so that the element with the focus is in view.
  int focus = -1;
  for (int i = 0; i < ElementCount(); i++) {
    if (Element(i)->HasFocus()) focus = i;
  }
  int offset = 0;
  // Puts the focused element on the last visible row: row 12 in a height of 10 gives offset 3 and
  // shows it on row 9. An element already within the height needs no scrolling.
  if (focus >= 0 && rows[static_cast<size_t>(focus)] >= r.height)
    offset = rows[static_cast<size_t>(focus)] - r.height + 1;

  for (size_t i = 0; i < items_.size(); i++) {
    auto& it = items_[i];
    int row = rows[i] - offset;
    if (row < 0 || row >= r.height) {
      // An item scrolled out of view gets an empty rectangle, or it would keep its place from an
      // earlier frame and be drawn over the others.
      it->SetRect(r.x, r.y, 0, 0);
      continue;
    }
    it->SetLabelWidth(label_width);
    int fw = it->GetFieldWidth();
    // A field width of 0 means the item takes the whole row; otherwise it is cut to the form's
    // inner width.
    int w = fw > 0 ? std::min(r.width, label_width + fw) : r.width;
    it->SetRect(r.x, r.y + row, w, 1);
  }
  int x = r.x;
  for (size_t b = 0; b < buttons_.size(); b++) {
    auto& bt = buttons_[b];
    int row = button_row - offset;
    // Two blanks at either side of the label: a 4-cell label gives 8 cells, and the next button
    // starts 10 cells further on.
    int bw = StringWidth(bt->GetLabel()) + 4;
    if (row < 0 || row >= r.height || x >= r.x + r.width) {
      bt->SetRect(r.x, r.y, 0, 0);
      continue;
    }
    bt->SetRect(x, r.y + row, std::min(bw, r.x + r.width - x), 1);
    // Advances by the uncut width, so after a button cut at the edge the next ones fail the test
    // on x and are hidden.
    x += bw + 2;
  }
  // The focused element last: an open drop-down covers what is below it.
  std::shared_ptr<Widget> last;
  for (int i = 0; i < ElementCount(); i++) {
    auto e = Element(i);
    if (e->HasFocus()) {
      last = e;
      continue;
    }
    e->Draw(screen);
  }
  if (last) last->Draw(screen);
}

MouseResult Form::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  // An open drop-down may stick out of the form: offer the focused element
  // first, whatever the position.
  for (int i = 0; i < ElementCount(); i++) {
    auto e = Element(i);
    if (!e->HasFocus()) continue;
    MouseResult r = e->HandleMouse(action, ev, set_focus);
    // An open drop-down may return a capture without consuming the action. Stopping on that too
    // keeps the action from the elements beneath the list.
    if (r.consumed || r.capture) return r;
  }
  if (!InRect(ev.x, ev.y)) return {};
  for (int i = 0; i < ElementCount(); i++) {
    auto e = Element(i);
    // The focused element has already been offered the action above.
    if (e->HasFocus()) continue;
    MouseResult r = e->HandleMouse(action, ev, set_focus);
    if (r.consumed) return r;
  }
  // A left press on an empty part of the form is consumed without moving the focus; other actions
  // there are left to the caller.
  return {action == MouseAction::kLeftDown, nullptr};
}

}  // namespace bl::tui
