// Golden screens of every widget (two sizes, focused and not, long and wide
// text) and the keys and clicks each widget handles by itself.
#include <gtest/gtest.h>

#include <any>

#include "tui/flex.h"
#include "tui/form.h"
#include "tui/input_field.h"
#include "tui/list.h"
#include "tui/pages.h"
#include "tui/table.h"
#include "tui/text_view.h"
#include "tui/theme.h"
#include "tui/tree_view.h"
#include "tui_util.h"

namespace bl::tui {
namespace {

using namespace bl::tui::testing;
using term::Key;

// ---------------------------------------------------------------- golden screens

TEST(GoldenTest, Box) {
  auto b = std::make_shared<Box>();
  b->SetBorder(true).SetTitle(" Library ");
  // The title is centred between the corners: 14 cells minus 9 for the title leave 5, and the odd
  // cell goes to the right, giving 2 and 3.
  EXPECT_TRUE(SameScreen(Render(*b, 16, 4),
                         "┌── Library ───┐\n"
                         "│              │\n"
                         "│              │\n"
                         "└──────────────┘\n"));
  // Focus shows as a double-line border, so the goldens drawn after this call differ from the
  // earlier ones in their frame as well.
  FocusChain(b);
  b->SetTitle(" A very long [red] title ");  // plain: brackets as typed, cut at the edge
  EXPECT_TRUE(SameScreen(Render(*b, 12, 3),
                         "╔ A very l…╗\n"
                         "║          ║\n"
                         "╚══════════╝\n"));
}

// The play mark and the two leading blanks are part of the item text, not something the list adds.
// The second entry is both wide and too long, so it exercises cutting by columns.
std::shared_ptr<List> SampleList() {
  auto l = std::make_shared<List>();
  l->SetBorder(true).SetTitle(" Queue ");
  l->AddItem("▶ Blue in Green", "Miles Davis");
  l->AddItem("  東京の夜 (Tokyo Night) extended", "坂本龍一");
  l->AddItem("  So What", "Miles Davis");
  return l;
}

TEST(GoldenTest, List) {
  auto l = SampleList();
  // Two lines an entry fill the six inner rows. The long entry uses 2 + 8 + 1 + 8 = 19 columns
  // before its ellipsis, which makes exactly the 20 inside the border.
  EXPECT_TRUE(SameScreen(Render(*l, 22, 8),
                         "┌────── Queue ───────┐\n"
                         "│▶ Blue in Green     │\n"
                         "│ Miles Davis        │\n"
                         "│  東京の夜 (Tokyo N…│\n"
                         "│ 坂本龍一           │\n"
                         "│  So What           │\n"
                         "│ Miles Davis        │\n"
                         "└────────────────────┘\n"));
  FocusChain(l);
  l->SetCurrentItem(2);
  auto s = Draw(*l, 12, 5);  // room for one entry and a half: the current one shows
  // Three inner rows hold one two-line entry; the spare row stays blank instead of showing half of
  // a neighbour.
  EXPECT_TRUE(SameScreen(Trimmed(*s),
                         "╔═ Queue ══╗\n"
                         "║  So What ║\n"
                         "║ Miles Da…║\n"
                         "║          ║\n"
                         "╚══════════╝\n"));
  EXPECT_EQ(s->ShownStyle(1, 1), DefaultTheme().selected);
  // The text "  So What" ends at column 9, so column 10 proves that the highlight runs on to the
  // border. The secondary line below keeps its own colour.
  EXPECT_EQ(s->ShownStyle(10, 1), DefaultTheme().selected);  // the whole line
  EXPECT_EQ(s->ShownStyle(2, 2).fg, DefaultTheme().secondary.fg);
}

// A header row and four songs in which the title cells alone stay selectable. The third title, 26
// columns, sets the width of its column, and the second checks alignment after wide characters.
std::shared_ptr<Table> SampleTable() {
  auto t = std::make_shared<Table>();
  t->SetBorder(true).SetTitle(" Songs ");
  // The one fixed row is the header: it stays in place when the songs below it scroll.
  t->SetSelectable(true, false).SetFixed(1, 0);
  const char* header[] = {"#", "Title", "Time"};
  for (int c = 0; c < 3; c++) {
    TableCell cell(header[c]);
    cell.selectable = false;
    cell.style = term::Style{}.Bold();
    t->SetCell(0, c, cell);
  }
  const char* titles[] = {"Intro", "日本語のタイトル", "A rather long title indeed", "Outro"};
  // Row 0 holds the header, so songs start at row 1 and the titles are read at r - 1.
  for (int r = 1; r <= 4; r++) {
    TableCell num(std::to_string(r));
    num.selectable = false;
    t->SetCell(r, 0, num);
    t->SetCellText(r, 1, titles[r - 1]);
    TableCell time(std::to_string(r) + ":0" + std::to_string(r));
    time.selectable = false;
    t->SetCell(r, 2, time);
  }
  t->Select(1, 1);
  return t;
}

TEST(GoldenTest, Table) {
  auto t = SampleTable();
  // The columns need 1 + 26 + 4 cells and two gaps, 33 in all; the remaining 5 of the 38 inside
  // the border stay blank on the right.
  EXPECT_TRUE(SameScreen(Render(*t, 40, 7),
                         "┌─────────────── Songs ────────────────┐\n"
                         "│# Title                      Time     │\n"
                         "│1 Intro                      1:01     │\n"
                         "│2 日本語のタイトル           2:02     │\n"
                         "│3 A rather long title indeed 3:03     │\n"
                         "│4 Outro                      4:04     │\n"
                         "└──────────────────────────────────────┘\n"));
  // Narrow: the widest column gives up cells; the selection scrolls into
  // view under the fixed header.
  FocusChain(t);
  t->Select(4, 1);
  // Inside are 18 columns: number, time and two gaps take 7, so the title column shrinks from 26
  // to 11. Of the three inner rows one is the header, which leaves room for songs 3 and 4.
  auto s = Draw(*t, 20, 5);
  EXPECT_TRUE(SameScreen(Trimmed(*s),
                         "╔═════ Songs ══════╗\n"
                         "║# Title       Time║\n"
                         "║3 A rather l… 3:03║\n"
                         "║4 Outro       4:04║\n"
                         "╚══════════════════╝\n"));
  // Column 1 is the number cell, which was made not selectable: the highlight covers it all the
  // same because its row is the selected one.
  EXPECT_EQ(s->ShownStyle(1, 3), DefaultTheme().selected);
  EXPECT_TRUE(s->ShownStyle(1, 1).Has(term::kAttrBold));
}

// Covers the shapes the guide lines must handle: a node with a later sibling, a last child, an
// open branch and a collapsed one. The root and the two letter groups cannot be selected.
std::shared_ptr<TreeView> SampleTree() {
  auto root = TreeNode::New("Artists");
  root->SetSelectable(false);
  auto a = TreeNode::New("A");
  a->SetSelectable(false);
  auto abba = TreeNode::New("ABBA");
  abba->AddChild(TreeNode::New("Arrival (1976)"));
  abba->AddChild(TreeNode::New("Voulez-Vous (1979)"));
  a->AddChild(abba);
  auto acdc = TreeNode::New("AC/DC");
  // This child must not appear in the goldens, since its parent is collapsed right after; it shows
  // that collapsing hides children without removing them.
  acdc->AddChild(TreeNode::New("..."));
  acdc->Collapse();
  a->AddChild(acdc);
  auto y = TreeNode::New("Y");
  y->SetSelectable(false);
  y->AddChild(TreeNode::New("山下達郎"));
  root->AddChild(a);
  root->AddChild(y);
  auto t = std::make_shared<TreeView>();
  t->SetBorder(true).SetTitle(" Library ");
  t->SetRoot(root).SetCurrentNode(root);
  return t;
}

TEST(GoldenTest, Tree) {
  auto t = SampleTree();
  // A level adds two columns of guides. A vertical line continues under a node that has a later
  // sibling, as under "A", and gives way to blanks under a last one, as under "Y". The longest
  // row, 6 + 18 columns, just fits the 24 inside.
  EXPECT_TRUE(SameScreen(Render(*t, 26, 10),
                         "┌─────── Library ────────┐\n"
                         "│Artists                 │\n"
                         "│├─A                     │\n"
                         "││ ├─ABBA                │\n"
                         "││ │ ├─Arrival (1976)    │\n"
                         "││ │ └─Voulez-Vous (1979)│\n"
                         "││ └─AC/DC               │\n"
                         "│└─Y                     │\n"
                         "│  └─山下達郎            │\n"
                         "└────────────────────────┘\n"));
  FocusChain(t);
  // Child 1 of the root is "Y" and its child 0 the last row of the tree, so a view of three inner
  // rows has to scroll to the end.
  t->SetCurrentNode(t->GetRoot()->GetChildren()[1]->GetChildren()[0]);
  auto s = Draw(*t, 14, 5);
  EXPECT_TRUE(SameScreen(Trimmed(*s),
                         "╔═ Library ══╗\n"
                         "║│ └─AC/DC   ║\n"
                         "║└─Y         ║\n"
                         "║  └─山下達郎║\n"
                         "╚════════════╝\n"));
  // Guides fill columns 1 to 4 on this row, so column 5 is where the node's text begins.
  EXPECT_EQ(s->ShownStyle(5, 3), DefaultTheme().selected);
}

// One node under two parents (the main screen gives every unloaded artist
// the same placeholder) shows under each with that place's lines; without
// graphics, children are indented two columns a level.
TEST(GoldenTest, TreeSharedNodeAndPlainIndent) {
  // One object is added to both artists, so anything the tree works out for a row, such as its
  // guides, has to belong to the place and not to the node: the first "..." has a line running
  // past it, the second does not.
  auto placeholder = TreeNode::New("...");
  // Being unselectable is what lets a single Down step over it from "ABBA" to "AC/DC".
  placeholder->SetSelectable(false);
  auto root = TreeNode::New("Artists");
  auto group = TreeNode::New("A");
  for (const char* name : {"ABBA", "AC/DC"}) {
    auto artist = TreeNode::New(name);
    artist->AddChild(placeholder);
    group->AddChild(artist);
  }
  root->AddChild(group);
  root->AddChild(TreeNode::New("B"));
  auto t = std::make_shared<TreeView>();
  t->SetRoot(root).SetCurrentNode(group->GetChildren()[0]);
  EXPECT_TRUE(SameScreen(Render(*t, 12, 7),
                         "Artists\n"
                         "├─A\n"
                         "│ ├─ABBA\n"
                         "│ │ └─...\n"
                         "│ └─AC/DC\n"
                         "│   └─...\n"
                         "└─B\n"));
  Focuser focus;
  focus.Set(t);
  focus.Press(KeyEv(Key::kDown));  // over the placeholder to the next artist
  EXPECT_EQ(t->GetCurrentNode()->GetText(), "AC/DC");
  t->SetGraphics(false);
  EXPECT_TRUE(SameScreen(Render(*t, 12, 7),
                         "Artists\n"
                         "  A\n"
                         "    ABBA\n"
                         "      ...\n"
                         "    AC/DC\n"
                         "      ...\n"
                         "  B\n"));
}

TEST(GoldenTest, TextView) {
  auto v = std::make_shared<TextView>();
  v->SetDynamicColors(true).SetText("[red]Could not load[-] artists: 日本語のエラー\nsecond line [Live] stays");
  // Lines break at blanks, and tags take no room: the first line is 23 columns as shown, and the
  // 14-column Japanese word no longer fits in 24. "[Live]" names no colour, so it stays as text.
  EXPECT_TRUE(SameScreen(Render(*v, 24, 4),
                         "Could not load artists:\n"
                         "日本語のエラー\n"
                         "second line [Live] stays\n"));
  auto s = Draw(*v, 12, 6);
  // A word wider than the view is split: six wide characters fill the 12 columns and the seventh
  // moves to the next line. The view ends after six lines, so "[Live] stays" is left out.
  EXPECT_TRUE(SameScreen(Trimmed(*s),
                         "Could not\n"
                         "load\n"
                         "artists:\n"
                         "日本語のエラ\n"
                         "ー\n"
                         "second line\n"));
  EXPECT_EQ(s->ShownStyle(0, 0).fg, term::colors::kRed);
  // Row 2 is "artists:", which comes after the reset tag and is back in the theme's text style
  // even though wrapping moved it.
  EXPECT_EQ(s->ShownStyle(0, 2), DefaultTheme().text);
  // Plain text, in a bordered box: tags show as typed.
  auto p = std::make_shared<TextView>();
  p->SetBorder(true).SetTitle(" Help ");
  p->SetText("[ / ]  Resize\n{ / }  Resize queue");
  FocusChain(p);
  EXPECT_TRUE(SameScreen(Render(*p, 22, 4),
                         "╔═══════ Help ═══════╗\n"
                         "║[ / ]  Resize       ║\n"
                         "║{ / }  Resize queue ║\n"
                         "╚════════════════════╝\n"));
}

TEST(GoldenTest, InputField) {
  auto f = std::make_shared<InputField>();
  f->SetLabel("Search: ").SetFieldWidth(12).SetText("日本語 jazz");
  EXPECT_TRUE(SameScreen(Render(*f, 30, 1), "Search: 日本語 jazz\n"));
  FocusChain(f);
  // The label takes 8 of the 16 columns, which leaves 8 for the field in spite of its set width of
  // 12. The cursor sits behind the last character and needs a cell itself, so 7 columns of text
  // show and the cursor lands on 8 + 7 = 15.
  auto s = Draw(*f, 16, 1);  // the field scrolls to keep the cursor in view
  EXPECT_TRUE(SameScreen(Trimmed(*s), "Search: 語 jazz\n"));
  EXPECT_TRUE(s->CursorVisible());
  EXPECT_EQ(s->CursorPos(), std::make_pair(15, 0));
  EXPECT_EQ(s->ShownStyle(8, 0), DefaultTheme().field_focused);
}

// Four fields, then two buttons; focus indexes count through both in this order, so the fields are
// 0 to 3 and "Connect" is 4. Adding a field before the buttons shifts the index used below.
std::shared_ptr<Form> SampleForm() {
  auto f = std::make_shared<Form>();
  f->AddInputField("Server URL", "http://localhost:4533", 24);
  f->AddPasswordField("Password", "s3cret", 24, U'*');
  f->AddDropDown("Authentication", {"API key from Navidrome", "Password in OS keyring"}, 0);
  f->AddCheckbox("Enable mouse", true);
  f->AddButton("Connect", [] {});
  f->AddButton("Cancel", [] {});
  return f;
}

TEST(GoldenTest, Form) {
  auto f = SampleForm();
  // Labels are padded to the longest, "Authentication", so the values line up at column 16: a
  // margin, 14 for the label and a gap. The six-character password shows as six mask characters.
  EXPECT_TRUE(SameScreen(Render(*f, 44, 11),
                         "\n"
                         " Server URL     http://localhost:4533\n"
                         "\n"
                         " Password       ******\n"
                         "\n"
                         " Authentication API key from Navidrome ▼\n"
                         "\n"
                         " Enable mouse   [x]\n"
                         "\n"
                         "   Connect      Cancel\n"));
  FocusChain(f);
  f->SetFocusIndex(4);  // the focus on "Connect" scrolls it into view
  auto s = Draw(*f, 30, 6);
  // The top row stays blank as a margin while scrolled: the authentication line, two rows above
  // "Enable mouse", would fall on it and is not drawn.
  EXPECT_TRUE(SameScreen(Trimmed(*s),
                         "\n"
                         "\n"
                         " Enable mouse   [x]\n"
                         "\n"
                         "   Connect      Cancel\n"));
  // Looking the button up by its text keeps the style check independent of how far the form
  // scrolled.
  auto [cx, cy] = s->Find("Connect");
  EXPECT_EQ(s->ShownStyle(cx, cy), DefaultTheme().button_focused);
}

TEST(GoldenTest, FlexAndPages) {
  auto left = std::make_shared<Box>();
  left->SetBorder(true).SetTitle(" L ");
  auto right = std::make_shared<Box>();
  right->SetBorder(true).SetTitle(" R ");
  auto row = std::make_shared<Flex>(Flex::Direction::kHorizontal);
  // The numbers are a fixed size and a share of the rest: left keeps 8 columns and right gets what
  // remains, 12 of 20 here. The last argument marks the item that receives the focus.
  row->AddItem(left, 8, 0, true).AddItem(right, 0, 1, false);
  auto main = std::make_shared<Flex>(Flex::Direction::kVertical);
  auto status = std::make_shared<TextView>();
  status->SetText("status");
  main->AddItem(row, 0, 1, true).AddItem(status, 1, 0, false);
  auto pages = std::make_shared<Pages>();
  pages->AddPage("main", main, true, true);
  // The focus passes from the pages to main, to row and on to left, following the items added with
  // true, so the left box alone gets the double border.
  FocusChain(pages);
  EXPECT_TRUE(SameScreen(Render(*pages, 20, 5),
                         "╔═ L ══╗┌─── R ────┐\n"
                         "║      ║│          │\n"
                         "║      ║│          │\n"
                         "╚══════╝└──────────┘\n"
                         "status\n"));
  // A centred page on top, the way a help page is shown.
  auto help = std::make_shared<TextView>();
  help->SetBorder(true).SetTitle(" Help ");
  help->SetText("hi");
  auto hbox = std::make_shared<Flex>();
  // With 24 columns the help box takes its fixed 10, and the two outer items share 14 as 7 and 7.
  // In the vertical flex three equal shares of 9 rows put it on rows 3 to 5.
  hbox->AddItem(std::make_shared<Spacer>(), 0, 1, false).AddItem(help, 10, 0, true).AddItem(nullptr, 0, 1, false);
  auto vbox = std::make_shared<Flex>(Flex::Direction::kVertical);
  vbox->AddItem(std::make_shared<Spacer>(), 0, 1, false).AddItem(hbox, 0, 1, true).AddItem(nullptr, 0, 1, false);
  // The help box is drawn with the focused border though FocusChain is not called again, so the
  // pages hand the focus to the page put on top. The left box keeps its double border too, because
  // FocusChain's function focuses the new widget without blurring the old one.
  pages->AddPage("help", vbox, true, true);
  // A Spacer paints its area; an empty item (nullptr) leaves what is below.
  EXPECT_TRUE(SameScreen(Render(*pages, 24, 9),
                         "\n"
                         "\n"
                         "\n"
                         "       ╔═ Help ═╗      │\n"
                         "       ║hi      ║      │\n"
                         "       ╚════════╝      │\n"
                         "║      ║│              │\n"
                         "╚══════╝└──────────────┘\n"
                         "status\n"));
}

TEST(FlexTest, DrawHookResizesItemsBeforeTheyArePlaced) {
  auto a = std::make_shared<Box>();
  auto b = std::make_shared<Box>();
  auto c = std::make_shared<Box>();
  auto row = std::make_shared<Flex>();
  row->AddItem(a, 26, 0, true).AddItem(b, 0, 1, false).AddItem(c, 26, 0, false);
  std::vector<Rect> hooked;
  // Sizes set in the hook count for the same draw: 120 / 3 gives both outer items 40, and the
  // middle one takes the 40 left. With the sizes from AddItem they would be 26, 68 and 26.
  row->SetDrawHook([&](int x, int y, int w, int h) {
    hooked.push_back(Rect{x, y, w, h});
    row->ResizeItem(a, w / 3, 0);
    row->ResizeItem(c, w / 3, 0);
  });
  Draw(*row, 120, 10);
  // One draw calls the hook once, with the flex's whole area.
  EXPECT_EQ(hooked, (std::vector<Rect>{Rect{0, 0, 120, 10}}));
  EXPECT_EQ(a->GetRect(), (Rect{0, 0, 40, 10}));
  EXPECT_EQ(b->GetRect(), (Rect{40, 0, 40, 10}));
  EXPECT_EQ(c->GetRect(), (Rect{80, 0, 40, 10}));
  // Items keep their order; fixed sizes that do not fit are cut at the edge.
  row->SetDrawHook({});
  // Clearing the hook first matters, since it would set this size back to 60 / 3 = 20 on the next
  // draw. The last item still has the 40 from the earlier draw, so 50 + 40 overruns 60: the middle
  // one gets nothing and the last is cut to 10.
  row->ResizeItem(a, 50, 0);
  Draw(*row, 60, 10);
  EXPECT_EQ(a->GetRect().width, 50);
  EXPECT_EQ(b->GetRect().width, 0);
  EXPECT_EQ(c->GetRect(), (Rect{50, 0, 10, 10}));
  // Proportions share what is left, the last one taking the remainder.
  auto col = std::make_shared<Flex>(Flex::Direction::kVertical);
  // The same boxes are still items of row; their rectangles come from whichever flex was drawn
  // last, so col must be drawn before they are read.
  col->AddItem(a, 0, 1, false).AddItem(b, 0, 1, false).AddItem(c, 0, 1, false);
  Draw(*col, 10, 10);
  // Ten rows do not divide by three. The sum and the end of the last box show that rounding leaves
  // neither a gap nor an overrun.
  EXPECT_EQ(a->GetRect().height + b->GetRect().height + c->GetRect().height, 10);
  EXPECT_EQ(c->GetRect().y + c->GetRect().height, 10);
  col->Clear();
  EXPECT_EQ(col->GetItemCount(), 0u);
}

}  // namespace
}  // namespace bl::tui
