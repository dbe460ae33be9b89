/*
 * Splits a rectangle among its items along one axis and passes drawing, mouse actions and focus on
 * to them. Draw places the items again at each frame, first adding up what the fixed sizes leave
 * over and then sharing that out. Mouse handling relies on the rectangles set by the last Draw,
 * and the first item that consumes an action ends the search.
 */
#include "tui/flex.h"

#include <algorithm>

namespace bl::tui {

Flex& Flex::AddItem(std::shared_ptr<Widget> item, int fixed, int proportion, bool focus) {
  // An item added once the layout has its focus function gets it here; Attach serves those already
  // present.
  if (item && set_focus_) item->Attach(set_focus_);
  items_.push_back(Item{std::move(item), fixed, proportion, focus});
  return *this;
}

Flex& Flex::Clear() {
  items_.clear();
  return *this;
}

Flex& Flex::ResizeItem(const std::shared_ptr<Widget>& item, int fixed, int proportion) {
  for (auto& it : items_) {
    if (it.widget == item) {
      it.fixed = fixed;
      it.proportion = proportion;
    }
  }
  return *this;
}

Flex& Flex::RemoveItem(const std::shared_ptr<Widget>& item) {
  // Compares pointers, so a null item removes all the empty spaces at once.
  std::erase_if(items_, [&](const Item& it) { return it.widget == item; });
  return *this;
}

void Flex::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  if (draw_hook_) draw_hook_(r.x, r.y, r.width, r.height);
  bool horizontal = direction_ == Direction::kHorizontal;
  int total = horizontal ? r.width : r.height;
  int dist = total;
  int proportions = 0;
  for (const auto& it : items_) {
    if (it.fixed > 0) {
      dist -= it.fixed;
    } else {
      proportions += std::max(0, it.proportion);
    }
  }
  dist = std::max(0, dist);
  int pos = horizontal ? r.x : r.y;
  int end = pos + total;
  std::shared_ptr<Widget> focused;
  for (const auto& it : items_) {
    int size = it.fixed;
    if (size <= 0) {
      int p = std::max(0, it.proportion);
      // Dividing what is left by the proportions left hands out the rounding remainder too: 10
      // cells for three items of proportion 1 become 3, 7/2 = 3 and 4.
      size = proportions > 0 ? dist * p / proportions : 0;
      dist -= size;
      proportions -= p;
    }
    // Items that overrun the layout are cut at its end, and those after them get size 0.
    size = std::clamp(size, 0, std::max(0, end - pos));
    if (it.widget) {
      if (horizontal) {
        it.widget->SetRect(pos, r.y, size, r.height);
      } else {
        it.widget->SetRect(r.x, pos, r.width, size);
      }
    }
    pos += size;
  }
  // The focused item last, so whatever it draws over its neighbours (an open
  // drop-down) stays on top.
  for (const auto& it : items_) {
    if (!it.widget) continue;
    if (it.widget->HasFocus()) {
      focused = it.widget;
      continue;
    }
    it.widget->Draw(screen);
  }
  if (focused) focused->Draw(screen);
}

MouseResult Flex::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  for (const auto& it : items_) {
    if (!it.widget) continue;
    MouseResult r = it.widget->HandleMouse(action, ev, set_focus);
    if (r.consumed) return r;
  }
  return {};
}

void Flex::Attach(const SetFocusFn& set_focus) {
  Box::Attach(set_focus);
  for (auto& it : items_) {
    if (it.widget) it.widget->Attach(set_focus);
  }
}

void Flex::Focus(const SetFocusFn& delegate) {
  for (const auto& it : items_) {
    if (it.focus && it.widget) {
      delegate(it.widget);
      return;
    }
  }
  // No item wants the focus, so the layout keeps it itself.
  Box::Focus(delegate);
}

bool Flex::HasFocus() const {
  for (const auto& it : items_) {
    if (it.widget && it.widget->HasFocus()) return true;
  }
  return Box::HasFocus();
}

}  // namespace bl::tui
