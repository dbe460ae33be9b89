/*
 * Keeps a screen in memory as two grids: the drawing calls change back_, and Show copies it to
 * front_, which Row, Text, Find and ShownCell read back. Events travel separately, from the
 * injecting calls, PostEvent and SetSize into events_ and out through the two poll calls, which
 * sleep on cv_ until something arrives or Fini is called. One non-recursive mutex, mu_, guards all
 * of this, so the helpers ending in Locked expect the caller to hold it.
 */
#include "term/test_screen.h"

#include "core/utf8_decode.h"

namespace bl::term {
namespace {

// Applies to PostEvent alone. Injected events and resizes go in past it, yet they count towards
// it, so 128 waiting injected events make the next PostEvent fail.
constexpr size_t kPostLimit = 128;

}  // namespace

TestScreen::TestScreen(int width, int height) {
  back_.Resize(width, height);
  // The front size is read back from the buffer, not taken from the arguments, so that both grids
  // agree on whatever size Resize settled on.
  front_width_ = back_.width();
  front_height_ = back_.height();
  front_.assign(static_cast<size_t>(front_width_) * static_cast<size_t>(front_height_), CellContent{});
}

TestScreen::~TestScreen() = default;

Error TestScreen::Init() {
  std::lock_guard lock(mu_);
  // The stored error is not cleared, so each later Init fails the same way until FailInit replaces
  // it. It also takes precedence over a finished screen.
  if (init_err_) return init_err_;
  if (finished_) return ErrScreenClosed;  // as the terminal screen
  initialized_ = true;
  return {};
}

void TestScreen::Fini() {
  {
    std::lock_guard lock(mu_);
    // Events still queued are counted by Pending but no longer delivered, since both poll calls
    // test this flag before they touch the queue. mouse_requests_ is kept so that it can be read
    // afterwards.
    finished_ = true;
    mouse_ = false;
    mouse_kinds_ = 0;
    paste_ = false;
  }
  cv_.notify_all();
}

void TestScreen::FailInit(Error err) {
  std::lock_guard lock(mu_);
  init_err_ = std::move(err);
}

std::pair<int, int> TestScreen::Size() const {
  std::lock_guard lock(mu_);
  return {back_.width(), back_.height()};
}

void TestScreen::SetContent(int x, int y, char32_t mainc, std::span<const char32_t> combining, Style style) {
  std::lock_guard lock(mu_);
  back_.Set(x, y, mainc, combining, style);
}

CellContent TestScreen::GetContent(int x, int y) const {
  std::lock_guard lock(mu_);
  return back_.Content(x, y);
}

void TestScreen::SetStyle(Style style) {
  std::lock_guard lock(mu_);
  style_ = style;
}

void TestScreen::Clear() {
  std::lock_guard lock(mu_);
  back_.Fill(U' ', style_);
}

void TestScreen::Fill(char32_t c, Style style) {
  std::lock_guard lock(mu_);
  back_.Fill(c, style);
}

void TestScreen::ShowCursor(int x, int y) {
  std::lock_guard lock(mu_);
  cursor_visible_ = true;
  cursor_x_ = x;
  cursor_y_ = y;
}

void TestScreen::HideCursor() {
  std::lock_guard lock(mu_);
  cursor_visible_ = false;
}

void TestScreen::Show() {
  std::lock_guard lock(mu_);
  ++shows_;
  front_width_ = back_.width();
  front_height_ = back_.height();
  // SetSize changes only back_, so front_ takes on the new size here. Cells lie row by row: with a
  // width of 80, column 3 of row 2 is at index 2 * 80 + 3 = 163.
  front_.resize(static_cast<size_t>(front_width_) * static_cast<size_t>(front_height_));
  for (int y = 0; y < front_height_; ++y) {
    for (int x = 0; x < front_width_; ++x) {
      front_[static_cast<size_t>(y) * static_cast<size_t>(front_width_) + static_cast<size_t>(x)] = back_.Content(x, y);
    }
  }
}

void TestScreen::Sync() {
  {
    std::lock_guard lock(mu_);
    ++syncs_;
  }
  // Show locks mu_ itself, so the lock above must be released first. One Sync therefore adds one
  // to both counters.
  Show();
}

void TestScreen::EnableMouse(uint8_t flags) {
  std::lock_guard lock(mu_);
  mouse_requests_.push_back(flags);
  mouse_ = true;
  mouse_kinds_ = flags == kMouseAll
                     ? static_cast<uint8_t>(kMouseButtonEvents | kMouseDragEvents | kMouseMotionEvents)
                     : static_cast<uint8_t>(flags & (kMouseButtonEvents | kMouseDragEvents | kMouseMotionEvents));
}

void TestScreen::DisableMouse() {
  std::lock_guard lock(mu_);
  mouse_ = false;
  mouse_kinds_ = 0;
}

void TestScreen::EnablePaste() {
  std::lock_guard lock(mu_);
  paste_ = true;
}

void TestScreen::DisablePaste() {
  std::lock_guard lock(mu_);
  paste_ = false;
}

std::optional<Event> TestScreen::PollEvent() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_ || !events_.empty(); });
  if (finished_) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

