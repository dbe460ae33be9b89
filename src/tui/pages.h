// A stack of named pages. Visible pages are drawn in order, so the last
// visible one is on top; it is the one that gets the focus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tui/widget.h"

namespace bl::tui {

class Pages : public Box {
 public:
  Pages() { SetClearBackground(false); }

  // Adds a page on top. A page under the same name is replaced. resize: the
  // page fills the stack's rectangle. When the stack has the focus and the
  // page is visible, the page takes it.
  Pages& AddPage(const std::string& name, std::shared_ptr<Widget> page, bool resize, bool visible);
  Pages& RemovePage(const std::string& name);
  // Hiding the page that holds the focus hands the focus to the page below.
  Pages& HidePage(const std::string& name);
  Pages& ShowPage(const std::string& name);
  // Shows only this page.
  Pages& SwitchToPage(const std::string& name);
  bool HasPage(const std::string& name) const;
  // The top visible page and its name; empty when none is visible.
  std::pair<std::string, std::shared_ptr<Widget>> GetFrontPage() const;
  size_t GetPageCount() const { return pages_.size(); }

  void Draw(term::Screen& screen) override;
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;
  void Focus(const SetFocusFn& delegate) override;
  bool HasFocus() const override;
  void Attach(const SetFocusFn& set_focus) override;

 private:
  struct Page {
    std::string name;
    std::shared_ptr<Widget> widget;
    bool resize;
    bool visible;
  };
  // Gives the focus again so that it reaches the top page.
  void Refocus();

  std::vector<Page> pages_;
};

}  // namespace bl::tui
