/*
 * Runs a one-line text entry, and draws the label for form items. Text positions are byte offsets
 * into UTF-8, and the boundary helpers step them by whole clusters. Typing, deleting and pasting
 * go through Replace, which asks the acceptance function, moves the cursor and reports the change;
 * SetText skips the acceptance function. Draw scrolls the view to the cursor and records where the
 * field starts, and a later click needs both to find its character. Keys that end the editing go
 * to the done function, then to the form.
 */
#include "tui/input_field.h"

#include <algorithm>

#include "core/utf8_decode.h"
#include "core/width.h"
#include "tui/theme.h"

namespace bl::tui {

// A label width set by the form wins over the label's own, and either is cut to width, so the
// caller can subtract the result from the row.
int FormItem::DrawLabel(term::Screen& screen, const std::string& label, int x, int y, int width) {
  int w = label_width_ > 0 ? label_width_ : StringWidth(label);
  w = std::min(w, width);
  const Theme& th = DefaultTheme();
  term::Style st = HasFocus() ? th.label_focused : th.label;
  st.bg = BackgroundStyle().bg;
  PrintPlain(screen, label, x, y, w, st);
  return w;
}

InputField& InputField::SetText(std::string text) {
  text_ = std::move(text);
  cursor_ = text_.size();
  view_start_ = 0;
  if (changed_) changed_(text_);
  return *this;
}

// Clusters are found going forward, so this walks from the start of the text and remembers the
// last stop before pos. With a one-byte and then a two-byte character, pos 3 stops at 0, 1 and 3
// and gives 1; pos 0 gives 0.
size_t InputField::PrevBoundary(size_t pos) const {
  size_t p = 0, prev = 0;
  while (p < pos) {
    prev = p;
    Cluster c = NextCluster(std::string_view(text_).substr(p));
    if (c.bytes == 0) break;
    p += c.bytes;
  }
  return prev;
}

// Moves at least one byte short of the end, even for an empty cluster, which lets the loops in
// NextWord, Draw and HandleMouse finish.
size_t InputField::NextBoundary(size_t pos) const {
  if (pos >= text_.size()) return text_.size();
  Cluster c = NextCluster(std::string_view(text_).substr(pos));
  return std::min(text_.size(), pos + std::max<size_t>(1, c.bytes));
}

// From the end of "ab cd " (6) the blank takes pos to 5 and the word to 3, the start of cd.
size_t InputField::PrevWord(size_t pos) const {
  // Skip blanks, then the word.
  while (pos > 0 && text_[PrevBoundary(pos)] == ' ') pos = PrevBoundary(pos);
  while (pos > 0 && text_[PrevBoundary(pos)] != ' ') pos = PrevBoundary(pos);
  return pos;
}

size_t InputField::NextWord(size_t pos) const {
  while (pos < text_.size() && text_[pos] == ' ') pos = NextBoundary(pos);
  while (pos < text_.size() && text_[pos] != ' ') pos = NextBoundary(pos);
  return pos;
}

int InputField::CellsBefore(size_t begin, size_t end) const {
  std::string_view s = std::string_view(text_).substr(begin, end - begin);
  if (!mask_) return StringWidth(s);
  int n = 0;
  while (!s.empty()) {
    Cluster c = NextCluster(s);
    if (c.bytes == 0) break;
    s.remove_prefix(c.bytes);
    n++;
  }
  return n;
}

bool InputField::Replace(size_t from, size_t to, std::string_view with, char32_t last) {
  std::string next = text_.substr(0, from);
  next.append(with);
  next.append(text_, to, std::string::npos);
  // Deletions skip the acceptance function, so the user can always shorten the text. A refusal
  // leaves text, cursor and view as they were.
  if (accept_ && !with.empty() && !accept_(next, last)) return false;
  text_ = std::move(next);
  cursor_ = from + with.size();
  if (view_start_ > text_.size()) view_start_ = 0;
  if (changed_) changed_(text_);
  return true;
}

void InputField::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  if (r.width <= 0 || r.height <= 0) return;
  const Theme& th = DefaultTheme();
  // An empty label still takes its column when the form set a width, so the field lines up with
  // the others.
  int lw = label_.empty() && label_width_ == 0 ? 0 : DrawLabel(screen, label_, r.x, r.y, r.width);
  int fx = r.x + lw;
  int fw = r.width - lw;
  if (field_width_ > 0) fw = std::min(fw, field_width_);
  field_x_ = fx;
  if (fw <= 0) return;
  term::Style st = HasFocus() ? th.field_focused : th.field;
  FillRect(screen, fx, r.y, fw, 1, st);
  if (text_.empty()) {
    if (!placeholder_.empty()) PrintEllipsis(screen, placeholder_, fx, r.y, fw, th.placeholder);
    if (HasFocus()) screen.ShowCursor(fx, r.y);
    return;
  }
  // Keep the cursor inside the field, with a cell for it at the end.
  if (cursor_ < view_start_) view_start_ = cursor_;
  // The 1 is the cursor's own cell: with 12 one-cell letters, the cursor at 12 and fw 10, the view
  // start moves to 3, leaving 9 cells before the cursor.
  while (view_start_ < cursor_ && CellsBefore(view_start_, cursor_) > fw - 1) {
    view_start_ = NextBoundary(view_start_);
  }
  std::string_view shown = std::string_view(text_).substr(view_start_);
  if (mask_) {
    PrintMasked(screen, shown, mask_, fx, r.y, fw, st);
  } else {
    PrintPlain(screen, shown, fx, r.y, fw, st);
  }
  if (HasFocus()) screen.ShowCursor(fx + CellsBefore(view_start_, cursor_), r.y);
}

