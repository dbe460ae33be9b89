// A tour of the widget toolkit: every widget on one screen, driven by the
// keyboard and the mouse. Keys: Tab / Shift-Tab move between the panes, "/"
// goes to the search field, "f" opens a form, "?" the help page, "q" or
// Ctrl-C quits. Run with --no-mouse to leave the mouse to the terminal.
#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tui/application.h"
#include "tui/flex.h"
#include "tui/form.h"
#include "tui/input_field.h"
#include "tui/list.h"
#include "tui/pages.h"
#include "tui/table.h"
#include "tui/tags.h"
#include "tui/text_view.h"
#include "tui/tree_view.h"

using namespace bl::tui;
using bl::term::Key;
using bl::term::KeyEvent;

namespace {

// Builds a terminal screen from made-up artists and songs, and reports what the user does on a
// one-line status bar. Run fills the widgets, stacks the main and form pages in a Pages widget,
// then hands control to the Application's event loop. Keys sees key events first: it swallows the
// ones it acts on and returns the rest. Widget callbacks capture the Demo pointer and mostly end
// in SetStatus. Help and form are pages laid over the main one, so Keys checks for them before it
// treats a letter as a shortcut.
const char* help =
    "KEYS\n"
    "\n"
    "  Tab, Shift-Tab  Move between the panes\n"
    "  Up/Down, j/k    Move the selection\n"
    "  Enter           Choose the selected entry\n"
    "  /               Search field\n"
    "  f               Open the form\n"
    "  ?               This help (any key closes it)\n"
    "  q, Ctrl-C       Quit\n"
    "\n"
    "  Click to choose, Ctrl-click or right-click a song to queue it, turn the wheel to scroll.";

// The songs table with queueing in front of the table's own mouse handling:
// Ctrl-click or right-click queues the row, everything else is the table's.
class SongTable : public Table {
 public:
  // Receives the table row under the pointer, which can be the header row 0, so the receiver has
  // to check the range. While it is empty, queue clicks go to the base table like the others.
  std::function<void(int)> on_queue;
  MouseResult HandleMouse(MouseAction action, const bl::term::MouseEvent& ev, const SetFocusFn& set_focus) override {
    bool queue_click =
        (action == MouseAction::kLeftClick && (ev.mods & bl::term::kModCtrl)) || action == MouseAction::kRightClick;
    if (queue_click && InRect(ev.x, ev.y) && on_queue) {
      on_queue(CellAt(ev.x, ev.y).first);
      // Returning here skips Table::HandleMouse and set_focus, so queueing a row runs none of the
      // table's own click handling.
      return {true, nullptr};
    }
    return Table::HandleMouse(action, ev, set_focus);
  }
};

// The callbacks hold a raw pointer to this object, so it must stay at one address, uncopied and
// unmoved, for as long as the widgets can call them.
struct Demo {
  Application app;
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
  std::shared_ptr<TreeView> tree = std::make_shared<TreeView>();
  std::shared_ptr<SongTable> songs = std::make_shared<SongTable>();
  std::shared_ptr<List> queue = std::make_shared<List>();
  std::shared_ptr<InputField> search = std::make_shared<InputField>();
  std::shared_ptr<TextView> header = std::make_shared<TextView>();
  std::shared_ptr<TextView> status = std::make_shared<TextView>();
  std::shared_ptr<Form> form = std::make_shared<Form>();
  bool help_shown = false;

  // The status view has dynamic colours on, so bracketed tags act as markup. Text taken from
  // widgets has to go through Escape first, or a stray bracket could be read as a tag.
  void SetStatus(const std::string& text) { status->SetText(text); }

  void AddToQueue(int row) {
    // Row 0 holds the headings, so the first song is row 1. Passing this check also means that
    // BuildSongs has filled column 1 of the row, which the dereference below relies on.
    if (row < 1 || row >= songs->GetRowCount()) {
      SetStatus("[red]Nothing to add[-]");
      return;
    }
    const TableCell* c = songs->GetCell(row, 1);
    // The artist is worked out again with the formula BuildSongs uses for column 2, so the two
    // must change together: row 10 gives Artist 3 in both.
    queue->AddItem("  " + c->text, "Artist " + std::to_string(row % 7));
    SetStatus(fmt::format("Queued row {}", row));
  }

