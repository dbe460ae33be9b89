/*
 * Shows the expanded part of a tree as a flat list of lines, which drawing, keys and the mouse
 * address by number. Node changes bump one counter shared by all trees, and a view flattens its
 * tree again when that counter, its root or its graphics setting differs from the last build. The
 * lines hold raw node pointers, so Refresh must run before one is followed. Selection goes through
 * SetCurrentNode, which makes the next Draw scroll to the node, while the wheel suspends that
 * following.
 */
#include "tui/tree_view.h"

#include <algorithm>
#include <atomic>

#include "core/width.h"
#include "tui/theme.h"

namespace bl::tui {

namespace {
// Starts at 1 because a view's built_generation_ starts at 0. Relaxed order is enough for a
// counter, but it publishes no node data to other threads.
std::atomic<uint64_t> g_generation{1};
}  // namespace

void TreeNode::Touch() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

uint64_t TreeNode::Generation() {
  return g_generation.load(std::memory_order_relaxed);
}

TreeNode& TreeNode::SetText(std::string t) {
  text_ = std::move(t);
  Touch();
  return *this;
}

TreeNode& TreeNode::SetSelectable(bool on) {
  selectable_ = on;
  Touch();
  return *this;
}

TreeNode& TreeNode::SetExpanded(bool on) {
  expanded_ = on;
  Touch();
  return *this;
}

TreeNode& TreeNode::SetStyle(std::optional<term::Style> s) {
  style_ = s;
  Touch();
  return *this;
}

TreeNode& TreeNode::AddChild(std::shared_ptr<TreeNode> child) {
  if (child) children_.push_back(std::move(child));
  Touch();
  return *this;
}

TreeNode& TreeNode::RemoveChild(const std::shared_ptr<TreeNode>& child) {
  // Removes every entry equal to child, so a node added twice goes completely.
  std::erase(children_, child);
  Touch();
  return *this;
}

TreeNode& TreeNode::ClearChildren() {
  children_.clear();
  Touch();
  return *this;
}

TreeView& TreeView::SetRoot(std::shared_ptr<TreeNode> root) {
  root_ = std::move(root);
  // Refresh compares root pointers, so this forces a rebuild even when the same root is set again.
  // Until then lines_ may point at nodes of the old tree.
  built_root_ = nullptr;  // rebuild
  offset_ = 0;
  return *this;
}

TreeView& TreeView::SetCurrentNode(std::shared_ptr<TreeNode> node) {
  bool changed = node != current_;
  current_ = std::move(node);
  // Set even when the node is unchanged, so calling this again brings a node that was scrolled
  // away back into view; changed_ runs only on a real change.
  follow_current_ = true;
  if (changed && changed_) changed_(current_);
  return *this;
}

uint32_t TreeView::Intern(std::string prefix) {
  // Siblings share their prefixes and there are few distinct ones, so the
  // latest few are all a lookup needs to search.
  size_t n = prefixes_.size();
  // With n = 10 this checks indices 9 down to 6. A match further back is missed and stored twice,
  // which costs memory but still draws correctly.
  for (size_t i = n; i > 0 && i + 4 > n; i--) {
    if (prefixes_[i - 1] == prefix) return static_cast<uint32_t>(i - 1);
  }
  prefixes_.push_back(std::move(prefix));
  return static_cast<uint32_t>(n);
}

void TreeView::Flatten(TreeNode* node, uint32_t prefix, bool last, std::string& lead, int depth) {
  // The node goes in before its children, which gives the top-to-bottom order of the screen.
  lines_.push_back(Line{node, prefix});
  if (!node->IsExpanded()) return;
  const auto& kids = node->GetChildren();
  if (kids.empty()) return;
  size_t keep = lead.size();
  // lead holds the columns that all descendants of this node inherit: a bar while the node has
  // later siblings, blanks after the last one. The final child of a non-last node at depth 1
  // therefore gets "│ └─". The root adds nothing.
  if (depth > 0) lead += last ? "  " : "│ ";
  uint32_t inner, end;
  if (graphics_) {
    inner = Intern(lead + "├─");
    end = Intern(lead + "└─");
  } else {
    // Two blanks per level match the width of the connecting lines, so text keeps its column when
    // graphics are switched.
    inner = end = Intern(std::string(static_cast<size_t>(depth + 1) * 2, ' '));
  }
  for (size_t i = 0; i < kids.size(); i++) {
    bool at_end = i + 1 == kids.size();
    Flatten(kids[i].get(), at_end ? end : inner, at_end, lead, depth + 1);
  }
  // One string serves the whole recursion, so it must be cut back before the next sibling uses it.
  // The size is in bytes, not columns.
  lead.resize(keep);
}

void TreeView::Refresh() {
  uint64_t gen = TreeNode::Generation();
  if (built_root_ == root_.get() && built_generation_ == gen && built_graphics_ == graphics_ && root_) return;
  lines_.clear();
  prefixes_.clear();
  // The cached line number belongs to the old list.
  current_line_node_ = nullptr;
  if (root_) {
    std::string lead;
    Flatten(root_.get(), Intern(""), true, lead, 0);
  }
  built_root_ = root_.get();
  built_generation_ = gen;
  built_graphics_ = graphics_;
}

std::vector<std::shared_ptr<TreeNode>> TreeView::VisibleNodes() {
  Refresh();
  std::vector<std::shared_ptr<TreeNode>> out;
  out.reserve(lines_.size());
  for (const auto& l : lines_) out.push_back(l.node->shared_from_this());
  return out;
}

int TreeView::CurrentLine() const {
  if (!current_) return -1;
  // The cached number is used only if that line still holds the current node. A result of -1 is
  // not reused, so a node outside the shown lines is searched for each time.
  if (current_line_node_ == current_.get() && current_line_ >= 0 && current_line_ < static_cast<int>(lines_.size()) &&
      lines_[static_cast<size_t>(current_line_)].node == current_.get()) {
    return current_line_;
  }
  current_line_ = -1;
  for (size_t i = 0; i < lines_.size(); i++) {
    if (lines_[i].node == current_.get()) {
      current_line_ = static_cast<int>(i);
      break;
    }
  }
  current_line_node_ = current_.get();
  return current_line_;
}

int TreeView::FindSelectable(int line, int step) const {
  for (int i = line; i >= 0 && i < static_cast<int>(lines_.size()); i += step) {
    if (lines_[static_cast<size_t>(i)].node->IsSelectable()) return i;
  }
  return -1;
}

void TreeView::MoveTo(int line) {
  // Accepts the -1 of a failed search and leaves the selection alone.
  if (line < 0 || line >= static_cast<int>(lines_.size())) return;
  SetCurrentNode(lines_[static_cast<size_t>(line)].node->shared_from_this());
}

void TreeView::Draw(term::Screen& screen) {
  DrawBox(screen);
  Rect r = GetInnerRect();
  if (r.width <= 0 || r.height <= 0) return;
  Refresh();
  const Theme& th = DefaultTheme();
  int n = static_cast<int>(lines_.size());
  int cur = CurrentLine();
  if (follow_current_ && cur >= 0) {
    if (cur < offset_) offset_ = cur;
    if (cur >= offset_ + r.height) offset_ = cur - r.height + 1;
  }
  // Collapsing nodes or enlarging the view can leave the old offset too far down; a list shorter
  // than the view starts at 0.
  offset_ = std::clamp(offset_, 0, std::max(0, n - r.height));
  term::Style text = th.text;
  text.bg = BackgroundStyle().bg;
  term::Style lines = th.graphics;
  lines.bg = BackgroundStyle().bg;
  for (int i = offset_; i < n && i - offset_ < r.height; i++) {
    const Line& l = lines_[static_cast<size_t>(i)];
    int y = r.y + i - offset_;
    int pw = PrintPlain(screen, prefixes_[l.prefix], r.x, y, r.width, lines);
    int x = r.x + pw;
    int w = r.width - pw;
    term::Style st = l.node->GetStyle().value_or(text);
    if (i == cur) {
      st = HasFocus() ? th.selected : th.selected_unfocused;
      // At least one cell is filled, so a current node with empty text stays visible, but never
      // more than the room left after the prefix.
      FillRect(screen, x, y, std::min(w, std::max(1, StringWidth(l.node->GetText()))), 1, st);
    }
    PrintEllipsis(screen, l.node->GetText(), x, y, w, st);
  }
}

bool TreeView::HandleKey(const term::KeyEvent& ev, const SetFocusFn&) {
  Refresh();
  int n = static_cast<int>(lines_.size());
  int cur = CurrentLine();
  // At least 1, so paging still moves when the inner area has no height.
  int page = std::max(1, GetInnerRect().height);
  std::optional<term::Key> nav = NavigationKey(ev, true);
  if (!nav) return false;
  term::Key k = *nav;
  auto go = [&](int target, int step) {
    int l = FindSelectable(target, step);
    if (l < 0) l = FindSelectable(target, -step);
    MoveTo(l);
    return true;
  };
  switch (k) {
    case term::Key::kUp: MoveTo(FindSelectable(cur - 1, -1)); return true;
    case term::Key::kDown: MoveTo(FindSelectable(cur + 1, 1)); return true;
    case term::Key::kHome: MoveTo(FindSelectable(0, 1)); return true;
    case term::Key::kEnd: MoveTo(FindSelectable(n - 1, -1)); return true;
    case term::Key::kPgUp: return go(std::max(0, cur - page), -1);
    case term::Key::kPgDn: return go(std::min(n - 1, cur + page), 1);
    case term::Key::kEnter:
      if (current_ && current_->IsSelectable() && selected_) {
        // The copies keep the node and the function alive if the callback changes the selection or
        // replaces selected_.
        std::shared_ptr<TreeNode> node = current_;
        NodeFn fn = selected_;
        fn(node);
      }
      return true;
    default: return false;
  }
}

MouseResult TreeView::HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) {
  if (!InRect(ev.x, ev.y)) return {};
  switch (action) {
    case MouseAction::kLeftDown: set_focus(Self()); return {true, nullptr};
    case MouseAction::kLeftClick: {
      Refresh();
      Rect r = GetInnerRect();
      if (!r.Contains(ev.x, ev.y)) return {true, nullptr};
      int line = offset_ + ev.y - r.y;
      if (line < static_cast<int>(lines_.size())) {
        // Owned here because changed_, run by SetCurrentNode, may alter the tree before selected_
        // gets the node.
        std::shared_ptr<TreeNode> node = lines_[static_cast<size_t>(line)].node->shared_from_this();
        if (node->IsSelectable()) {
          SetCurrentNode(node);
          if (selected_) {
            NodeFn fn = selected_;
            fn(node);
          }
        }
      }
      return {true, nullptr};
    }
    case MouseAction::kScrollUp:
      // Otherwise the next Draw would pull the view back to the current node.
      follow_current_ = false;
      offset_ = std::max(0, offset_ - 1);
      return {true, nullptr};
    case MouseAction::kScrollDown:
      Refresh();
      follow_current_ = false;
      // Stops with the last line on the bottom row: 20 lines in a height of 8 give at most offset
      // 12.
      offset_ = std::min(std::max(0, static_cast<int>(lines_.size()) - GetInnerRect().height), offset_ + 1);
      return {true, nullptr};
    default: return {};
  }
}

}  // namespace bl::tui
