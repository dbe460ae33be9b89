// Keys and mouse actions that each widget handles by itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/form.h"
#include "tui/input_field.h"
#include "tui/list.h"
#include "tui/table.h"
#include "tui/text_view.h"
#include "tui/tree_view.h"
#include "tui_util.h"

namespace bl::tui {
namespace {

using namespace bl::tui::testing;
using term::Key;
using A = MouseAction;

// ---------------------------------------------------------------- tree

struct TreeFixture {
  Focuser focus;
  std::shared_ptr<TreeView> tree = std::make_shared<TreeView>();
  std::shared_ptr<TreeNode> root = TreeNode::New("Artists");
  std::vector<std::string> selected;

  // The nine lines in view, counted from 0, are Artists, A, A1, A2, A3, B, B1, B2, B3. Only the
  // artists can be selected, and each hides a collapsed placeholder, so counting lines and
  // counting selectable nodes give different results.
  TreeFixture() {
    root->SetSelectable(false);
    for (const char* g : {"A", "B"}) {
      auto group = TreeNode::New(g);
      group->SetSelectable(false);
      for (int i = 1; i <= 3; i++) {
        auto artist = TreeNode::New(std::string(g) + std::to_string(i));
        auto ph = TreeNode::New("...");
        ph->SetSelectable(false);
        artist->AddChild(ph).Collapse();
        group->AddChild(artist);
      }
      root->AddChild(group);
    }
    tree->SetBorder(true);
    tree->SetRoot(root).SetCurrentNode(root);
    tree->SetSelectedFunc([this](const std::shared_ptr<TreeNode>& n) { selected.push_back(n->GetText()); });
    tree->SetRect(0, 0, 20, 6);  // 4 rows inside
    focus.Set(tree);
  }
  std::string Current() const { return tree->GetCurrentNode()->GetText(); }
};

TEST(TreeBehaviourTest, KeysMoveOverSelectableNodes) {
  TreeFixture f;
  struct Step {
    term::KeyEvent key;
    const char* want;
  };
  const Step steps[] = {
      {KeyEv(Key::kDown), "A1"}, {Rune('j'), "A2"},         {Rune('k'), "A1"},         {KeyEv(Key::kUp), "A1"},
      {KeyEv(Key::kEnd), "B3"},  {KeyEv(Key::kHome), "A1"}, {KeyEv(Key::kPgDn), "B1"}, {KeyEv(Key::kPgDn), "B3"},
      {KeyEv(Key::kPgUp), "A3"}, {Rune('G'), "B3"},         {Rune('g'), "A1"},
  };
  for (const auto& st : steps) {
    // Up on A1 has nowhere to go, yet the tree must still take the key, so that it is not left for
    // others.
    EXPECT_TRUE(f.focus.Press(st.key));
    EXPECT_EQ(f.Current(), st.want) << st.key.Name();
  }
  EXPECT_FALSE(f.focus.Press(Rune('x')));  // not a tree key: left for others
}

TEST(TreeBehaviourTest, EnterSelectsOnlySelectableNodes) {
  TreeFixture f;
  f.focus.Press(KeyEv(Key::kEnter));  // the root is not selectable
  EXPECT_TRUE(f.selected.empty());
  f.focus.Press(KeyEv(Key::kDown));
  f.focus.Press(KeyEv(Key::kEnter));
  EXPECT_EQ(f.selected, std::vector<std::string>{"A1"});
  // Expanding shows the children; the placeholder is skipped by the keys.
  f.tree->GetCurrentNode()->Expand();
  f.focus.Press(KeyEv(Key::kDown));
  EXPECT_EQ(f.Current(), "A2");
}

TEST(TreeBehaviourTest, ClickSelectsSelectableNodeAndWheelScrollsView) {
  TreeFixture f;
  auto s = Draw(*f.tree, 20, 6);                                   // lines: Artists, A, A1, A2 | A3, B, ...
  f.tree->HandleMouse(A::kLeftClick, Mouse(3, 2, 0), f.focus.fn);  // "A": a group
  EXPECT_TRUE(f.selected.empty());
  EXPECT_EQ(f.Current(), "Artists");
  auto r = f.tree->HandleMouse(A::kLeftClick, Mouse(4, 4, 0), f.focus.fn);
  EXPECT_TRUE(r.consumed);
  EXPECT_EQ(f.Current(), "A2");
  EXPECT_EQ(f.selected, std::vector<std::string>{"A2"});
  // The wheel moves the view, not the current node.
  EXPECT_TRUE(f.tree->HandleMouse(A::kScrollDown, Mouse(4, 4, 0), f.focus.fn).consumed);
  EXPECT_EQ(f.tree->GetOffset(), 1);
  EXPECT_EQ(f.Current(), "A2");
  // Outside the tree nothing is taken.
  EXPECT_FALSE(f.tree->HandleMouse(A::kLeftClick, Mouse(30, 4, 0), f.focus.fn).consumed);
}

TEST(TreeBehaviourTest, LeftPressFocuses) {
  Focuser focus;
  auto a = std::make_shared<TreeView>();
  a->SetRect(0, 0, 10, 5);
  EXPECT_TRUE(a->HandleMouse(A::kLeftDown, Mouse(1, 1, 1), focus.fn).consumed);
  EXPECT_EQ(focus.current, a);
}

// ---------------------------------------------------------------- table

struct TableFixture {
  Focuser focus;
  std::shared_ptr<Table> table = std::make_shared<Table>();
  // Holds "click r" from cell actions and "enter r,c" from the selected callback in the order they
  // ran, so one comparison shows both what ran and what did not.
  std::vector<std::string> log;