  void BuildLibrary() {
    auto root = TreeNode::New("Artists");
    root->SetSelectable(false);
    const char* groups[][4] = {{"A", "ABBA", "AC/DC", "Air"}, {"B", "Björk", "Blur", "坂本龍一"}};
    for (auto& g : groups) {
      auto group = TreeNode::New(g[0]);
      group->SetSelectable(false);
      // Entry 0 is the group's letter, so the artists are entries 1 to 3.
      for (int i = 1; i < 4; i++) {
        auto artist = TreeNode::New(g[i]);
        for (int y = 0; y < 2; y++) artist->AddChild(TreeNode::New(fmt::format("{} album {}", g[i], y + 1)));
        artist->Collapse();
        group->AddChild(artist);
      }
      root->AddChild(group);
    }
    tree->SetBorder(true);
    tree->SetTitle(" Library ");
    // The root and the letter groups are not selectable, so the cursor starts on the first artist
    // of the first group, ABBA.
    tree->SetRoot(root).SetCurrentNode(root->GetChildren()[0]->GetChildren()[0]);
    tree->SetSelectedFunc([this](const std::shared_ptr<TreeNode>& n) {
      // Albums are leaves: choosing one only changes the status line, while an artist folds or
      // unfolds.
      if (!n->GetChildren().empty()) n->Toggle();
      SetStatus("Opened " + Escape(n->GetText()));
    });
  }

  void BuildSongs() {
    songs->SetBorder(true);
    songs->SetTitle(" Songs ");
    songs->SetSelectable(true, false).SetFixed(1, 0);
    const char* header_cells[] = {"#", "Title", "Artist", "Time"};
    for (int c = 0; c < 4; c++) {
      TableCell h(header_cells[c]);
      h.selectable = false;
      h.style = bl::term::Style{}.Bold();
      songs->SetCell(0, c, h);
    }
    for (int r = 1; r <= 40; r++) {
      // One callback serves all four cells of a row. It copies r because it runs long after the
      // loop has ended.
      auto click = [this, r] {
        SetStatus(fmt::format("Clicked row {}", r));
        return false;
      };
      TableCell n(std::to_string(r));
      n.selectable = false;
      n.clicked = click;
      songs->SetCell(r, 0, n);
      TableCell t(r == 3 ? std::string("[red] is not a colour") : fmt::format("Song number {}", r));
      t.clicked = click;
      songs->SetCell(r, 1, t);
      TableCell a(fmt::format("Artist {}", r % 7));
      a.clicked = click;
      songs->SetCell(r, 2, a);
      // Minutes run from 2 to 6 and seconds are padded to two digits: row 9 gives 9 % 5 + 2 = 6
      // and 63 % 60 = 3, shown as 6:03.
      TableCell d(fmt::format("{}:{:02d}", r % 5 + 2, r * 7 % 60));
      d.selectable = false;
      d.clicked = click;
      songs->SetCell(r, 3, d);
    }
    songs->Select(1, 1);
    songs->SetSelectedFunc([this](int r, int) { SetStatus(fmt::format("Playing row {}", r)); });
    songs->on_queue = [this](int row) { AddToQueue(row); };
  }

  void BuildForm() {
    form->SetBorder(true);
    form->SetTitle(" Settings ");
    form->AddInputField("Server URL", "http://localhost:4533", 30);
    form->AddPasswordField("Password", "", 30, U'*');
    form->AddDropDown("Format", {"MP3 (transcoded)", "FLAC (lossless)", "Original (no transcoding)"}, 0);
    form->AddCheckbox("Enable mouse", true);
    form->AddButton("Save", [this] {
      // Items are fetched by the order in which they were added above, and the casts are
      // unchecked. Inserting or moving a field means changing these indexes and types too,
      // otherwise a cast yields a pointer to the wrong widget type.
      auto url = std::static_pointer_cast<InputField>(form->GetFormItem(0))->GetText();
      auto pw = std::static_pointer_cast<InputField>(form->GetFormItem(1))->GetText();
      auto fmt_choice = std::static_pointer_cast<DropDown>(form->GetFormItem(2))->GetCurrentOption().second;
      bool mouse = std::static_pointer_cast<Checkbox>(form->GetFormItem(3))->IsChecked();
      SetStatus(fmt::format("Saved {} / {} / password of {} characters / mouse {}", Escape(url), Escape(fmt_choice),
                            pw.size(), mouse ? "on" : "off"));
      pages->HidePage("form");
    });
    form->AddButton("Back", [this] { pages->HidePage("form"); });
  }

  // Empty stretchable items on both sides share the space that the fixed size leaves over. A width
  // of 60 on an 80-column screen leaves 20, so 10 on each side; the outer column does the same for
  // the height.
  std::shared_ptr<Widget> Centered(std::shared_ptr<Widget> w, int width, int height) {
    auto row = std::make_shared<Flex>();
    row->AddItem(nullptr, 0, 1, false).AddItem(w, width, 0, true).AddItem(nullptr, 0, 1, false);
    auto col = std::make_shared<Flex>(Flex::Direction::kVertical);
    col->AddItem(nullptr, 0, 1, false).AddItem(row, height, 0, true).AddItem(nullptr, 0, 1, false);
    return col;
  }

