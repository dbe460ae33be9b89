// The cell screen: styles, input events and the Screen interface shared by
// the terminal-backed screen and the in-memory test screen.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

namespace bl::term {

// ---------------------------------------------------------------- colours

// A colour is the terminal's default, one of the 256 palette entries (0-15
// are the classic sixteen), or a 24-bit RGB value. RGB colours are sent as
// such only to terminals that say they support them; elsewhere they are
// mapped to the nearest palette entry.
class Color {
 public:
  enum class Kind : uint8_t { kDefault, kPalette, kRGB };

  constexpr Color() = default;  // the terminal's default
  static constexpr Color Default() { return Color(); }
  static constexpr Color Palette(int index) { return Color(Kind::kPalette, static_cast<uint32_t>(index & 0xff)); }
  static constexpr Color RGB(int r, int g, int b) {
    return Color(Kind::kRGB, (static_cast<uint32_t>(r & 0xff) << 16) | (static_cast<uint32_t>(g & 0xff) << 8) |
                                 static_cast<uint32_t>(b & 0xff));
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool IsDefault() const { return kind_ == Kind::kDefault; }
  // Palette index (kPalette) or 0xRRGGBB (kRGB); 0 for the default colour.
  constexpr uint32_t value() const { return value_; }
  constexpr int R() const { return static_cast<int>((value_ >> 16) & 0xff); }
  constexpr int G() const { return static_cast<int>((value_ >> 8) & 0xff); }
  constexpr int B() const { return static_cast<int>(value_ & 0xff); }

  friend constexpr bool operator==(Color a, Color b) = default;

 private:
  constexpr Color(Kind k, uint32_t v) : kind_(k), value_(v) {}
  Kind kind_ = Kind::kDefault;
  uint32_t value_ = 0;
};

namespace colors {
inline constexpr Color kDefault = Color::Default();
inline constexpr Color kBlack = Color::Palette(0);
inline constexpr Color kMaroon = Color::Palette(1);
inline constexpr Color kGreen = Color::Palette(2);
inline constexpr Color kOlive = Color::Palette(3);
inline constexpr Color kNavy = Color::Palette(4);
inline constexpr Color kPurple = Color::Palette(5);
inline constexpr Color kTeal = Color::Palette(6);
inline constexpr Color kSilver = Color::Palette(7);
inline constexpr Color kGray = Color::Palette(8);
inline constexpr Color kRed = Color::Palette(9);
inline constexpr Color kLime = Color::Palette(10);
inline constexpr Color kYellow = Color::Palette(11);
inline constexpr Color kBlue = Color::Palette(12);
inline constexpr Color kFuchsia = Color::Palette(13);
inline constexpr Color kAqua = Color::Palette(14);
inline constexpr Color kWhite = Color::Palette(15);
}  // namespace colors

// ---------------------------------------------------------------- styles

enum Attr : uint8_t {
  kAttrNone = 0,
  kAttrBold = 1 << 0,
  kAttrDim = 1 << 1,
  kAttrItalic = 1 << 2,
  kAttrUnderline = 1 << 3,
  kAttrReverse = 1 << 4,
};

struct Style {
  Color fg;
  Color bg;
  uint8_t attrs = kAttrNone;

  constexpr Style Foreground(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  constexpr Style Background(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  constexpr Style With(uint8_t a, bool on = true) const {
    Style s = *this;
    s.attrs = on ? static_cast<uint8_t>(s.attrs | a) : static_cast<uint8_t>(s.attrs & ~a);
    return s;
  }
  constexpr Style Bold(bool on = true) const { return With(kAttrBold, on); }
  constexpr Style Dim(bool on = true) const { return With(kAttrDim, on); }
  constexpr Style Italic(bool on = true) const { return With(kAttrItalic, on); }
  constexpr Style Underline(bool on = true) const { return With(kAttrUnderline, on); }
  constexpr Style Reverse(bool on = true) const { return With(kAttrReverse, on); }
  constexpr bool Has(uint8_t a) const { return (attrs & a) == a; }

  friend constexpr bool operator==(const Style& a, const Style& b) = default;
};

// ---------------------------------------------------------------- events

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// Modifier keys, for keys and mouse events alike.
enum Mod : uint8_t {
  kModNone = 0,
  kModShift = 1 << 0,
  kModCtrl = 1 << 1,
  kModAlt = 1 << 2,
  kModMeta = 1 << 3,
};

enum class Key : uint8_t {
  kRune,   // a printable character, in KeyEvent::rune
  kCtrl,   // Ctrl with a letter or symbol: rune is the lower-case letter
           // ('a'..'z') or the symbol ('@' for Ctrl-Space/NUL, '\\', ']',
           // '^', '_'); mods include kModCtrl. Ctrl-H, Ctrl-I, Ctrl-M and
           // Ctrl-[ arrive as Backspace, Tab, Enter and Escape.
  kEnter,  // CR or LF
  kTab,
  kBacktab,    // Shift-Tab (ESC [ Z)
  kBackspace,  // DEL (0x7f) or BS (0x08); rune holds the byte that came
  kEscape,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPgUp,
  kPgDn,
  kInsert,
  kDelete,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
};

// A readable name ("Enter", "Ctrl+C", "Alt+x", "F5", "Rune[é]") for logs and
// tests.
std::string KeyName(Key key, char32_t rune, uint8_t mods);

struct KeyEvent {
  Key key = Key::kRune;
  char32_t rune = 0;  // kRune: the character; kCtrl: see above; else 0
  uint8_t mods = kModNone;
  Time when{};

  bool IsRune(char32_t r) const { return key == Key::kRune && rune == r; }
  bool IsCtrl(char32_t letter) const { return key == Key::kCtrl && rune == letter; }
  std::string Name() const { return KeyName(key, rune, mods); }
};

// Mouse buttons and wheel directions, as a bit mask of those held (or turned)
// at the time of the event. A release reports the mask of the buttons still
// held, 0 when none.
enum Button : uint16_t {
  kButtonNone = 0,
  kButtonPrimary = 1,
  kButtonSecondary = 2,
  kButtonMiddle = 4,
  kWheelUp = 256,
  kWheelDown = 512,
  kWheelLeft = 1024,
  kWheelRight = 2048,
};

struct MouseEvent {
  int x = 0;  // column, from 0, clipped to the screen
  int y = 0;  // row, from 0, clipped to the screen
  uint16_t buttons = kButtonNone;
  uint8_t mods = kModNone;
  Time when{};
};

// The terminal changed size; the screen has already taken the new size.
struct ResizeEvent {
  int width = 0;
  int height = 0;
  Time when{};
};

// Bracketed paste: a start event, the pasted text as ordinary key events,
// then an end event. Only sent while paste is enabled.
struct PasteEvent {
  bool start = true;
  Time when{};
};

// The terminal failed (for example the device could not be read).
struct ErrorEvent {
  Error err;
  Time when{};
};

// Posted by the program itself (PostEvent), typically to wake the thread
// waiting in PollEvent; data is whatever the poster wants to carry.
struct InterruptEvent {
  std::any data;
  Time when{};
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent, PasteEvent, ErrorEvent, InterruptEvent>;

// ---------------------------------------------------------------- screen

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

}  // namespace bl::term
