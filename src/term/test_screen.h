// A Screen that lives in memory: for tests of widgets and whole screens.
// What Show made visible can be read back as text and styles, events can be
// injected, the size can be changed, and the mouse, paste and cursor state
// can be observed.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "term/cells.h"
#include "term/screen.h"

namespace bl::term {

class TestScreen : public Screen {
 public:
  explicit TestScreen(int width = 80, int height = 25);
  ~TestScreen() override;

  // Screen
  Error Init() override;
  void Fini() override;
  std::pair<int, int> Size() const override;
  int Colors() const override { return 256; }
  void SetContent(int x, int y, char32_t mainc, std::span<const char32_t> combining, Style style) override;
  CellContent GetContent(int x, int y) const override;
  void SetStyle(Style style) override;
  void Clear() override;
  void Fill(char32_t c, Style style) override;
  void ShowCursor(int x, int y) override;
  void HideCursor() override;
  void Show() override;
  void Sync() override;
  void EnableMouse(uint8_t flags) override;
  void DisableMouse() override;
  void EnablePaste() override;
  void DisablePaste() override;
  std::optional<Event> PollEvent() override;
  std::optional<Event> PollEventFor(std::chrono::nanoseconds timeout) override;
  Error PostEvent(Event ev) override;

  // Makes the next Init fail with err (to test start-up failures).
  void FailInit(Error err);

  // Injection: events go to the queue like terminal input, without a limit.
  void InjectEvent(Event ev);
  void InjectKey(Key key, char32_t rune = 0, uint8_t mods = kModNone);
  // Each character of text as a rune key.
  void InjectText(std::string_view utf8);
  void InjectMouse(int x, int y, uint16_t buttons, uint8_t mods = kModNone);
  // Changes the size (contents are kept where they fit) and queues a
  // ResizeEvent, as a terminal resize would.
  void SetSize(int width, int height);
  // Events waiting to be polled.
  size_t Pending() const;

  // What the last Show made visible. Row(y): the characters of row y (a wide
  // character once, its right half skipped; combining marks after their
  // base), trailing blanks kept. Text(): all rows joined with '\n'.
  std::string Row(int y) const;
  std::string Text() const;
  // The shown cell; out of range gives a blank default cell.
  CellContent ShownCell(int x, int y) const;
  Style ShownStyle(int x, int y) const { return ShownCell(x, y).style; }
  // The first shown position of needle (searching row by row, in cells), or
  // {-1, -1}.
  std::pair<int, int> Find(std::string_view needle) const;

  bool Initialized() const;
  bool Finished() const;
  int ShowCount() const;
  int SyncCount() const;
  bool MouseEnabled() const;
  // The kinds asked for by the last EnableMouse (kMouseAll resolved to all
  // three bits); 0 while the mouse is off.
  uint8_t MouseKinds() const;
  // Every EnableMouse flags value received, in order.
  std::vector<uint8_t> MouseRequests() const;
  bool PasteEnabled() const;
  bool CursorVisible() const;
  std::pair<int, int> CursorPos() const;

 private:
  std::string RowLocked(int y) const;
  CellContent ShownLocked(int x, int y) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  CellBuffer back_;
  std::vector<CellContent> front_;  // row by row, what Show made visible
  int front_width_ = 0;
  int front_height_ = 0;
  Style style_;
  std::deque<Event> events_;
  Error init_err_;
  bool initialized_ = false;
  bool finished_ = false;
  int shows_ = 0;
  int syncs_ = 0;
  bool mouse_ = false;
  uint8_t mouse_kinds_ = 0;
  std::vector<uint8_t> mouse_requests_;
  bool paste_ = false;
  bool cursor_visible_ = false;
  int cursor_x_ = 0;
  int cursor_y_ = 0;
};

}  // namespace bl::term
