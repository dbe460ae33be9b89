// The cell screen: the Screen interface shared by the terminal-backed screen
// and the in-memory test screen. Its styles and input events have headers
// of their own, included here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "term/event.h"
#include "term/style.h"

namespace bl::term {

// Kinds of mouse reports to ask the terminal for. An empty set asks for all.
enum MouseFlags : uint8_t {
  kMouseAll = 0,                // no kinds given: all of them
  kMouseButtonEvents = 1 << 0,  // presses, releases and the wheel (xterm 1000)
  kMouseDragEvents = 1 << 1,    // motion while a button is held (1002)
  kMouseMotionEvents = 1 << 2,  // every motion (1003)
};

struct CellContent {
  char32_t mainc = U' ';
  std::vector<char32_t> combining;
  Style style;
  // 1 narrow; 2 a wide character, whose right half is the next cell; 0 that
  // right half (mainc 0).
  int width = 1;
};

extern const Error ErrEventQueueFull;  // "event queue full"
extern const Error ErrScreenClosed;    // "screen is not running"

// A grid of cells drawn on a terminal. Drawing calls (SetContent, Clear,
// Fill, ShowCursor...) change only the in-memory picture; Show sends the
// difference to the terminal. Drawing and Show belong to one thread (the
// toolkit's event loop); PostEvent may be called from any thread and
// PollEvent from one consumer thread.
class Screen {
 public:
  virtual ~Screen() = default;

  // Takes over the terminal (raw mode, alternate screen, event input). A
  // screen is used once: Init after Fini gives ErrScreenClosed.
  virtual Error Init() = 0;
  // Gives the terminal back exactly as it was; PollEvent then returns
  // nothing. Safe to call more than once.
  virtual void Fini() = 0;

  // Width and height in cells.
  virtual std::pair<int, int> Size() const = 0;
  // The number of colours the terminal shows (16, 256, or 1 << 24).
  virtual int Colors() const = 0;

  // Puts a character with its combining marks in cell (x, y). A wide
  // character also covers cell x+1. Positions off the screen are ignored;
  // an invalid character shows as U+FFFD.
  virtual void SetContent(int x, int y, char32_t mainc, std::span<const char32_t> combining, Style style) = 0;
  virtual CellContent GetContent(int x, int y) const = 0;
  // The style Clear fills with.
  virtual void SetStyle(Style style) = 0;
  // Fills every cell with a blank in the style given to SetStyle.
  virtual void Clear() = 0;
  virtual void Fill(char32_t c, Style style) = 0;

  virtual void ShowCursor(int x, int y) = 0;
  virtual void HideCursor() = 0;

  // Sends what changed since the last Show.
  virtual void Show() = 0;
  // Repaints the whole terminal (after it was disturbed).
  virtual void Sync() = 0;

  // Switches all mouse reporting off, then asks for exactly the kinds in
  // flags (kMouseAll: button, drag and motion reports), always in SGR form.
  virtual void EnableMouse(uint8_t flags) = 0;
  virtual void DisableMouse() = 0;
  virtual void EnablePaste() = 0;
  virtual void DisablePaste() = 0;

  // Blocks until an event arrives; empty once the screen is finished.
  virtual std::optional<Event> PollEvent() = 0;
  // As PollEvent, but gives up after timeout (empty result).
  virtual std::optional<Event> PollEventFor(std::chrono::nanoseconds timeout) = 0;
  // Queues an event for PollEvent; from any thread, never blocks.
  // ErrEventQueueFull when too many events are waiting.
  virtual Error PostEvent(Event ev) = 0;
};

// A screen that passes every call to the one it holds: the base of screens
// that change one or two calls and leave the rest as they are.
class ForwardingScreen : public Screen {
 public:
  explicit ForwardingScreen(std::shared_ptr<Screen> inner) : inner_(std::move(inner)) {}

  Error Init() override { return inner_->Init(); }
  void Fini() override { inner_->Fini(); }
  std::pair<int, int> Size() const override { return inner_->Size(); }
  int Colors() const override { return inner_->Colors(); }
  void SetContent(int x, int y, char32_t mainc, std::span<const char32_t> combining, Style style) override {
    inner_->SetContent(x, y, mainc, combining, style);
  }
  CellContent GetContent(int x, int y) const override { return inner_->GetContent(x, y); }
  void SetStyle(Style style) override { inner_->SetStyle(style); }
  void Clear() override { inner_->Clear(); }
  void Fill(char32_t c, Style style) override { inner_->Fill(c, style); }
  void ShowCursor(int x, int y) override { inner_->ShowCursor(x, y); }
  void HideCursor() override { inner_->HideCursor(); }
  void Show() override { inner_->Show(); }
  void Sync() override { inner_->Sync(); }
  void EnableMouse(uint8_t flags) override { inner_->EnableMouse(flags); }
  void DisableMouse() override { inner_->DisableMouse(); }
  void EnablePaste() override { inner_->EnablePaste(); }
  void DisablePaste() override { inner_->DisablePaste(); }
  std::optional<Event> PollEvent() override { return inner_->PollEvent(); }
  std::optional<Event> PollEventFor(std::chrono::nanoseconds timeout) override { return inner_->PollEventFor(timeout); }
  Error PostEvent(Event ev) override { return inner_->PostEvent(std::move(ev)); }

 protected:
  std::shared_ptr<Screen> inner_;
};

}  // namespace bl::term
