/*
 * Stacks named widgets on top of each other, the last in the vector in front. Draw goes from back
 * to front, while mouse actions and the focus look from the front. Changing the stack while it
 * holds the focus runs Refocus, which asks for the focus on the stack itself; Focus hands it on to
 * the front visible page.
 */
#include "tui/pages.h"

namespace bl::tui {

Pages& Pages::AddPage(const std::string& name, std::shared_ptr<Widget> page, bool resize, bool visible) {
  // Asked before the erase, because HasFocus looks through the pages and could no longer find a
  // removed one.
  bool had_focus = HasFocus();
  // Keep the old page alive until the focus has moved off it.
  std::shared_ptr<Widget> old;
  // A name already in use loses its old page, and the new one goes to the front, not into the old
  // place.
  for (auto it = pages_.begin(); it != pages_.end(); ++it) {
    if (it->name == name) {
      old = it->widget;
      pages_.erase(it);
      break;
    }
  }
  if (page && set_focus_) page->Attach(set_focus_);
  pages_.push_back(Page{name, std::move(page), resize, visible});
  if (had_focus) Refocus();
  return *this;
}

Pages& Pages::RemovePage(const std::string& name) {
  bool had_focus = HasFocus();
  std::shared_ptr<Widget> old;
  for (auto it = pages_.begin(); it != pages_.end(); ++it) {
    if (it->name == name) {
      old = it->widget;
      pages_.erase(it);
      break;
    }
  }
  if (had_focus) Refocus();
  return *this;
}

Pages& Pages::HidePage(const std::string& name) {
  for (auto& p : pages_) {
    if (p.name == name) p.visible = false;
  }
  // HasFocus counts hidden pages too, so focus inside the page just hidden is still noticed here.
  if (HasFocus()) Refocus();
  return *this;
}

Pages& Pages::ShowPage(const std::string& name) {
  for (auto& p : pages_) {
    if (p.name == name) p.visible = true;
  }
  if (HasFocus()) Refocus();
  return *this;
}

Pages& Pages::SwitchToPage(const std::string& name) {
  // A name that matches no page hides them all.
  for (auto& p : pages_) p.visible = p.name == name;
  if (HasFocus()) Refocus();
  return *this;
}

bool Pages::HasPage(const std::string& name) const {
  for (const auto& p : pages_) {
    if (p.name == name) return true;
  }
  return false;
}

std::pair<std::string, std::shared_ptr<Widget>> Pages::GetFrontPage() const {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    if (it->visible) return {it->name, it->widget};
  }
  return {};
}

void Pages::Refocus() {
  if (set_focus_) set_focus_(Self());
}

void Pages::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  for (auto& p : pages_) {
    if (!p.visible || !p.widget) continue;
    if (p.resize) p.widget->SetRect(r.x, r.y, r.width, r.height);
    p.widget->Draw(screen);
  }
}

MouseResult Pages::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    if (!it->visible || !it->widget) continue;
    MouseResult r = it->widget->HandleMouse(action, ev, set_focus);
    // An action the front page does not consume goes on to the next visible page behind it.
    if (r.consumed) return r;
  }
  return {};
}

void Pages::Attach(const SetFocusFn& set_focus) {
  Box::Attach(set_focus);
  for (auto& p : pages_) {
    if (p.widget) p.widget->Attach(set_focus);
  }
}

void Pages::Focus(const SetFocusFn& delegate) {
  if (!set_focus_) Attach(delegate);
  auto front = GetFrontPage().second;
  if (front) {
    delegate(front);
    return;
  }
  Box::Focus(delegate);
}

bool Pages::HasFocus() const {
  for (const auto& p : pages_) {
    if (p.widget && p.widget->HasFocus()) return true;
  }
  return Box::HasFocus();
}

}  // namespace bl::tui
