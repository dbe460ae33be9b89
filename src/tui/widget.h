// The widget contract and the box every widget is built on.
//
// Widgets live in std::shared_ptr (create them with std::make_shared) so the
// application can hold the focus and a capturing widget without dangling.
// Every handler is virtual: to put behaviour in front of a widget, derive
// from it, override the handler, and call the base class for whatever the
// new code does not take.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "term/screen.h"
#include "tui/draw.h"
#include "tui/mouse.h"

namespace bl::tui {

class Widget;

// Gives the keyboard focus to a widget (through the application).
using SetFocusFn = std::function<void(std::shared_ptr<Widget>)>;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool Contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What a mouse handler did with an action: whether it took it, and the
// widget (if any) that should get the following actions first.
struct MouseResult {
  bool consumed = false;
  std::shared_ptr<Widget> capture;
};

class Widget : public std::enable_shared_from_this<Widget> {
 public:
  virtual ~Widget() = default;

  virtual void Draw(term::Screen& screen) = 0;
  // The outer rectangle (border included), in screen cells.
  virtual Rect GetRect() const = 0;
  virtual void SetRect(int x, int y, int width, int height) = 0;

  // A key for the focused widget; true when it used it.
  virtual bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) = 0;
  // Text pasted while the widget has the focus.
  virtual void HandlePaste(std::string_view text, const SetFocusFn& set_focus) = 0;
  // One mouse action. Containers offer it to their children in order until
  // one consumes it; a widget ignores actions outside its rectangle.
  virtual MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) = 0;

  // Called when the widget is given the focus. A container hands it on by
  // calling delegate with the child that should have it instead.
  virtual void Focus(const SetFocusFn& delegate) = 0;
  virtual void Blur() = 0;
  // True when this widget or one inside it has the focus.
  virtual bool HasFocus() const = 0;

  // Hands the widget the application's set-focus function, so it can move
  // the focus by itself later (a page stack whose top page is hidden, a form
  // whose item is finished). Containers pass it on to their children,
  // present and future. The application attaches its root.
  virtual void Attach(const SetFocusFn& set_focus) = 0;

 protected:
  std::shared_ptr<Widget> Self() { return shared_from_this(); }
};

// The base of every widget: a rectangle with an optional border, a title
// centred in the top border, padding, and a background.
class Box : public Widget {
 public:
  Box() = default;

  void Draw(term::Screen& screen) override;
  Rect GetRect() const override { return rect_; }
  void SetRect(int x, int y, int width, int height) override;
  bool HandleKey(const term::KeyEvent&, const SetFocusFn&) override { return false; }
  void HandlePaste(std::string_view, const SetFocusFn&) override {}
  // A left press inside focuses the box.
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;
  void Focus(const SetFocusFn&) override { has_focus_ = true; }
  void Blur() override { has_focus_ = false; }
  bool HasFocus() const override { return has_focus_; }
  void Attach(const SetFocusFn& set_focus) override { set_focus_ = set_focus; }

  // The area inside the border and padding.
  Rect GetInnerRect() const;
  bool InRect(int x, int y) const { return rect_.Contains(x, y); }

  Box& SetBorder(bool on) {
    border_ = on;
    return *this;
  }
  bool HasBorder() const { return border_; }
  // Plain text: brackets in a title show as typed.
  Box& SetTitle(std::string title) {
    title_ = std::move(title);
    return *this;
  }
  const std::string& GetTitle() const { return title_; }
  Box& SetTitleAlign(Align a) {
    title_align_ = a;
    return *this;
  }
  Box& SetBorderPadding(int top, int bottom, int left, int right);
  // Whether Draw fills the rectangle with the background first (on by
  // default).
  Box& SetClearBackground(bool on) {
    clear_background_ = on;
    return *this;
  }
  Box& SetBackgroundStyle(term::Style s) {
    background_ = s;
    has_background_ = true;
    return *this;
  }

 protected:
  // Draws background, border and title; what Box::Draw does.
  void DrawBox(term::Screen& screen);
  term::Style BackgroundStyle() const;

  Rect rect_;
  bool has_focus_ = false;
  SetFocusFn set_focus_;  // from Attach or Focus; may be empty

 private:
  bool border_ = false;
  std::string title_;
  Align title_align_ = Align::kCenter;
  int pad_top_ = 0, pad_bottom_ = 0, pad_left_ = 0, pad_right_ = 0;
  bool clear_background_ = true;
  bool has_background_ = false;
  term::Style background_;
};

// Empty space: draws the background, never takes the focus or the mouse.
class Spacer : public Box {
 public:
  MouseResult HandleMouse(MouseAction, const term::MouseEvent&, const SetFocusFn&) override { return {}; }
};

// The key a scrolling widget reads from ev: vi's k, j, g and G stand for Up,
// Down, Home and End, and with ctrl_paging Ctrl-B and Ctrl-F for PgUp and
// PgDn. Any other printable character gives nothing.
std::optional<term::Key> NavigationKey(const term::KeyEvent& ev, bool ctrl_paging);

}  // namespace bl::tui