  // Row 0 is the fixed header and the data rows run from 1 to rows, so a row index equals the
  // number shown in its cells. The number column cannot be selected but still reacts to clicks.
  explicit TableFixture(int rows = 20) {
    table->SetBorder(true);
    table->SetSelectable(true, false).SetFixed(1, 0);
    TableCell h("#");
    h.selectable = false;
    table->SetCell(0, 0, h);
    TableCell ht("Title");
    ht.selectable = false;
    table->SetCell(0, 1, ht);
    for (int r = 1; r <= rows; r++) {
      TableCell n(std::to_string(r));
      n.selectable = false;
      // Returning false lets the table go on and select the clicked cell; true would end the click
      // there. r is captured by value because the loop variable is gone by the time the action
      // runs.
      n.clicked = [this, r] {
        log.push_back("click " + std::to_string(r));
        return false;
      };
      table->SetCell(r, 0, n);
      TableCell t("Song " + std::to_string(r));
      t.clicked = n.clicked;
      table->SetCell(r, 1, t);
    }
    table->Select(1, 1);
    table->SetSelectedFunc([this](int r, int c) { log.push_back(fmt(r, c)); });
    table->SetRect(0, 0, 20, 7);  // header + 4 data rows inside
    focus.Set(table);
  }
  static std::string fmt(int r, int c) { return "enter " + std::to_string(r) + "," + std::to_string(c); }
  int Row() const { return table->GetSelection().first; }
};

TEST(TableBehaviourTest, KeysMoveTheRowSelectionAndSkipTheHeader) {
  TableFixture f;
  struct Step {
    term::KeyEvent key;
    int want;
  };
  // Moves stop at both ends without wrapping: Up on row 1 stays, since row 0 is the header, and so
  // does Down on row 20. A page is the 4 data rows in view, without the header, so PgDn goes from
  // 1 to 5.
  const Step steps[] = {
      {KeyEv(Key::kUp), 1},   {KeyEv(Key::kDown), 2},  {Rune('j'), 3},         {Rune('k'), 2},
      {KeyEv(Key::kEnd), 20}, {KeyEv(Key::kDown), 20}, {KeyEv(Key::kHome), 1}, {KeyEv(Key::kPgDn), 5},
      {KeyEv(Key::kPgUp), 1}, {Rune('G'), 20},         {Rune('g'), 1},
  };
  for (const auto& st : steps) {
    f.focus.Press(st.key);
    EXPECT_EQ(f.Row(), st.want) << st.key.Name();
  }
  f.focus.Press(KeyEv(Key::kEnd));
  f.focus.Press(KeyEv(Key::kEnter));
  EXPECT_EQ(f.log, std::vector<std::string>{"enter 20,1"});
  // The view followed the selection: the last rows are in view.
  auto s = Draw(*f.table, 20, 7);
  EXPECT_NE(s->Find("Song 20").first, -1);
  EXPECT_NE(s->Find("Title").first, -1);  // the fixed header stays
}

TEST(TableBehaviourTest, CellAtCountsRowsLikeTheTable) {
  TableFixture f;
  Draw(*f.table, 20, 7);
  EXPECT_EQ(f.table->CellAt(1, 1), std::make_pair(0, 0));  // header
  EXPECT_EQ(f.table->CellAt(5, 2), std::make_pair(1, 1));  // first data row, title
  EXPECT_EQ(f.table->CellAt(5, 0).first, -1);              // top border
  EXPECT_EQ(f.table->CellAt(5, 6).first, -1);              // bottom border
  EXPECT_EQ(f.table->CellAt(25, 2).first, -1);             // right of the table
  f.focus.Press(KeyEv(Key::kEnd));
  Draw(*f.table, 20, 7);
  EXPECT_EQ(f.table->CellAt(5, 5).first, 20);  // scrolled: the last row at the bottom
  TableFixture small(2);
  Draw(*small.table, 20, 7);
  EXPECT_EQ(small.table->CellAt(5, 4).first, -1);  // below the last row
}

TEST(TableBehaviourTest, ClickRunsTheCellActionThenSelects) {
  TableFixture f;
  Draw(*f.table, 20, 7);
  // The header is at y 1, so y 3 is row 2. The action returns false and the row becomes selected,
  // even though the "#" cell itself is marked as not selectable.
  f.table->HandleMouse(A::kLeftClick, Mouse(1, 3, 0), f.focus.fn);  // "#" cell of row 2
  EXPECT_EQ(f.log, std::vector<std::string>{"click 2"});
  EXPECT_EQ(f.Row(), 2);
  // An action that handles the click keeps the selection where it was.
  TableCell c("Song 3");
  c.clicked = [&] {
    f.log.push_back("handled");
    return true;
  };
  f.table->SetCell(3, 1, c);
  f.table->HandleMouse(A::kLeftClick, Mouse(5, 4, 0), f.focus.fn);
  EXPECT_EQ(f.log.back(), "handled");
  EXPECT_EQ(f.Row(), 2);
  // The header is never selected.
  f.table->HandleMouse(A::kLeftClick, Mouse(5, 1, 0), f.focus.fn);
  EXPECT_EQ(f.Row(), 2);
  // Enter is not a click: no cell action.
  f.log.clear();
  f.focus.Press(KeyEv(Key::kEnter));
  EXPECT_EQ(f.log, std::vector<std::string>{"enter 2,0"});  // the clicked column
}

TEST(TableBehaviourTest, ColumnsAreAsWideAsTheirWidestText) {
  Table t;
  t.SetCellText(0, 0, "a");
  t.SetCellText(1, 0, "wide 日本");
  t.SetCellText(0, 1, "x");
  // 日 and 本 take two cells each, so the widest text is 5 + 4 = 9 cells, though it is 11 bytes
  // long. One gap cell follows, which puts x in cell 10, counted from 0.
  EXPECT_EQ(Render(t, 20, 2), "a         x\nwide 日本\n");
  t.SetCellText(1, 0, "b");  // the widest went: the column shrinks again
  EXPECT_EQ(Render(t, 20, 2), "a x\nb\n");
  t.Clear();
  EXPECT_EQ(t.GetRowCount(), 0);
  EXPECT_EQ(t.GetSelection(), std::make_pair(0, 0));
}

// ---------------------------------------------------------------- list

struct ListFixture {
  Focuser focus;
  std::shared_ptr<List> list = std::make_shared<List>();
  std::vector<int> selected;
  ListFixture() {
    for (int i = 0; i < 10; i++) list->AddItem("item " + std::to_string(i), "second " + std::to_string(i));
    list->SetSelectedFunc([this](int i, const std::string&, const std::string&) { selected.push_back(i); });
    list->SetBorder(true);
    list->SetRect(0, 0, 20, 8);  // 6 rows inside: 3 entries
    focus.Set(list);
  }
};

TEST(ListBehaviourTest, KeysMoveAndEnterSelects) {
  ListFixture f;
  struct Step {
    term::KeyEvent key;
    int want;
  };
  // The ends do not wrap, and the list takes the key even when nothing moves. A page is the 3
  // entries that fit, so PgDn goes from 0 to 3.
  const Step steps[] = {
      {KeyEv(Key::kUp), 0},   {KeyEv(Key::kDown), 1}, {KeyEv(Key::kEnd), 9},  {KeyEv(Key::kDown), 9},
      {KeyEv(Key::kHome), 0}, {KeyEv(Key::kPgDn), 3}, {KeyEv(Key::kPgUp), 0},
  };
  for (const auto& st : steps) {
    EXPECT_TRUE(f.focus.Press(st.key));
    EXPECT_EQ(f.list->GetCurrentItem(), st.want) << st.key.Name();
  }
  EXPECT_FALSE(f.focus.Press(Rune('j')));  // lists leave letters alone
  f.focus.Press(KeyEv(Key::kDown));
  f.focus.Press(KeyEv(Key::kEnter));
  EXPECT_EQ(f.selected, std::vector<int>{1});
}

TEST(ListBehaviourTest, ClickMakesCurrentAndSelects) {
  ListFixture f;
  Draw(*f.list, 20, 8);
  // Two rows per entry: row 4 (inside row 3) is entry 1's secondary line.
  EXPECT_TRUE(f.list->HandleMouse(A::kLeftClick, Mouse(3, 4, 0), f.focus.fn).consumed);
  EXPECT_EQ(f.list->GetCurrentItem(), 1);
  EXPECT_EQ(f.selected, std::vector<int>{1});
  // y 0 is row -1 inside the border, and -1 / 2 is 0 in C++, so without a bounds check this click
  // would choose entry 0.
  f.list->HandleMouse(A::kLeftClick, Mouse(3, 0, 0), f.focus.fn);  // the border: no entry
  EXPECT_EQ(f.selected, std::vector<int>{1});
  EXPECT_TRUE(f.list->HandleMouse(A::kScrollDown, Mouse(3, 4, 0), f.focus.fn).consumed);
  EXPECT_EQ(f.list->GetOffset(), 1);
  EXPECT_EQ(f.list->GetCurrentItem(), 1);
}

TEST(ListBehaviourTest, ClearResetsTheCurrentEntry) {
  ListFixture f;
  // Index 7 would lie past the end once the list is empty or holds a single item, so Clear has to
  // put it back to 0.
  f.list->SetCurrentItem(7);
  f.list->Clear();
  EXPECT_EQ(f.list->GetCurrentItem(), 0);
  EXPECT_EQ(f.list->GetItemCount(), 0);
  f.list->AddItem("a");
  EXPECT_EQ(f.list->GetCurrentItem(), 0);
}

// ---------------------------------------------------------------- input field

TEST(InputFieldBehaviourTest, LineEditing) {
  Focuser focus;
  auto in = std::make_shared<InputField>();
  focus.Set(in);
  auto type = [&](std::string_view s) {
    // Sends one key per byte, so it suits ASCII text only; the 日本 step passes whole code points
    // instead. Where char is signed, the cast keeps a byte above 127 from widening into a huge
    // code point.
    for (char c : s) focus.Press(Rune(static_cast<unsigned char>(c)));
  };
  struct Step {
    std::function<void()> act;
    const char* text;
    // A byte offset into the UTF-8 text, not a count of characters: 日 and 本 take 3 bytes each, so
    // behind both it is 6.
    size_t cursor;
  };
  // The steps share one field, so each depends on the text and cursor left before it and cannot be
  // moved alone. Ctrl+Left goes from 11 to the start of "world" at 6, and Backspace there removes
  // the space and leaves 5. Ctrl-W at the end removes the last word but keeps the space before it.
  const Step steps[] = {
      {[&] { type("hello world"); }, "hello world", 11},
      {[&] { focus.Press(KeyEv(Key::kLeft, 0, term::kModCtrl)); }, "hello world", 6},
      {[&] { focus.Press(KeyEv(Key::kBackspace)); }, "helloworld", 5},
      {[&] { type(" "); }, "hello world", 6},
      {[&] { focus.Press(KeyEv(Key::kHome)); }, "hello world", 0},
      {[&] { focus.Press(KeyEv(Key::kDelete)); }, "ello world", 0},
      {[&] { focus.Press(KeyEv(Key::kCtrl, 'e')); }, "ello world", 10},
      {[&] { focus.Press(KeyEv(Key::kCtrl, 'w')); }, "ello ", 5},
      {[&] { focus.Press(KeyEv(Key::kCtrl, 'a')); }, "ello ", 0},
      {[&] { focus.Press(KeyEv(Key::kCtrl, 'k')); }, "", 0},
      {[&] {
         focus.Press(Rune(U'日'));
         focus.Press(Rune(U'本'));
       },
       "日本", 6},
      {[&] { focus.Press(KeyEv(Key::kLeft)); }, "日本", 3},
      {[&] { focus.Press(KeyEv(Key::kBackspace)); }, "本", 0},
      {[&] {
         // The Backspace left the cursor at 0, in front of 本, so End has to come first to put x
         // behind it. Ctrl-U then starts at byte 4, with the whole text before it.
         focus.Press(KeyEv(Key::kEnd));
         type("x");
         focus.Press(KeyEv(Key::kCtrl, 'u'));
       },
       "", 0},
  };
  int i = 0;
  for (const auto& st : steps) {
    st.act();
    EXPECT_EQ(in->GetText(), st.text) << "step " << i;
    EXPECT_EQ(in->GetCursor(), st.cursor) << "step " << i;
    i++;
  }
}

TEST(InputFieldBehaviourTest, DoneReportsTheFinishingKey) {
  Focuser focus;
  auto in = std::make_shared<InputField>();
  std::vector<Key> done;
  in->SetDoneFunc([&](Key k) { done.push_back(k); });
  focus.Set(in);
  // Nothing here moves the focus when a key is reported, so the same field gets all four in turn.
  for (Key k : {Key::kEnter, Key::kTab, Key::kBacktab, Key::kEscape}) focus.Press(KeyEv(k));
  EXPECT_EQ(done, (std::vector<Key>{Key::kEnter, Key::kTab, Key::kBacktab, Key::kEscape}));
}

TEST(InputFieldBehaviourTest, MaskAcceptanceAndPaste) {
  Focuser focus;
  auto in = std::make_shared<InputField>();
  in->SetMaskCharacter(U'*');
  // Gets the text as it would be after the change and counts bytes, so 12 pass and 13 do not.
  in->SetAcceptanceFunc([](const std::string& t, char32_t) { return t.size() <= 12; });
  focus.Set(in);
  in->HandlePaste("s3 cr\x1b[31m\tt\r\n", focus.fn);  // control characters never enter
  // ESC, CR and LF are dropped, while the tab turns into a space. The rest of the escape sequence
  // is plain text and stays, which gives 5 + 4 + 2 = 11 bytes.
  EXPECT_EQ(in->GetText(), "s3 cr[31m t");
  focus.Press(Rune('x'));
  focus.Press(Rune('y'));  // refused: would make 13 bytes
  EXPECT_EQ(in->GetText(), "s3 cr[31m tx");
  auto s = Draw(*in, 20, 1);
  EXPECT_EQ(Trimmed(*s), "************\n");
  EXPECT_EQ(s->Find("s3").first, -1);  // the secret never reaches the screen
}

// ---------------------------------------------------------------- text view

TEST(TextViewBehaviourTest, KeysAndWheelScroll) {
  Focuser focus;
  auto v = std::make_shared<TextView>();
  std::string text;
  for (int i = 0; i < 10; i++) text += "line " + std::to_string(i) + "\n";
  v->SetText(text);
  focus.Set(v);
  Draw(*v, 10, 3);
  focus.Press(KeyEv(Key::kDown));
  focus.Press(Rune('j'));
  EXPECT_EQ(Render(*v, 10, 3), "line 2\nline 3\nline 4\n");
  focus.Press(KeyEv(Key::kEnd));
  // The final newline makes an eleventh line, so with 3 rows the last offset is 11 - 3 = 8.
  EXPECT_EQ(Render(*v, 10, 3), "line 8\nline 9\n");  // the text ends with an empty line
  focus.Press(KeyEv(Key::kHome));
  v->HandleMouse(A::kScrollDown, Mouse(1, 1, 0), focus.fn);
  EXPECT_EQ(Render(*v, 10, 3), "line 1\nline 2\nline 3\n");
  v->SetScrollable(false);
  EXPECT_FALSE(focus.Press(KeyEv(Key::kDown)));
}

// ---------------------------------------------------------------- form

struct FormFixture {
  Focuser focus;
  std::shared_ptr<Form> form = std::make_shared<Form>();
  int connects = 0;
  // The tests use indexes in this order: 0 URL, 1 Password, 2 Auth, 3 Mouse, then the buttons
  // Connect as 4 and Cancel as 5. Adding or moving an item shifts them, and the casts to DropDown
  // and Checkbox rely on 2 and 3.
  FormFixture() {
    form->AddInputField("URL", "", 20);
    form->AddPasswordField("Password", "", 20, U'*');
    form->AddDropDown("Auth", {"API key", "Keyring", "Prompt"}, 0);
    form->AddCheckbox("Mouse", true);
    form->AddButton("Connect", [this] { connects++; });
    form->AddButton("Cancel", [] {});
    form->SetRect(0, 0, 40, 14);
    focus.Set(form);
  }
  // Numbers form items and buttons in one sequence, as Tab visits them: with 4 items, index 4 is
  // button 0. i must be below the count of both together. The cast gives the two branches a common
  // pointer type.
  std::shared_ptr<Widget> Item(int i) const {
    return i < form->GetFormItemCount() ? std::static_pointer_cast<Widget>(form->GetFormItem(i))
                                        : form->GetButton(i - form->GetFormItemCount());
  }
};

TEST(FormBehaviourTest, TabShiftTabEnterAndEscMoveThroughItems) {
  FormFixture f;
  EXPECT_EQ(f.focus.current, f.Item(0));  // the form hands the focus to its first item
  struct Step {
    term::KeyEvent key;
    int want;
  };
  // Tab wraps from 5 to 0 and Backtab from 0 to 5. Enter is sent on items 1 to 3 only, where it
  // moves on like Tab; on item 4 it would press Connect, so Tab is used there and connects stays
  // 0. Esc, with no cancel function set, goes to the first item.
  const Step steps[] = {
      {KeyEv(Key::kTab), 1},    {KeyEv(Key::kEnter), 2},   {KeyEv(Key::kEnter), 3},   {KeyEv(Key::kEnter), 4},
      {KeyEv(Key::kTab), 5},    {KeyEv(Key::kTab), 0},     {KeyEv(Key::kBacktab), 5}, {KeyEv(Key::kBacktab), 4},
      {KeyEv(Key::kEscape), 0}, {KeyEv(Key::kBacktab), 5}, {KeyEv(Key::kEscape), 0},
  };
  for (const auto& st : steps) {
    f.focus.Press(st.key);
    EXPECT_EQ(f.focus.current, f.Item(st.want)) << st.key.Name() << " to " << st.want;
  }
  EXPECT_EQ(f.connects, 0);
  f.focus.Set(f.Item(4));
  f.focus.Press(KeyEv(Key::kEnter));  // Enter on a button presses it
  EXPECT_EQ(f.connects, 1);
  EXPECT_EQ(f.focus.current, f.Item(4));
}

TEST(FormBehaviourTest, CancelFunctionTakesEsc) {
  FormFixture f;
  int cancels = 0;
  f.form->SetCancelFunc([&] { cancels++; });
  f.focus.Press(KeyEv(Key::kTab));
  f.focus.Press(KeyEv(Key::kEscape));
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(f.focus.current, f.Item(1));
}

TEST(FormBehaviourTest, DropDownAndCheckboxByKeyboard) {
  FormFixture f;
  auto dd = std::static_pointer_cast<DropDown>(f.form->GetFormItem(2));
  auto cb = std::static_pointer_cast<Checkbox>(f.form->GetFormItem(3));
  f.focus.Set(dd);
  // Space opens the list; Enter would not, since on a closed drop-down it moves to the next item.
  f.focus.Press(Rune(' '));
  EXPECT_TRUE(dd->IsOpen());
  f.focus.Press(KeyEv(Key::kDown));
  f.focus.Press(KeyEv(Key::kDown));
  f.focus.Press(KeyEv(Key::kEnter));
  EXPECT_FALSE(dd->IsOpen());
  EXPECT_EQ(dd->GetCurrentOption(), std::make_pair(2, std::string("Prompt")));
  EXPECT_EQ(f.focus.current, dd);    // choosing does not leave the item
  f.focus.Press(KeyEv(Key::kDown));  // opens again
  f.focus.Press(KeyEv(Key::kUp));
  // The open list has to take Esc itself: passed on, it would make the form focus its first item.
  // Up had moved to option 1, yet the choice stays 2.
  f.focus.Press(KeyEv(Key::kEscape));  // closes without a change
  EXPECT_FALSE(dd->IsOpen());
  EXPECT_EQ(dd->GetCurrentOption().first, 2);
  EXPECT_EQ(f.focus.current, dd);
  f.focus.Press(KeyEv(Key::kEnter));  // closed: Enter moves on
  EXPECT_EQ(f.focus.current, cb);
  EXPECT_TRUE(cb->IsChecked());
  f.focus.Press(Rune(' '));
  EXPECT_FALSE(cb->IsChecked());
  f.focus.Press(KeyEv(Key::kEnter));
  EXPECT_EQ(f.focus.current, f.Item(4));
  EXPECT_FALSE(cb->IsChecked());
}

TEST(FormBehaviourTest, OpenDropDownDrawsOverTheItemsBelow) {
  FormFixture f;
  auto dd = std::static_pointer_cast<DropDown>(f.form->GetFormItem(2));
  f.focus.Set(dd);
  f.focus.Press(Rune(' '));
  EXPECT_TRUE(SameScreen(Render(*f.form, 40, 14),
                         "\n"
                         " URL\n"
                         "\n"
                         " Password\n"
                         "\n"
                         " Auth     API key ▼\n"
                         "           API key\n"
                         " Mouse     Keyring\n"
                         "           Prompt\n"
                         "   Connect      Cancel\n"));
  // A click on an option chooses it.
  auto s = Draw(*f.form, 40, 14);
  auto [x, y] = s->Find("Keyring");
  f.form->HandleMouse(A::kLeftDown, Mouse(x, y, 1), f.focus.fn);
  f.form->HandleMouse(A::kLeftClick, Mouse(x, y, 0), f.focus.fn);
  EXPECT_EQ(dd->GetCurrentOption().second, "Keyring");
  EXPECT_FALSE(dd->IsOpen());
}

}  // namespace
}  // namespace bl::tui