  void CycleFocus(int step) {
    std::vector<std::shared_ptr<Widget>> cycle = {tree, songs, queue, search};
    // If none of the four panes has the focus, counting starts from the tree, so Tab goes to the
    // songs.
    int pos = 0;
    for (size_t i = 0; i < cycle.size(); i++) {
      if (cycle[i] == app.GetFocus()) pos = static_cast<int>(i);
    }
    int n = static_cast<int>(cycle.size());
    // Adding n keeps the left side of % from going negative on a backward step: from the tree, (0
    // - 1 + 4) % 4 = 3, the search field.
    app.SetFocus(cycle[static_cast<size_t>((pos + step + n) % n)]);
  }

  std::optional<KeyEvent> Keys(const KeyEvent& ev) {
    // Comes first so that any key, even q or Tab, only closes the help page and does nothing else.
    if (help_shown) {
      pages->HidePage("help");
      help_shown = false;
      return std::nullopt;
    }
    if (pages->GetFrontPage().first == "form") return ev;  // the form has its own keys
    if (ev.key == Key::kTab) {
      CycleFocus(1);
      return std::nullopt;
    }
    if (ev.key == Key::kBacktab) {
      CycleFocus(-1);
      return std::nullopt;
    }
    // Placed after the Tab checks, so Tab can still leave the search field, and before the
    // shortcuts, so that q, f, / and ? can be typed into it.
    if (app.GetFocus() == search) return ev;
    if (ev.key != Key::kRune) return ev;
    switch (ev.rune) {
      case 'q': app.Stop(); return std::nullopt;
      case '/': app.SetFocus(search); return std::nullopt;
      case 'f': pages->ShowPage("form"); return std::nullopt;
      case '?': {
        auto text = std::make_shared<TextView>();
        text->SetBorder(true);
        text->SetTitle(" Help ");
        text->SetText(help);
        // The text has 11 lines, and the last, 90 characters long, needs two rows in the 58
        // columns inside the border. That makes 12 rows plus 2 of border, hence 14; longer help
        // needs a taller box.
        pages->AddPage("help", Centered(text, 60, 14), true, true);
        // Must be set whenever the page is shown, since Keys relies on this flag alone to close
        // it.
        help_shown = true;
        return std::nullopt;
      }
      default: return ev;
    }
  }

  int Run(bool mouse) {
    header->SetDynamicColors(true);
    header->SetText(
        " [white::b]brassleaf widget tour[-::-]  [gray]Tab: next pane · / search · f form · ? help · q quit[-]");
    BuildLibrary();
    BuildSongs();
    queue->SetBorder(true);
    queue->SetTitle(" Queue ");
    queue->SetSelectedFunc([this](int i, const std::string& m, const std::string&) {
      SetStatus(fmt::format("Queue entry {}: {}", i, Escape(m)));
    });
    search->SetLabel("Search: ").SetFieldWidth(30).SetPlaceholder("type and press Enter");
    // Whichever key ends the input, focus moves to the songs, but only Enter reports the text. Tab
    // does not get here, because Keys takes it first.
    search->SetDoneFunc([this](Key k) {
      if (k == Key::kEnter) SetStatus("Search: " + Escape(search->GetText()));
      app.SetFocus(songs);
    });
    status->SetDynamicColors(true);
    SetStatus("Ready");
    BuildForm();

    auto middle = std::make_shared<Flex>();
    // The side panes keep 24 columns each and the songs take the rest: 32 on an 80-column screen.
    middle->AddItem(tree, 24, 0, true).AddItem(songs, 0, 1, false).AddItem(queue, 24, 0, false);
    auto main = std::make_shared<Flex>(Flex::Direction::kVertical);
    main->AddItem(header, 1, 0, false)
        .AddItem(middle, 0, 1, true)
        .AddItem(search, 1, 0, false)
        .AddItem(status, 1, 0, false);
    pages->AddPage("main", main, true, true);
    // Added hidden, and after the main page so that it lies in front once f shows it.
    pages->AddPage("form", Centered(form, 56, 13), true, false);

    app.SetInputCapture([this](const KeyEvent& ev) { return Keys(ev); });
    app.EnableMouse(mouse);
    app.SetRoot(pages);
    // Comes after SetRoot so that the tree ends up with the focus, whatever setting the root does
    // to it.
    app.SetFocus(tree);
    bl::Error err = app.Run();
    if (err) {
      fmt::print(stderr, "tui_demo: {}\n", err.Text());
      return 1;
    }
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool mouse = true;
  for (int i = 1; i < argc; i++) {
    // Other arguments are ignored without a message.
    if (std::strcmp(argv[i], "--no-mouse") == 0) mouse = false;
  }
  Demo demo;
  return demo.Run(mouse);
}