std::optional<Event> TestScreen::PollEventFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so even a zero timeout returns an event that is
  // already queued.
  if (!cv_.wait_for(lock, timeout, [&] { return finished_ || !events_.empty(); })) return std::nullopt;
  if (finished_) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

Error TestScreen::PostEvent(Event ev) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= kPostLimit) return ErrEventQueueFull;
    events_.push_back(std::move(ev));
  }
  cv_.notify_all();
  return {};
}

void TestScreen::InjectEvent(Event ev) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  cv_.notify_all();
}

void TestScreen::InjectKey(Key key, char32_t rune, uint8_t mods) {
  KeyEvent k;
  k.key = key;
  k.rune = rune;
  // A control key gets its modifier bit here, so callers need not pass kModCtrl along with
  // Key::kCtrl.
  k.mods = key == Key::kCtrl ? static_cast<uint8_t>(mods | kModCtrl) : mods;
  k.when = Clock::now();
  InjectEvent(k);
}

void TestScreen::InjectText(std::string_view utf8) {
  while (!utf8.empty()) {
    auto [r, n] = DecodeRune(utf8);
    utf8.remove_prefix(n);
    InjectKey(Key::kRune, r);
  }
}

void TestScreen::InjectMouse(int x, int y, uint16_t buttons, uint8_t mods) {
  MouseEvent m;
  m.x = x;
  m.y = y;
  m.buttons = buttons;
  m.mods = mods;
  m.when = Clock::now();
  InjectEvent(m);
}

void TestScreen::SetSize(int width, int height) {
  ResizeEvent ev;
  {
    std::lock_guard lock(mu_);
    // The resize and its event share one lock, so whoever polls the event finds Size already
    // changed. The shown grid keeps its old size until the next Show.
    back_.Resize(width, height);
    ev.width = back_.width();
    ev.height = back_.height();
    ev.when = Clock::now();
    events_.push_back(ev);
  }
  cv_.notify_all();
}

size_t TestScreen::Pending() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

CellContent TestScreen::ShownLocked(int x, int y) const {
  if (x < 0 || y < 0 || x >= front_width_ || y >= front_height_) return CellContent{};
  return front_[static_cast<size_t>(y) * static_cast<size_t>(front_width_) + static_cast<size_t>(x)];
}

CellContent TestScreen::ShownCell(int x, int y) const {
  std::lock_guard lock(mu_);
  return ShownLocked(x, y);
}

std::string TestScreen::RowLocked(int y) const {
  std::string out;
  if (y < 0 || y >= front_height_) return out;
  for (int x = 0; x < front_width_; ++x) {
    const CellContent& c = front_[static_cast<size_t>(y) * static_cast<size_t>(front_width_) + static_cast<size_t>(x)];
    if (c.width == 0) continue;
    AppendRune(out, c.mainc);
    for (char32_t m : c.combining) AppendRune(out, m);
  }
  return out;
}

std::string TestScreen::Row(int y) const {
  std::lock_guard lock(mu_);
  return RowLocked(y);
}

std::string TestScreen::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (int y = 0; y < front_height_; ++y) {
    if (y > 0) out += '\n';
    out += RowLocked(y);
  }
  return out;
}

std::pair<int, int> TestScreen::Find(std::string_view needle) const {
  std::lock_guard lock(mu_);
  // An empty needle would match at byte 0 even in a row without text, where col_of_byte has no
  // entry to look up.
  if (needle.empty()) return {-1, -1};
  for (int y = 0; y < front_height_; ++y) {
    // Match against the row's text, then turn the byte offset into a column.
    std::string row;
    std::vector<int> col_of_byte;
    for (int x = 0; x < front_width_; ++x) {
      const CellContent& c =
          front_[static_cast<size_t>(y) * static_cast<size_t>(front_width_) + static_cast<size_t>(x)];
      if (c.width == 0) continue;
      AppendRune(row, c.mainc);
      for (char32_t m : c.combining) AppendRune(row, m);
      // Gives the bytes just appended the column x and leaves earlier ones alone. For two wide
      // characters of three bytes each followed by "x", the columns are 0,0,0,2,2,2,4, so finding
      // "x" at byte 6 reports column 4. A match on a combining mark reports its base's column.
      col_of_byte.resize(row.size(), x);
    }
    size_t at = row.find(needle);
    if (at != std::string::npos) return {col_of_byte[at], y};
  }
  return {-1, -1};
}

bool TestScreen::Initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

bool TestScreen::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

int TestScreen::ShowCount() const {
  std::lock_guard lock(mu_);
  return shows_;
}

int TestScreen::SyncCount() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

bool TestScreen::MouseEnabled() const {
  std::lock_guard lock(mu_);
  return mouse_;
}

uint8_t TestScreen::MouseKinds() const {
  std::lock_guard lock(mu_);
  return mouse_kinds_;
}

std::vector<uint8_t> TestScreen::MouseRequests() const {
  std::lock_guard lock(mu_);
  return mouse_requests_;
}

bool TestScreen::PasteEnabled() const {
  std::lock_guard lock(mu_);
  return paste_;
}

bool TestScreen::CursorVisible() const {
  std::lock_guard lock(mu_);
  return cursor_visible_;
}

std::pair<int, int> TestScreen::CursorPos() const {
  std::lock_guard lock(mu_);
  return {cursor_x_, cursor_y_};
}

}  // namespace bl::term
