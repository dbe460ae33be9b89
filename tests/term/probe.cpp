// A tiny full-screen program for the real-terminal test: it takes over the
// controlling terminal with the terminfo screen, asks for button and drag
// mouse reports, draws a line, and writes every key and mouse event it gets
// to the file named by its argument, one per line. It ends on the key "q".
// With a second argument "segv" or "term" it instead dies by that signal
// once it has drawn, to show that the terminal is restored all the same.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "term/terminfo_screen.h"

using namespace bl::term;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  FILE* log = std::fopen(argv[1], "w");
  if (log == nullptr) return 2;
  auto screen = NewScreen();
  if (!screen.ok()) {
    std::fprintf(log, "error %s\n", screen.error().Text().c_str());
    std::fclose(log);
    return 1;
  }
  Screen& s = **screen;
  if (bl::Error e = s.Init()) {
    std::fprintf(log, "error %s\n", e.Text().c_str());
    std::fclose(log);
    return 1;
  }
  s.EnableMouse(kMouseButtonEvents | kMouseDragEvents);
  const std::u32string text = U"PROBE READY 漢字";
  int x = 2;
  for (char32_t r : text) {
    s.SetContent(x, 1, r, {}, Style{}.Foreground(colors::kYellow).Bold());
    x += r >= 0x1100 ? 2 : 1;
  }
  s.Show();
  auto [w, h] = s.Size();
  std::fprintf(log, "ready %dx%d\n", w, h);
  std::fflush(log);
  if (argc == 3) {
    std::fclose(log);
    if (std::strcmp(argv[2], "segv") == 0) {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    }
    raise(SIGTERM);
    return 3;
  }
  while (auto ev = s.PollEvent()) {
    if (auto* k = std::get_if<KeyEvent>(&*ev)) {
      std::fprintf(log, "key %s\n", k->Name().c_str());
      std::fflush(log);
      if (k->IsRune(U'q')) break;
    } else if (auto* m = std::get_if<MouseEvent>(&*ev)) {
      std::fprintf(log, "mouse %d,%d %d %d\n", m->x, m->y, m->buttons, m->mods);
      std::fflush(log);
    } else if (auto* e = std::get_if<ErrorEvent>(&*ev)) {
      std::fprintf(log, "error %s\n", e->err.Text().c_str());
      break;
    }
  }
  s.Fini();
  std::fprintf(log, "done\n");
  std::fclose(log);
  return 0;
}
