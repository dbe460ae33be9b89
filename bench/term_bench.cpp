// Bytes the terminal screen writes per frame for typical changes of a
// 200x60 main screen, and the time Show takes. The "bytes" counter is the
// output of one Show.
#include <benchmark/benchmark.h>

#include <string>

#include "term/memory_tty.h"
#include "term/terminfo_screen.h"

namespace {

using namespace bl::term;

constexpr int kW = 200;
constexpr int kH = 60;

// Owns the screen for one benchmark run. The screen takes over the tty, so the raw pointer kept
// here is valid only while the screen lives; Fini runs in the destructor body, before the members
// are destroyed.
struct Rig {
  Rig() {
    auto t = std::make_unique<MemoryTty>(kW, kH);
    tty = t.get();
    TerminfoOptions o;
    o.term = "xterm-256color";
    o.truecolor = false;
    screen = std::move(NewTerminfoScreen(std::move(t), o)).value();
    (void)screen->Init();
  }
  ~Rig() { screen->Fini(); }
  MemoryTty* tty;
  std::unique_ptr<Screen> screen;
};

void Text(Screen& s, int x, int y, std::string_view text, Style st) {
  for (char c : text) s.SetContent(x++, y, static_cast<char32_t>(c), {}, st);
}

const Style kPlain = Style{}.Foreground(colors::kWhite).Background(colors::kBlack);
const Style kBorder = Style{}.Foreground(colors::kSilver).Background(colors::kBlack);
const Style kSelected = Style{}.Foreground(colors::kBlack).Background(colors::kAqua);
const Style kBar = Style{}.Foreground(colors::kLime).Background(colors::kBlack);

// A main-screen-like frame: a now-playing bar with progress, three bordered
// panes with rows of text, one row of the middle table selected.
void DrawMain(Screen& s, int progress, int selected, char fill = ' ') {
  // Fills the whole frame first; everything below overwrites cells of this background, so it has
  // to come before them.
  s.Fill(static_cast<char32_t>(fill), kPlain);
  Text(s, 1, 0, "Playing: Some Artist - Some Title (Some Album)", kPlain);
  for (int x = 0; x < 100; ++x) s.SetContent(1 + x, 1, x < progress ? U'█' : U'░', {}, kBar);
  Text(s, 103, 1, "01:23 / 04:56  vol 80%", kPlain);
  // First column and width of each pane. The widths add up to kW (26 + 148 + 26 = 200) but are
  // literals, so a new kW needs new numbers here.
  const int panes[3][2] = {{0, 26}, {26, 148}, {174, 26}};
  for (const auto& p : panes) {
    for (int x = p[0]; x < p[0] + p[1]; ++x) {
      s.SetContent(x, 2, U'─', {}, kBorder);
      s.SetContent(x, kH - 3, U'─', {}, kBorder);
    }
    for (int y = 3; y < kH - 3; ++y) {
      s.SetContent(p[0], y, U'│', {}, kBorder);
      s.SetContent(p[0] + p[1] - 1, y, U'│', {}, kBorder);
      // selected is a screen row, not a table index: it highlights only for 3 to 56, and only in
      // the pane starting at column 26.
      Style st = (p[0] == 26 && y == selected) ? kSelected : kPlain;
      // Paints the interior in the row's style, so the highlight spans columns 27 to 172, not just
      // the text.
      for (int x = p[0] + 1; x < p[0] + p[1] - 1; ++x) s.SetContent(x, y, U' ', {}, st);
      Text(s, p[0] + 2, y, "Row text " + std::to_string(y), st);
    }
  }
  Text(s, 0, kH - 2, "Search: ", kPlain);
  Text(s, 0, kH - 1, " Enter play · Space pause · q quit", kPlain);
}

// Alternates between frame a and frame b, measuring each Show.
template <class A, class B>
void Alternate(benchmark::State& state, A a, B b) {
  Rig rig;
  a(*rig.screen);
  // The first paint of frame a is untimed and its output is taken out, so the counter covers only
  // the changes that follow.
  rig.screen->Show();
  rig.tty->TakeOutput();
  size_t bytes = 0;
  int64_t frames = 0;
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    // Frame a is already on screen, so the first timed Show goes to b. Drawing stays outside the
    // timing.
    flip ? a(*rig.screen) : b(*rig.screen);
    flip = !flip;
    state.ResumeTiming();
    rig.screen->Show();
    state.PauseTiming();
    bytes += rig.tty->TakeOutput().size();
    ++frames;
    state.ResumeTiming();
  }
  // Averages both directions, a to b and b to a; the max avoids dividing by zero when no frame
  // ran.
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(frames, 1));
}

void BM_ShowUnchanged(benchmark::State& state) {
  Alternate(
      state, [](Screen& s) { DrawMain(s, 40, 10); }, [](Screen& s) { DrawMain(s, 40, 10); });
}
BENCHMARK(BM_ShowUnchanged);

void BM_ShowProgressStep(benchmark::State& state) {
  // Two cells differ: the bar at column 41 and the last digit of the time at column 107.
  Alternate(
      state,
      [](Screen& s) {
        DrawMain(s, 40, 10);
        Text(s, 103, 1, "01:23", kPlain);
      },
      [](Screen& s) {
        DrawMain(s, 41, 10);
        Text(s, 103, 1, "01:24", kPlain);
      });
}
BENCHMARK(BM_ShowProgressStep);

void BM_ShowTwentyCells(benchmark::State& state) {
  Alternate(
      state, [](Screen& s) { DrawMain(s, 40, 10); },
      [](Screen& s) {
        DrawMain(s, 40, 10);
        Text(s, 60, 30, "twenty changed cells", kSelected);
      });
}
BENCHMARK(BM_ShowTwentyCells);

void BM_ShowSelectionMove(benchmark::State& state) {
  // Rows 10 and 11 swap styles over 146 interior cells each, 292 in all, while their text stays.
  Alternate(
      state, [](Screen& s) { DrawMain(s, 40, 10); }, [](Screen& s) { DrawMain(s, 40, 11); });
}
BENCHMARK(BM_ShowSelectionMove);

void BM_ShowFullChange(benchmark::State& state) {
  // The main screen and a help page that shares no cell with it.
  Alternate(
      state, [](Screen& s) { DrawMain(s, 40, 10); },
      [](Screen& s) {
        s.Fill(U'~', kSelected);
        for (int y = 0; y < kH; ++y) Text(s, 4, y, "help line " + std::to_string(y), kBar);
      });
}
BENCHMARK(BM_ShowFullChange);

}  // namespace

BENCHMARK_MAIN();
