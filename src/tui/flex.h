// Box layout: items side by side (horizontal) or stacked (vertical).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tui/widget.h"

namespace bl::tui {

class Flex : public Box {
 public:
  enum class Direction { kHorizontal, kVertical };

  // Called with the layout's rectangle every time it is drawn, before the
  // items are placed (so it may resize items).
  using DrawHook = std::function<void(int x, int y, int width, int height)>;

  explicit Flex(Direction d = Direction::kHorizontal) : direction_(d) { SetClearBackground(false); }

  Flex& SetDirection(Direction d) {
    direction_ = d;
    return *this;
  }
  // Adds an item at the end. fixed > 0 gives it that many cells; otherwise
  // it shares the remaining cells with the other such items by proportion.
  // A null item is empty space. focus: the item takes the focus when the
  // layout is given it (the first such item does).
  Flex& AddItem(std::shared_ptr<Widget> item, int fixed, int proportion, bool focus);
  // Removes every item.
  Flex& Clear();
  // Changes an item's fixed size and proportion in place.
  Flex& ResizeItem(const std::shared_ptr<Widget>& item, int fixed, int proportion);
  Flex& RemoveItem(const std::shared_ptr<Widget>& item);
  size_t GetItemCount() const { return items_.size(); }
  std::shared_ptr<Widget> GetItem(size_t i) const { return i < items_.size() ? items_[i].widget : nullptr; }
  Flex& SetDrawHook(DrawHook hook) {
    draw_hook_ = std::move(hook);
    return *this;
  }

  void Draw(term::Screen& screen) override;
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;
  void Focus(const SetFocusFn& delegate) override;
  bool HasFocus() const override;
  void Attach(const SetFocusFn& set_focus) override;

 private:
  struct Item {
    std::shared_ptr<Widget> widget;
    int fixed;
    int proportion;
    bool focus;
  };
  Direction direction_;
  std::vector<Item> items_;
  DrawHook draw_hook_;
};

}  // namespace bl::tui
