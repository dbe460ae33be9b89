// A tree of entries drawn one per line under a root, with connecting lines.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/widget.h"

namespace bl::tui {

class TreeNode : public std::enable_shared_from_this<TreeNode> {
 public:
  explicit TreeNode(std::string text = {}) : text_(std::move(text)) { Touch(); }
  static std::shared_ptr<TreeNode> New(std::string text) { return std::make_shared<TreeNode>(std::move(text)); }

  const std::string& GetText() const { return text_; }
  TreeNode& SetText(std::string t);
  const std::any& GetReference() const { return reference_; }
  TreeNode& SetReference(std::any ref) {
    reference_ = std::move(ref);
    return *this;
  }
  bool IsSelectable() const { return selectable_; }
  TreeNode& SetSelectable(bool on);
  bool IsExpanded() const { return expanded_; }
  TreeNode& SetExpanded(bool on);
  TreeNode& Expand() { return SetExpanded(true); }
  TreeNode& Collapse() { return SetExpanded(false); }
  TreeNode& Toggle() { return SetExpanded(!expanded_); }
  // Style of the text; empty: the theme's text style.
  TreeNode& SetStyle(std::optional<term::Style> s);
  const std::optional<term::Style>& GetStyle() const { return style_; }

  const std::vector<std::shared_ptr<TreeNode>>& GetChildren() const { return children_; }
  TreeNode& AddChild(std::shared_ptr<TreeNode> child);
  TreeNode& RemoveChild(const std::shared_ptr<TreeNode>& child);
  TreeNode& ClearChildren();

  // Bumped by every change to any node, so views know when to rebuild.
  static uint64_t Generation();

 private:
  static void Touch();

  std::string text_;
  std::any reference_;
  bool selectable_ = true;
  bool expanded_ = true;
  std::optional<term::Style> style_;
  std::vector<std::shared_ptr<TreeNode>> children_;
};

class TreeView : public Box {
 public:
  using NodeFn = std::function<void(const std::shared_ptr<TreeNode>&)>;

  TreeView& SetRoot(std::shared_ptr<TreeNode> root);
  std::shared_ptr<TreeNode> GetRoot() const { return root_; }
  // Makes node current and scrolls it into view.
  TreeView& SetCurrentNode(std::shared_ptr<TreeNode> node);
  std::shared_ptr<TreeNode> GetCurrentNode() const { return current_; }
  // Connecting lines between parents and children (on by default).
  TreeView& SetGraphics(bool on) {
    graphics_ = on;
    return *this;
  }
  // Enter on the current node, or a left click on a selectable node.
  TreeView& SetSelectedFunc(NodeFn fn) {
    selected_ = std::move(fn);
    return *this;
  }
  TreeView& SetChangedFunc(NodeFn fn) {
    changed_ = std::move(fn);
    return *this;
  }
  int GetOffset() const { return offset_; }
  // The nodes shown, top to bottom (the root first).
  std::vector<std::shared_ptr<TreeNode>> VisibleNodes();

  void Draw(term::Screen& screen) override;
  // Up/k, Down/j, Home/g, End/G, PgUp, PgDn move over selectable nodes;
  // Enter selects the current node when it is selectable.
  bool HandleKey(const term::KeyEvent& ev, const SetFocusFn& set_focus) override;
  // Left press focuses; left click on a selectable node makes it current and
  // selects it; the wheel scrolls the view.
  MouseResult HandleMouse(MouseAction action, const term::MouseEvent& ev, const SetFocusFn& set_focus) override;

 private:
  // One per node shown. A tree may hold tens of thousands of nodes, so a
  // line is kept small: the node is not owned (the lines are rebuilt after
  // any change to any node, before they are used again) and the connecting
  // lines, which repeat from sibling to sibling, are stored once.
  struct Line {
    TreeNode* node;
    uint32_t prefix;  // index into prefixes_: connecting lines drawn before the text
  };
  // Rebuilds the flattened lines when any node changed since last time.
  void Refresh();
  void Flatten(TreeNode* node, uint32_t prefix, bool last, std::string& lead, int depth);
  uint32_t Intern(std::string prefix);
  int CurrentLine() const;
  void MoveTo(int line);
  // The nearest selectable line from line in direction step; -1 if none.
  int FindSelectable(int line, int step) const;

  std::shared_ptr<TreeNode> root_;
  std::shared_ptr<TreeNode> current_;
  bool graphics_ = true;
  NodeFn selected_;
  NodeFn changed_;
  int offset_ = 0;
  bool follow_current_ = true;
  std::vector<Line> lines_;
  std::vector<std::string> prefixes_;
  uint64_t built_generation_ = 0;
  const TreeNode* built_root_ = nullptr;
  bool built_graphics_ = true;
  mutable int current_line_ = -1;
  mutable const TreeNode* current_line_node_ = nullptr;
};

}  // namespace bl::tui