bool InputField::HandleKey(const term::KeyEvent& ev, const SetFocusFn&) {
  bool word = (ev.mods & (term::kModCtrl | term::kModAlt)) != 0;
  switch (ev.key) {
    case term::Key::kRune: {
      if (ev.mods & term::kModAlt) return false;  // Alt with a letter is a command, not text
      std::string s;
      AppendRune(s, ev.rune);
      Replace(cursor_, cursor_, s, ev.rune);
      return true;
    }
    case term::Key::kBackspace:
      if (cursor_ > 0) Replace(PrevBoundary(cursor_), cursor_, {}, 0);
      return true;
    case term::Key::kDelete:
      if (cursor_ < text_.size()) Replace(cursor_, NextBoundary(cursor_), {}, 0);
      return true;
    case term::Key::kLeft: cursor_ = word ? PrevWord(cursor_) : PrevBoundary(cursor_); return true;
    case term::Key::kRight: cursor_ = word ? NextWord(cursor_) : NextBoundary(cursor_); return true;
    case term::Key::kHome: cursor_ = 0; return true;
    case term::Key::kEnd: cursor_ = text_.size(); return true;
    case term::Key::kCtrl:
      switch (ev.rune) {
        case 'a': cursor_ = 0; return true;
        case 'e': cursor_ = text_.size(); return true;
        case 'd':
          if (cursor_ < text_.size()) Replace(cursor_, NextBoundary(cursor_), {}, 0);
          return true;
        case 'k': Replace(cursor_, text_.size(), {}, 0); return true;
        case 'u': Replace(0, cursor_, {}, 0); return true;
        case 'w': Replace(PrevWord(cursor_), cursor_, {}, 0); return true;
        default: return false;
      }
    case term::Key::kEnter:
    case term::Key::kTab:
    case term::Key::kBacktab:
    case term::Key::kEscape:
      if (done_) {
        // A copy is called, so the callback may set another done function while it runs.
        DoneFn fn = done_;
        fn(ev.key);
      }
      Finish(ev.key);
      return true;
    default: return false;
  }
}

void InputField::HandlePaste(std::string_view text, const SetFocusFn&) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t') {
      clean.push_back(' ');
    } else if (u >= 0x20 && u != 0x7f) {
      clean.push_back(c);
    }
  }
  clean = ToValidUTF8(clean);
  // The paste is accepted or refused as a whole, with 0 as the last character.
  if (!clean.empty()) Replace(cursor_, cursor_, clean, 0);
}

MouseResult InputField::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  if (action == MouseAction::kLeftDown) {
    set_focus(Self());
    return {true, nullptr};
  }
  if (action == MouseAction::kLeftClick) {
    // Put the cursor where the click was.
    int want = ev.x - field_x_;
    size_t p = view_start_;
    while (p < text_.size() && CellsBefore(view_start_, NextBoundary(p)) <= want) p = NextBoundary(p);
    // With the view at 0, a click 3 cells into "abcdef" gives 3, before the d. A click left of the
    // field gives the view start, one past the text its end.
    cursor_ = p;
    return {true, nullptr};
  }
  return {};
}

}  // namespace bl::tui
