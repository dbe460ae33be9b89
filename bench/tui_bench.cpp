// Drawing cost of the widget toolkit: a 200×60 screen holding a table, a
// tree and a list. Only the rows in view are drawn, so the time per frame
// must not grow with the number of rows (compare the row counts).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "term/test_screen.h"
#include "tui/flex.h"
#include "tui/list.h"
#include "tui/table.h"
#include "tui/tree_view.h"

namespace {

using namespace bl::tui;

struct Scene {
  bl::term::TestScreen screen{200, 60};
  std::shared_ptr<Table> table = std::make_shared<Table>();
  std::shared_ptr<TreeView> tree = std::make_shared<TreeView>();
  std::shared_ptr<List> list = std::make_shared<List>();
  std::shared_ptr<Flex> root = std::make_shared<Flex>();

  Scene(int rows, int nodes) {
    table->SetBorder(true);
    table->SetTitle(" Songs ");
    table->SetSelectable(true, false).SetFixed(1, 0);
    const char* header[] = {"#", "Title", "Artist", "Album", "Time"};
    for (int c = 0; c < 5; c++) table->SetCellText(0, c, header[c]);
    for (int r = 1; r <= rows; r++) {
      table->SetCellText(r, 0, std::to_string(r));
      table->SetCellText(r, 1, "Song title number " + std::to_string(r));
      table->SetCellText(r, 2, "Artist " + std::to_string(r % 97));
      table->SetCellText(r, 3, "Album " + std::to_string(r % 1013));
      table->SetCellText(r, 4, std::to_string(r % 9) + ":" + std::to_string(10 + r % 50));
    }
    table->Select(rows / 2, 1);

    auto top = TreeNode::New("Artists");
    top->SetSelectable(false);
    int made = 1;
    for (int g = 0; made < nodes; g++) {
      auto group = TreeNode::New("Group " + std::to_string(g));
      group->SetSelectable(false);
      made++;
      for (int a = 0; a < 99 && made < nodes; a++, made++)
        group->AddChild(TreeNode::New("Artist " + std::to_string(made)));
      top->AddChild(group);
    }
    tree->SetBorder(true);
    tree->SetTitle(" Library ");
    tree->SetRoot(top).SetCurrentNode(top);

    list->SetBorder(true);
    list->SetTitle(" Queue ");
    for (int i = 0; i < 500; i++) list->AddItem("Queued song " + std::to_string(i), "Artist " + std::to_string(i));
    list->SetCurrentItem(250);

    root->AddItem(tree, 50, 0, false).AddItem(table, 0, 1, false).AddItem(list, 40, 0, false);
  }

  void Frame() {
    screen.Clear();
    root->SetRect(0, 0, 200, 60);
    root->Draw(screen);
    screen.Show();
  }
};

// One frame, nothing changed between frames.
void BM_Frame(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)), 10000);
  scene.Frame();
  for (auto _ : state) scene.Frame();
  state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Frame)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One frame after the table's selection moved (the view scrolls with it)
// and a tree node changed (the tree rebuilds its lines).
void BM_FrameAfterChange(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)), 10000);
  int row = 1;
  auto node = scene.tree->GetRoot()->GetChildren()[0];
  for (auto _ : state) {
    row = row % (static_cast<int>(state.range(0)) - 1) + 1;
    scene.table->Select(row, 1);
    node->SetText("Group 0");
    scene.Frame();
    row += 37;
  }
  state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FrameAfterChange)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Drawing only the widgets (no screen clear, no Show): the toolkit's share.
void BM_DrawWidgets(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)), 10000);
  scene.Frame();
  for (auto _ : state) scene.root->Draw(scene.screen);
  state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DrawWidgets)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
