/*
 * Implements the cell screen on a real terminal. Drawing calls edit a cell grid, and Show or Sync
 * turns the cells that differ from what the terminal displays into one string of control
 * sequences, written in a single call. Input goes the other way: a reader thread, started by Init,
 * feeds raw bytes to a parser and queues the events, which PollEvent hands out in order. Drawing
 * and input have separate locks, which are not held together. Init takes the terminal over and
 * registers the bytes that undo this in an emergency; Fini reverses it once and for good.
 */
#include "term/terminfo_screen.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/utf8_decode.h"
#include "term/cells.h"
#include "term/input.h"
#include "term/restore.h"
#include "term/terminfo.h"

namespace bl::term {
namespace {

constexpr size_t kPostLimit = 128;    // events the program may have waiting
constexpr size_t kInputLimit = 1024;  // input events before reading pauses

constexpr std::string_view kMouseOff = "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

bool EnvTruecolor() {
  const char* ct = std::getenv("COLORTERM");
  if (ct == nullptr) return false;
  std::string_view v(ct);
  return v == "truecolor" || v == "24bit";
}

// The nearest of the 256 palette entries (or of the first 16) to an RGB
// colour, for terminals without 24-bit colour.
int NearestPalette(int r, int g, int b, int colors) {
  auto palette_rgb = [](int i, int& pr, int& pg, int& pb) {
    static constexpr int kBasic[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                          {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                          {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                          {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    if (i < 16) {
      pr = kBasic[i][0];
      pg = kBasic[i][1];
      pb = kBasic[i][2];
    } else if (i < 232) {
      static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
      // Entries 16 to 231 form a 6x6x6 cube: 208 gives n = 192, so levels 5, 2 and 0, which is
      // (255, 135, 0).
      int n = i - 16;
      pr = kLevels[n / 36];
      pg = kLevels[(n / 6) % 6];
      pb = kLevels[n % 6];
    } else {
      pr = pg = pb = 8 + (i - 232) * 10;
    }
  };
  int best = 0;
  long best_d = -1;
  // A terminal with, say, 88 colours is matched only against the first 16 entries, as the table
  // here describes the 256-colour layout.
  int limit = colors >= 256 ? 256 : std::min(colors, 16);
  for (int i = 0; i < limit; ++i) {
    int pr, pg, pb;
    palette_rgb(i, pr, pg, pb);
    long d = static_cast<long>(pr - r) * (pr - r) + static_cast<long>(pg - g) * (pg - g) +
             static_cast<long>(pb - b) * (pb - b);
    // Strictly smaller, so the lowest index wins a tie: (128, 128, 128) gives 8, not the equal
    // grey 244.
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// Locks nest only one way: Init and Fini hold init_mu_ and take draw_mu_ or ev_mu_ briefly inside
// it. The reader thread and the resize callback use this object, so both must be stopped before it
// is destroyed.
class TerminfoScreen : public Screen {
 public:
  TerminfoScreen(std::unique_ptr<Tty> tty, TermCaps caps, bool truecolor, std::chrono::nanoseconds escape_delay)
      : tty_(std::move(tty)), caps_(std::move(caps)), truecolor_(truecolor), parser_(escape_delay) {
    // Many descriptions also pick the ASCII character set in sgr0; the
    // screen never leaves it after Init, so styles go without it.
    attrs_off_ = caps_.sgr0;
    // The size test keeps attrs_off_ from ending up empty when sgr0 is just those three bytes.
    if (attrs_off_.starts_with("\x1b(B") && attrs_off_.size() > 3) attrs_off_.erase(0, 3);
    // Expanded once here, so that drawing a coloured cell is a plain lookup with no parsing.
    for (int i = 0; i < 256; ++i) {
      setaf_[i] = TParm(caps_.setaf, {i});
      setab_[i] = TParm(caps_.setab, {i});
    }
    cells_.Resize(80, 24);
  }

  ~TerminfoScreen() override { Fini(); }

  // A second call while running changes nothing. Fini before Init does not close the screen, as
  // finished_ is set only when a running screen ends.
  Error Init() override {
    std::lock_guard init_lock(init_mu_);
    if (running_) return {};
    {
      std::lock_guard lock(ev_mu_);
      if (finished_) return ErrScreenClosed;
    }
    if (Error e = tty_->Start()) return e;
    int w = 80;
    int h = 24;
    if (auto ws = tty_->GetWindowSize(); ws.ok() && ws->width > 0 && ws->height > 0) {
      w = ws->width;
      h = ws->height;
    }
    {
      std::lock_guard lock(draw_mu_);
      cells_.Resize(w, h);
      cells_.Invalidate();
      // Nothing is known about what the terminal shows, so the first Show clears it and draws from
      // scratch.
      need_clear_ = true;
      cur_x_ = cur_y_ = -1;
      style_known_ = false;
      term_cursor_visible_ = true;
    }
    {
      std::lock_guard lock(ev_mu_);
      parser_.SetSize(w, h);
    }
    std::string init;
    init += caps_.enter_ca;
    init += caps_.civis;
    term_cursor_visible_ = false;
    init += caps_.sgr0;
    init += caps_.clear;
    // Modes asked for before Init were only remembered and are sent now.
    if (mouse_on_) AppendMouse(init, mouse_flags_);
    if (paste_on_) init += kPasteOn;
    // What undoes all of this, for a signal or an exit that skips Fini.
    restore::SetSequence(FiniSequence(true, true));
    restore::InstallHandlers();
    running_ = true;
    stopping_ = false;
    // The undo bytes and the handlers are in place before the first change goes out, so a signal
    // from here on finds what it must write.
    Write(init);
    tty_->NotifyResize([this] { OnResize(); });
    reader_ = std::thread([this] { ReadLoop(); });
    return {};
  }

  // The steps depend on their order: the terminal gets its last bytes, the emergency restore is
  // withdrawn, waiting threads are woken, and only then is the reader joined and the device
  // closed. Later calls return at once because running_ is false.
  void Fini() override {
    std::lock_guard init_lock(init_mu_);
    if (!running_) return;
    {
      std::lock_guard lock(draw_mu_);
      Write(FiniSequence(mouse_on_, paste_on_));
      // Cleared under the same lock as the last write, so that no later Show can draw after the
      // exit sequence.
      running_ = false;
    }
    restore::ClearSequence();
    restore::UninstallHandlers();
    stopping_ = true;
    {
      std::lock_guard lock(ev_mu_);
      // Set under ev_mu_, so a thread between its test and its wait cannot miss the wake-up below.
      finished_ = true;
    }
    ev_cv_.notify_all();
    // Frees a reader waiting for room in the queue; without this the join would not return.
    room_cv_.notify_all();
    // Giving the terminal back goes on whatever fails on the way: there is
    // nothing better to do with the screen closing, and Fini reports nothing.
    IgnoreError(tty_->Drain());
    if (reader_.joinable()) reader_.join();
    tty_->NotifyResize(nullptr);
    IgnoreError(tty_->Stop());
    IgnoreError(tty_->Close());
  }

  std::pair<int, int> Size() const override {
    std::lock_guard lock(draw_mu_);
    return {cells_.width(), cells_.height()};
  }

  int Colors() const override { return truecolor_ ? (1 << 24) : std::min(caps_.colors, 256); }

  void SetContent(int x, int y, char32_t mainc, std::span<const char32_t> combining, Style style) override {
    std::lock_guard lock(draw_mu_);
    cells_.Set(x, y, mainc, combining, style);
  }

  CellContent GetContent(int x, int y) const override {
    std::lock_guard lock(draw_mu_);
    return cells_.Content(x, y);
  }

  void SetStyle(Style style) override {
    std::lock_guard lock(draw_mu_);
    default_style_ = style;
  }

  void Clear() override {
    std::lock_guard lock(draw_mu_);
    cells_.Fill(U' ', default_style_);
  }

  void Fill(char32_t c, Style style) override {
    std::lock_guard lock(draw_mu_);
    cells_.Fill(c, style);
  }

  void ShowCursor(int x, int y) override {
    std::lock_guard lock(draw_mu_);
    cursor_visible_ = true;
    cursor_x_ = x;
    cursor_y_ = y;
  }

  void HideCursor() override {
    std::lock_guard lock(draw_mu_);
    cursor_visible_ = false;
  }

  void Show() override {
    std::lock_guard lock(draw_mu_);
    if (!running_) return;
    Render();
  }

  void Sync() override {
    std::lock_guard lock(draw_mu_);
    if (!running_) return;
    cells_.Invalidate();
    need_clear_ = true;
    Render();
  }

  void EnableMouse(uint8_t flags) override {
    std::lock_guard lock(draw_mu_);
    mouse_on_ = true;
    mouse_flags_ = flags;
    if (!running_) return;
    std::string s;
    AppendMouse(s, flags);
    Write(s);
  }

  void DisableMouse() override {
    std::lock_guard lock(draw_mu_);
    mouse_on_ = false;
    if (running_) Write(kMouseOff);
  }

  void EnablePaste() override {
    std::lock_guard lock(draw_mu_);
    paste_on_ = true;
    if (running_) Write(kPasteOn);
  }

  void DisablePaste() override {
    std::lock_guard lock(draw_mu_);
    paste_on_ = false;
    if (running_) Write(kPasteOff);
  }

  std::optional<Event> PollEvent() override { return Poll(std::nullopt); }

  // The timeout becomes a fixed deadline here, so wake-ups along the way do not lengthen the wait.
  std::optional<Event> PollEventFor(std::chrono::nanoseconds timeout) override { return Poll(Clock::now() + timeout); }

  Error PostEvent(Event ev) override {
    {
      std::lock_guard lock(ev_mu_);
      if (events_.size() >= kPostLimit) return ErrEventQueueFull;
      events_.push_back(std::move(ev));
    }
    ev_cv_.notify_all();
    return {};
  }

 private:
  // Called with draw_mu_ held (or before the reader starts).
  void Write(std::string_view s) {
    // Once the terminal was restored from outside (RestoreTerminal), the
    // program is on its way out: nothing more goes to the terminal.
    if (s.empty() || restore::Done()) return;
    tty_->Write(s);
  }

  // Init registers this with both flags true because mouse and paste may be switched on later
  // without registering again; Fini passes the current state. sgr0 precedes clear because clearing
  // can fill with the current background, and exit_ca comes last so that the clear wipes the
  // alternate screen, not the user's own.
  std::string FiniSequence(bool mouse, bool paste) const {
    std::string s;
    if (mouse) s += kMouseOff;
    if (paste) s += kPasteOff;
    s += caps_.sgr0;
    s += caps_.clear;
    s += caps_.cnorm;
    s += caps_.exit_ca;
    return s;
  }

  static void AppendMouse(std::string& s, uint8_t flags) {
    // Whatever was on before goes off, so that exactly the kinds asked for
    // are reported.
    s += kMouseOff;
    // kMouseAll is 0, so it would pass none of the bit tests below; it becomes 1 | 2 | 4 = 7.
    if (flags == kMouseAll) flags = kMouseButtonEvents | kMouseDragEvents | kMouseMotionEvents;
    if (flags & kMouseButtonEvents) s += "\x1b[?1000h";
    if (flags & kMouseDragEvents) s += "\x1b[?1002h";
    if (flags & kMouseMotionEvents) s += "\x1b[?1003h";
    s += "\x1b[?1006h";
  }

  // Must not get the default colour: its value 0 would select palette entry 0, black. AppendStyle
  // filters it out.
  void AppendColor(std::string& out, Color c, bool fg) {
    int idx;
    if (c.kind() == Color::Kind::kRGB) {
      if (truecolor_) {
        out += fmt::format("\x1b[{};2;{};{};{}m", fg ? 38 : 48, c.R(), c.G(), c.B());
        return;
      }
      idx = NearestPalette(c.R(), c.G(), c.B(), caps_.colors);
    } else {
      idx = static_cast<int>(c.value());
      if (idx >= caps_.colors) {
        int r = 0, g = 0, b = 0;
        if (idx < 232) {
          static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
          r = kLevels[(idx - 16) / 36];
          g = kLevels[((idx - 16) / 6) % 6];
          b = kLevels[(idx - 16) % 6];
        } else {
          r = g = b = 8 + (idx - 232) * 10;
        }
        idx = idx < 16 ? idx % 8 : NearestPalette(r, g, b, caps_.colors);
      }
    }
    out += fg ? setaf_[idx] : setab_[idx];
  }

  // Sends only what differs from the style the terminal has now. Bold to bold and underlined adds
  // just the underline; bold red to plain red resets and then sends red again, because the reset
  // lost it.
  void AppendStyle(std::string& out, const Style& s) {
    if (style_known_ && s == term_style_) return;
    bool reset = !style_known_;
    if (!reset) {
      const Style& t = term_style_;
      // Attributes can only be switched off together, and so can colours
      // go back to the default.
      if ((t.attrs & ~s.attrs) != 0 || (s.fg.IsDefault() && !t.fg.IsDefault()) ||
          (s.bg.IsDefault() && !t.bg.IsDefault())) {
        reset = true;
      }
    }
    Style from = reset ? Style{} : term_style_;
    if (reset) out += attrs_off_;
    uint8_t add = static_cast<uint8_t>(s.attrs & ~from.attrs);
    if (add & kAttrBold) out += caps_.bold;
    if (add & kAttrDim) out += caps_.dim;
    if (add & kAttrItalic) out += caps_.italic;
    if (add & kAttrUnderline) out += caps_.underline;
    if (add & kAttrReverse) out += caps_.reverse;
    if (!s.fg.IsDefault() && !(s.fg == from.fg)) AppendColor(out, s.fg, true);
    if (!s.bg.IsDefault() && !(s.bg == from.bg)) AppendColor(out, s.bg, false);
    term_style_ = s;
    style_known_ = true;
  }

  // cup takes the row first. From column 3 to 10 in row 4, cuf gives "\x1b[7C" (4 bytes) against
  // "\x1b[5;11H" (7), so the shorter one is sent. An unknown position, -1, matches no cell and
  // leads to cup.
  void MoveTo(std::string& out, int x, int y) {
    if (x == cur_x_ && y == cur_y_) return;
    if (y == cur_y_ && cur_x_ >= 0 && x > cur_x_) {
      int n = x - cur_x_;
      std::string right = TParm(caps_.cuf, {n});
      std::string cup = TParm(caps_.cup, {y, x});
      out += right.size() <= cup.size() ? right : cup;
    } else {
      out += TParm(caps_.cup, {y, x});
    }
    cur_x_ = x;
    cur_y_ = y;
  }

  void Render() {
    std::string& out = frame_;
    out.clear();
    const int w = cells_.width();
    const int h = cells_.height();
    if (need_clear_) {
      out += caps_.sgr0;
      out += caps_.clear;
      // Clearing leaves the cursor at the top left and sgr0 the plain style, so both are known
      // again.
      style_known_ = true;
      term_style_ = Style{};
      cur_x_ = 0;
      cur_y_ = 0;
      need_clear_ = false;
      // The cleared terminal already shows blanks in the default style.
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const CellBuffer::Cell& c = cells_.At(x, y);
          if (c.width == 1 && c.mainc == U' ' && c.combining.empty() && c.style == Style{}) cells_.MarkShown(x, y);
        }
      }
    }
    const bool want_cursor = cursor_visible_ && cells_.Contains(cursor_x_, cursor_y_);
    // Comes after any clear and before the first cell, which is where civis goes if it turns out
    // that something was drawn.
    size_t hide_at = out.size();
    bool drew = false;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const CellBuffer::Cell& c = cells_.At(x, y);
        // A right half with no wide character before it has nothing to draw; marking it shown
        // keeps it from staying dirty.
        if (c.width == 0) {
          // A right half is drawn with its left half.
          if (cells_.Dirty(x, y) && (x == 0 || cells_.At(x - 1, y).width != 2)) cells_.MarkShown(x, y);
          continue;
        }
        // A wide character is redrawn whole when either half changed.
        bool dirty = cells_.Dirty(x, y) || (c.width == 2 && x + 1 < w && cells_.Dirty(x + 1, y));
        if (!dirty) continue;
        drew = true;
        MoveTo(out, x, y);
        AppendStyle(out, c.style);
        AppendRune(out, c.mainc);
        for (char32_t m : c.combining) AppendRune(out, m);
        cells_.MarkShown(x, y);
        if (c.width == 2) cells_.MarkShown(x + 1, y);
        cur_x_ += c.width;
        if (cur_x_ >= w) cur_x_ = cur_y_ = -1;  // at the margin: where it is depends on the terminal
      }
    }
    if (drew && term_cursor_visible_) {
      // Hide the cursor while cells change under it.
      out.insert(hide_at, caps_.civis);
      term_cursor_visible_ = false;
    }
    if (want_cursor) {
      MoveTo(out, cursor_x_, cursor_y_);
      if (!term_cursor_visible_) {
        out += caps_.cnorm;
        term_cursor_visible_ = true;
      }
    } else if (term_cursor_visible_) {
      out += caps_.civis;
      term_cursor_visible_ = false;
    }
    Write(out);
  }

  void OnResize() {
    auto ws = tty_->GetWindowSize();
    if (!ws.ok() || ws->width <= 0 || ws->height <= 0) return;
    {
      std::lock_guard lock(draw_mu_);
      if (ws->width == cells_.width() && ws->height == cells_.height()) return;
      cells_.Resize(ws->width, ws->height);
      need_clear_ = true;
    }
    {
      std::lock_guard lock(ev_mu_);
      parser_.SetSize(ws->width, ws->height);
      events_.push_back(ResizeEvent{ws->width, ws->height, Clock::now()});
    }
    ev_cv_.notify_all();
  }

  void ReadLoop() {
    std::vector<uint8_t> buf(4096);
    std::vector<Event> evs;
    while (!stopping_) {
      IOResult r = tty_->Read(buf);
      if (stopping_) break;
      if (r.n > 0) {
        std::unique_lock lock(ev_mu_);
        evs.clear();
        parser_.Feed(std::span<const uint8_t>(buf.data(), r.n), Clock::now(), evs);
        for (auto& e : evs) {
          room_cv_.wait(lock, [&] { return events_.size() < kInputLimit || finished_; });
          if (finished_) return;
          events_.push_back(std::move(e));
        }
        lock.unlock();
        ev_cv_.notify_all();
      }
      if (r.err) {
        {
          std::lock_guard lock(ev_mu_);
          // The program gets the failure as an event and this thread ends; posted events still
          // flow.
          events_.push_back(ErrorEvent{r.err, Clock::now()});
        }
        ev_cv_.notify_all();
        return;
      }
      // Keeps an empty Read that returns at once from turning into a busy loop.
      if (r.n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::optional<Event> Poll(std::optional<Time> deadline) {
    std::unique_lock lock(ev_mu_);
    std::vector<Event> evs;
    while (true) {
      // Tested before the queue, so events still waiting at Fini are dropped.
      if (finished_) return std::nullopt;
      if (!events_.empty()) {
        Event ev = std::move(events_.front());
        events_.pop_front();
        room_cv_.notify_all();
        return ev;
      }
      Time now = Clock::now();
      // The parser can complete an event just because time has passed, so it is asked before each
      // wait.
      parser_.Tick(now, evs);
      if (!evs.empty()) {
        for (auto& e : evs) events_.push_back(std::move(e));
        evs.clear();
        continue;
      }
      // Checked after the queue and the parser, so a zero timeout still returns an event that is
      // ready.
      if (deadline && now >= *deadline) return std::nullopt;
      // Sleep until the earlier of the caller's deadline and the parser's timeout: 200 ms and 50
      // ms left means waking after 50, ticking, and looping for the rest.
      std::optional<Time> wake = deadline;
      if (auto t = parser_.Timeout(now)) {
        Time tick = now + *t;
        if (!wake || tick < *wake) wake = tick;
      }
      if (wake) {
        ev_cv_.wait_until(lock, *wake);
      } else {
        ev_cv_.wait(lock);
      }
    }
  }

  std::unique_ptr<Tty> tty_;
  const TermCaps caps_;
  const bool truecolor_;
  std::string attrs_off_;
  std::string setaf_[256];
  std::string setab_[256];

  std::mutex init_mu_;  // Init and Fini
  std::atomic<bool> stopping_{false};
  std::thread reader_;

  // Drawing state, guarded by draw_mu_.
  mutable std::mutex draw_mu_;
  bool running_ = false;
  CellBuffer cells_;
  Style default_style_;
  bool need_clear_ = true;
  int cur_x_ = -1;  // the terminal's cursor; -1 when unknown
  int cur_y_ = -1;
  Style term_style_;
  bool style_known_ = false;
  // What the terminal shows now; cursor_visible_ below is what the program asked for.
  bool term_cursor_visible_ = true;
  bool cursor_visible_ = false;
  int cursor_x_ = 0;
  int cursor_y_ = 0;
  bool mouse_on_ = false;
  uint8_t mouse_flags_ = kMouseAll;
  bool paste_on_ = false;
  std::string frame_;

  // Input state, guarded by ev_mu_.
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::condition_variable room_cv_;
  std::deque<Event> events_;
  InputParser parser_;
  bool finished_ = false;
};

}  // namespace

// The type comes from opts.term, then TERM; with neither, LoadTermCaps fails. The terminal is left
// alone until Init.
Result<std::unique_ptr<Screen>> NewTerminfoScreen(std::unique_ptr<Tty> tty, TerminfoOptions opts) {
  std::string name = opts.term;
  if (name.empty()) {
    const char* t = std::getenv("TERM");
    name = t ? t : "";
  }
  auto caps = LoadTermCaps(name);
  if (!caps.ok()) return caps.error();
  // An explicit choice in opts wins, even false; otherwise the description or COLORTERM can turn
  // it on.
  bool truecolor = opts.truecolor.value_or(caps->truecolor || EnvTruecolor());
  return std::unique_ptr<Screen>(
      new TerminfoScreen(std::move(tty), std::move(caps).value(), truecolor, opts.escape_delay));
}

Result<std::unique_ptr<Screen>> NewScreen(TerminfoOptions opts) {
  auto tty = OpenDevTty();
  if (!tty.ok()) return tty.error();
  return NewTerminfoScreen(std::move(tty).value(), std::move(opts));
}

}  // namespace bl::term
