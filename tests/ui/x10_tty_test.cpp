/*
 * Checks a terminal device wrapper that rewrites X10 mouse reports (ESC [ M and three raw bytes)
 * as SGR text and lets other input through. Most tests load a scripted device with the results of
 * successive reads, hand it to the wrapper and compare what comes out, call by call, with the text
 * and error expected. Further tests cover the log, the operations passed on to the device, and the
 * events a parser makes of the result. The last two leave the script behind: one runs a full
 * screen over a pseudo-terminal, the other forks a child that has no terminal to open.
 */
#include "ui/x10_tty.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "term/input.h"
#include "term/memory_tty.h"
#include "term/terminfo_screen.h"

namespace bl::ui {
namespace {

namespace fs = std::filesystem;

// One shared object serves as both the scripted error and the expected one, because the checks
// compare errors with Is().
const Error kBroken = Error::New("device broke");

// A device whose reads come from a script: each step is what one read
// returns (bytes, an error, or nothing for "input went quiet"). Past the
// end of the script every read fails with ErrEOF.
class ScriptedTty : public term::Tty {
 public:
  struct Step {
    // May be empty with no error, which plays a device whose wait for input ran out.
    std::string bytes;
    // Can be set together with bytes, as when a device delivers its last input and fails in the
    // same read.
    Error err;
  };
  explicit ScriptedTty(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  Error Drain() override { return {}; }
  Error Close() override { return {}; }
  // Claims the whole write was taken, so no caller sees a short write.
  IOResult Write(std::string_view data) override { return {data.size(), {}}; }
  Result<term::WindowSize> GetWindowSize() override { return term::WindowSize{80, 24, 0, 0}; }
  void NotifyResize(std::function<void()>) override {}

  IOResult Read(std::span<uint8_t> buf) override {
    // Counted before the script is looked at, so reads past its end count too.
    ++reads;
    buf_sizes.push_back(buf.size());
    if (steps_.empty()) return {0, ErrEOF};
    // Copied before the pop, since a reference to the front step would dangle after it.
    Step st = steps_.front();
    steps_.pop_front();
    // A test script never sends more than the translator asks for.
    EXPECT_LE(st.bytes.size(), buf.size());
    // EXPECT_LE above records a failure but does not stop the call, so the copy is clamped to keep
    // it inside buf.
    std::memcpy(buf.data(), st.bytes.data(), std::min(st.bytes.size(), buf.size()));
    return {std::min(st.bytes.size(), buf.size()), st.err};
  }

  int reads = 0;
  // The size asked for by each device read, in order; it shows how much room the translator
  // offers.
  std::vector<size_t> buf_sizes;

 private:
  // Steps still to be played; each read takes one from the front.
  std::deque<Step> steps_;
};

// Builds a raw report from its three bytes as sent, with the offset of 32 already in them: X10(32,
// 37, 35) is ESC [ M, space, '%', '#', a left press at column 5, row 3. Values above 127 keep
// their bit pattern through the cast, and a zero is appended as a real byte.
std::string X10(int b, int x, int y) {
  return std::string("\x1b[M") + static_cast<char>(b) + static_cast<char>(x) + static_cast<char>(y);
}

// What one Read call hands out.
struct Call {
  // Size of the caller's buffer for this call; small values force the output to be handed out in
  // pieces.
  size_t buf;
  std::string want;
  Error err;  // expected error (by identity); none for success
};

// One device script and the calls made against it. The two lists need not be equally long: one
// call may use up several steps, and one step may feed several calls.
struct ReadCase {
  const char* name;
  std::vector<ScriptedTty::Step> script;
  std::vector<Call> calls;
};

// Plays one case on a fresh translator with no log. State carries over from call to call within a
// case, so the order of the calls matters.
void RunCase(const ReadCase& tc) {
  auto dev = std::make_unique<ScriptedTty>(tc.script);
  X10Tty tty(std::move(dev), nullptr);
  int i = 0;
  for (const Call& c : tc.calls) {
    std::vector<uint8_t> buf(c.buf);
    IOResult r = tty.Read(buf);
    // Takes just the r.n bytes reported, so the untouched rest of buf does not enter the
    // comparison.
    std::string got(reinterpret_cast<const char*>(buf.data()), r.n);
    EXPECT_EQ(got, c.want) << tc.name << ", call " << i;
    // An empty Error tests as false, so a call listed with {} must succeed.
    if (c.err) {
      EXPECT_TRUE(r.err.Is(c.err)) << tc.name << ", call " << i << ": " << r.err.Text();
    } else {
      EXPECT_FALSE(r.err) << tc.name << ", call " << i << ": " << r.err.Text();
    }
    ++i;
  }
}

TEST(X10TtyTest, Reports) {
  // One X10 report, read whole, and the SGR text that replaces it.
  struct Case {
    int b, x, y;
    const char* want;
    const char* meaning;
  };
  // The SGR button is the byte less 32: 48 gives 16, which is Ctrl on the left button. Low bits 3
  // mean release and end in 'm', but not when the wheel or motion bit is set: 99 gives 67 = 64 + 3
  // and 67 gives 35 = 32 + 3, both ending in 'M'. Coordinates also lose 32 and are held at 1 or
  // more, so 20 gives 1 and 255 gives 223.
  const Case cases[] = {
      {32, 37, 35, "\x1b[<0;5;3M", "left press at 5,3"},
      {33, 37, 35, "\x1b[<1;5;3M", "middle press"},
      {34, 33, 33, "\x1b[<2;1;1M", "right press at 1,1"},
      {35, 37, 35, "\x1b[<3;5;3m", "release"},
      {48, 40, 34, "\x1b[<16;8;2M", "Ctrl with left press keeps Ctrl"},
      {36, 40, 34, "\x1b[<4;8;2M", "Shift-click"},
      {40, 40, 34, "\x1b[<8;8;2M", "Alt-click"},
      {50, 40, 34, "\x1b[<18;8;2M", "Ctrl-right-click"},
      {51, 40, 34, "\x1b[<19;8;2m", "release with Ctrl held"},
      {32, 32, 20, "\x1b[<0;1;1M", "coordinates of 32 or less give 1"},
      {32, 0, 255, "\x1b[<0;1;223M", "smallest and largest coordinate bytes"},
      {96, 50, 40, "\x1b[<64;18;8M", "wheel up"},
      {97, 50, 40, "\x1b[<65;18;8M", "wheel down"},
      {98, 50, 40, "\x1b[<66;18;8M", "wheel left"},
      {99, 50, 40, "\x1b[<67;18;8M", "wheel right is no release"},
      {112, 50, 40, "\x1b[<80;18;8M", "Ctrl with wheel up"},
      {64, 50, 40, "\x1b[<32;18;8M", "moving with left held"},
      {66, 50, 40, "\x1b[<34;18;8M", "moving with right held"},
      {67, 50, 40, "\x1b[<35;18;8M", "moving with nothing held"},
      {160, 50, 40, "\x1b[<128;18;8M", "button 8"},
      {3, 50, 40, "\x1b[<3;18;8m", "a button byte under the offset keeps its button bits"},
      {27, 91, 77, "\x1b[<3;59;45m", "report bytes that look like ESC [ M are data"},
  };
  for (const auto& c : cases) {
    // The report arrives in a single read and the buffer holds all of its SGR text, so one call is
    // enough.
    RunCase({c.meaning, {{X10(c.b, c.x, c.y), {}}}, {{64, c.want, {}}}});
  }
}

// Covers how input is cut up rather than how a report is translated: splits, quiet reads, small
// buffers and errors.
TEST(X10TtyTest, ReadEdgeCases) {
  const std::string press = X10(32, 37, 35);
  // Nine bytes long, which is why a four-byte buffer below gets it as 4, 4 and 1, with the 'z'
  // after it joining the last piece.
  const std::string sgr_press = "\x1b[<0;5;3M";
  // While the input ends in what may be the start of a report, the call reads on: "a ESC" then "[M
  // %#b" comes out of one call as 'a', the SGR text and 'b'. A quiet read or an error ends the
  // wait and releases the held bytes unchanged. An error that came with bytes is not stored; it
  // shows up again only because the script repeats it in the next step. A zero-length call must
  // leave the script alone, so the 'x' is still there for the call after it.
  const ReadCase cases[] = {
      {"keys pass through", {{"hello, ü\r\t\x7f", {}}}, {{64, "hello, ü\r\t\x7f", {}}}},
      {"an SGR report passes through", {{"\x1b[<0;5;3M\x1b[<0;5;3m", {}}}, {{64, "\x1b[<0;5;3M\x1b[<0;5;3m", {}}}},
      {"arrow key", {{"\x1b[A", {}}}, {{64, "\x1b[A", {}}}},
      {"ESC and another byte", {{"\x1bx\x1bO", {}}}, {{64, "\x1bx\x1bO", {}}}},
      {"keys and reports in order", {{"a" + press + "b" + press, {}}}, {{64, "a" + sgr_press + "b" + sgr_press, {}}}},
      {"report split after ESC [ M", {{"a\x1b[M", {}}, {" %#", {}}}, {{64, "a" + sgr_press, {}}}},
      {"report split after ESC", {{"a\x1b", {}}, {"[M %#b", {}}}, {{64, "a" + sgr_press + "b", {}}}},
      {"report split byte by byte",
       {{"\x1b", {}}, {"[", {}}, {"M", {}}, {" ", {}}, {"%", {}}, {"#", {}}},
       {{64, sgr_press, {}}}},
      {"lone ESC waits for quiet", {{"\x1b", {}}, {"", {}}}, {{64, "\x1b", {}}}},
      {"keys typed before a lone ESC go with it at once", {{"ab\x1b", {}}, {"", {}}}, {{64, "ab\x1b", {}}}},
      {"ESC [ alone goes on when input is quiet", {{"\x1b[", {}}, {"", {}}}, {{64, "\x1b[", {}}}},
      {"unfinished report goes on as it came when input is quiet",
       {{"\x1b[M %", {}}, {"", {}}, {"#", {}}},
       {{64, "\x1b[M %", {}}, {64, "#", {}}}},
      {"Escape pressed just before a click", {{"\x1b" + press, {}}}, {{64, "\x1b" + sgr_press, {}}}},
      {"a short buffer gets the report in pieces",
       {{press + "z", {}}},
       {{4, sgr_press.substr(0, 4), {}}, {4, sgr_press.substr(4, 4), {}}, {4, sgr_press.substr(8) + "z", {}}}},
      {"a one-byte buffer",
       {{"\x1b[M#!!", {}}},
       {{1, "\x1b", {}}, {1, "[", {}}, {1, "<", {}}, {1, "3", {}}, {1, ";", {}}, {1, "1", {}}}},
      {"bytes that came with an error go first, the error next",
       {{"ab\x1b[M", kBroken}, {"", kBroken}},
       {{64, "ab\x1b[M", {}}, {64, "", kBroken}}},
      {"held bytes are handed out, one call at a time, before the error",
       {{"abcdef\x1b", kBroken}, {"", kBroken}},
       {{4, "abcd", {}}, {4, "ef\x1b", {}}, {4, "", kBroken}}},
      {"the error is not remembered", {{"", kBroken}, {"x", {}}}, {{64, "", kBroken}, {64, "x", {}}}},
      {"end of input", {{"q", ErrEOF}}, {{64, "q", {}}, {64, "", ErrEOF}}},
      {"quiet with nothing held", {{"", {}}, {"k", {}}}, {{64, "", {}}, {64, "k", {}}}},
      {"an empty buffer reads nothing", {{"x", {}}}, {{0, "", {}}, {64, "x", {}}}},
  };
  for (const auto& tc : cases) RunCase(tc);
}

// Pins down the size and number of device reads. The caller's 6 bytes become a request for 70, 64
// more, and the second request is still 70 although three bytes are already held.
TEST(X10TtyTest, ReadsTheDeviceWithRoomToSpare) {
  auto dev = std::make_unique<ScriptedTty>(std::vector<ScriptedTty::Step>{{"\x1b[M", {}}, {" %#", {}}});
  // Ownership moves into tty on the next line; the raw pointer stays good for as long as tty
  // lives.
  ScriptedTty* raw = dev.get();
  X10Tty tty(std::move(dev), nullptr);
  std::vector<uint8_t> buf(6);
  IOResult r = tty.Read(buf);
  // The first six of nine bytes. The first read brought only ESC [ M, so a second was needed
  // before there was anything to hand out.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), "\x1b[<0;5");
  EXPECT_EQ(raw->reads, 2);
  EXPECT_EQ(raw->buf_sizes, (std::vector<size_t>{70, 70}));
  // The rest of the report needs no device read.
  r = tty.Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), r.n), ";3M");
  EXPECT_EQ(raw->reads, 2);
}

// Makes a directory with a unique name and deletes it with all its contents when the object goes
// out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's in place, so it needs a string that can be
    // changed.
    std::string tmpl = (fs::temp_directory_path() / "bl-x10-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the file as it is on disk at this moment, in binary so no byte is altered.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Log lines appear when a report is translated, not when its bytes reach the caller. They show the
// three bytes as received, then the SGR text with ESC spelled out.
TEST(X10TtyTest, LogsEachRewrittenReportWhenRewritten) {
  // Declared first and so destroyed last, after the translator and the log that use a file in it.
  TempDir dir;
  auto log = OpenMouseLogAt((dir.path() / "log").string());
  ASSERT_TRUE(log.ok()) << log.error().Text();
  auto dev = std::make_unique<ScriptedTty>(
      std::vector<ScriptedTty::Step>{{fmt::format("k{}\x1b[A{}", X10(32, 37, 35), X10(35, 255, 32)), {}}});
  X10Tty tty(std::move(dev), *log);
  // With one byte of room, both reports are translated but still waiting inside tty when the log
  // is read.
  std::vector<uint8_t> one(1);
  ASSERT_EQ(tty.Read(one).n, 1u);  // only "k" handed out so far
  // The log is still open here, so the lines must already have been written out. The arrow key
  // between the reports leaves no line.
  EXPECT_EQ(ReadFile(dir.path() / "log"),
            "X10 32,37,35 -> \"\\x1b[<0;5;3M\"\n"
            "X10 35,255,32 -> \"\\x1b[<3;223;1m\"\n");
}

TEST(X10TtyTest, PassesEveryOtherOperationToTheDevice) {
  auto mem = std::make_unique<term::MemoryTty>(77, 22);
  // Kept to look at the device from behind the translator, which owns it from the next line on.
  term::MemoryTty* dev = mem.get();
  X10Tty tty(std::move(mem), nullptr);
  // Error is true when something failed, so ASSERT_FALSE means the call worked.
  ASSERT_FALSE(tty.Start());
  EXPECT_TRUE(dev->Raw());
  EXPECT_EQ(tty.Write("hello").n, 5u);
  EXPECT_EQ(dev->Output(), "hello");
  auto ws = tty.GetWindowSize();
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws->width, 77);
  int resized = 0;
  // The callback has to reach the device itself, as the resize below is made on dev and not
  // through tty.
  tty.NotifyResize([&] { ++resized; });
  dev->Resize(90, 30);
  EXPECT_EQ(resized, 1);
  ASSERT_FALSE(tty.Stop());
  EXPECT_EQ(dev->Stops(), 1);
  ASSERT_FALSE(tty.Drain());
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(tty.Read(buf).n, 0u);  // drained: the device returns at once
  ASSERT_FALSE(tty.Close());
  EXPECT_TRUE(dev->Closed());
  // Once closed, a read has to give ErrClosed rather than pass for quiet input.
  EXPECT_TRUE(tty.Read(buf).err.Is(ErrClosed));
}

// Through the screen's own input parser, a rewritten X10 report is the same
// mouse event an SGR terminal's report gives: Ctrl stays Ctrl, the wheel
// stays the wheel.
TEST(X10TtyTest, ScreenSeesTheSameEventsAsFromAnSgrTerminal) {
  struct Case {
    int b, x, y;
    uint16_t buttons;
    uint8_t mods;
  };
  const Case cases[] = {
      {32, 37, 35, term::kButtonPrimary, term::kModNone},   {48, 37, 35, term::kButtonPrimary, term::kModCtrl},
      {34, 37, 35, term::kButtonSecondary, term::kModNone}, {96, 37, 35, term::kWheelUp, term::kModNone},
      {97, 37, 35, term::kWheelDown, term::kModNone},
  };
  for (const auto& c : cases) {
    term::InputParser parser;
    parser.SetSize(80, 24);
    auto dev = std::make_unique<ScriptedTty>(std::vector<ScriptedTty::Step>{{X10(c.b, c.x, c.y), {}}});
    X10Tty tty(std::move(dev), nullptr);
    std::vector<uint8_t> buf(64);
    IOResult r = tty.Read(buf);
    std::vector<term::Event> evs;
    // Only the r.n bytes read go in; the zeros after them would otherwise be parsed as input.
    parser.Feed(std::span<const uint8_t>(buf.data(), r.n), term::Time{}, evs);
    ASSERT_EQ(evs.size(), 1u) << c.b;
    auto* m = std::get_if<term::MouseEvent>(&evs[0]);
    ASSERT_NE(m, nullptr) << c.b;
    // Reports count cells from 1 and events from 0, so column 5, row 3 becomes 4, 2.
    EXPECT_EQ(m->x, 4);
    EXPECT_EQ(m->y, 2);
    EXPECT_EQ(m->buttons, c.buttons) << c.b;
    EXPECT_EQ(m->mods, c.mods) << c.b;
  }
}

// The screen's parser waits its escape delay after an ESC that came alone;
// the translator adds no more than one quiet read of the device in front of
// that (which the real device returns 50 ms after the last input).
TEST(X10TtyTest, LoneEscapeAndAltKeysReachTheParser) {
  using namespace std::chrono_literals;
  const term::Time t0{std::chrono::seconds(5)};
  // Five steps serve three feeds: a lone ESC and a quiet read, Alt+x in one read, then 'j' with
  // ESC and a quiet read.
  auto dev = std::make_unique<ScriptedTty>(
      std::vector<ScriptedTty::Step>{{"\x1b", {}}, {"", {}}, {"\x1bx", {}}, {"j\x1b", {}}, {"", {}}});
  X10Tty tty(std::move(dev), nullptr);
  // The parser holds a lone ESC for 50 ms, counted from the time passed to Feed.
  term::InputParser parser(50ms);
  std::vector<term::Event> evs;
  std::vector<std::string> keys;
  // Does one translator read and gives the result to the parser as if it came at the time stated.
  // No real time passes in this test.
  auto feed = [&](term::Time at) {
    std::vector<uint8_t> buf(64);
    IOResult r = tty.Read(buf);
    ASSERT_FALSE(r.err);
    parser.Feed(std::span<const uint8_t>(buf.data(), r.n), at, evs);
  };
  // Moves the collected events into keys by name. std::get throws if an event is anything but a
  // key.
  auto take = [&] {
    for (auto& e : evs) keys.push_back(std::get<term::KeyEvent>(e).Name());
    evs.clear();
  };
  feed(t0 + 50ms);  // handed out on the quiet read
  // 49 ms after the feed at t0 + 50 ms the ESC may still be the start of a sequence; the tick at
  // t0 + 100 ms completes the delay.
  parser.Tick(t0 + 99ms, evs);
  EXPECT_TRUE(evs.empty());
  parser.Tick(t0 + 100ms, evs);
  take();
  EXPECT_EQ(keys, (std::vector<std::string>{"Esc"}));
  keys.clear();
  // ESC and 'x' come in the same read, so Alt+x is known at once and no tick is needed.
  feed(t0 + 200ms);
  take();
  EXPECT_EQ(keys, (std::vector<std::string>{"Alt+Rune[x]"}));
  keys.clear();
  feed(t0 + 300ms);  // a key typed just before Escape goes with it
  parser.Tick(t0 + 350ms, evs);
  take();
  EXPECT_EQ(keys, (std::vector<std::string>{"Rune[j]", "Esc"}));
}

// The whole input path on a pseudo-terminal: real device, translator,
// terminfo screen. A lone Escape arrives without another key after it.
TEST(X10TtyTest, RealTerminalInputPath) {
  using namespace std::chrono_literals;
  int master = -1;
  int slave = -1;
  struct winsize ws = {};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  std::atomic<bool> stop{false};
  // The 20 ms poll timeout lets the loop notice stop even when the screen writes nothing.
  std::thread sink([&] {  // keeps the terminal's output flowing
    char buf[4096];
    while (!stop) {
      struct pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::read(master, buf, sizeof buf) <= 0) break;
    }
  });
  auto dev = term::NewDevTtyFromFd(slave, true);
  ASSERT_TRUE(dev.ok()) << dev.error().Text();
  term::TerminfoOptions opts;
  opts.term = "xterm-256color";
  // The screen owns the translator, which in turn owns the device, so all input typed below goes
  // through both.
  auto screen = term::NewTerminfoScreen(std::make_unique<X10Tty>(std::move(dev).value(), nullptr), opts);
  ASSERT_TRUE(screen.ok()) << screen.error().Text();
  ASSERT_FALSE((*screen)->Init());
  // Writes to the master side, which the device on the slave side sees as typing. One write per
  // call keeps a sequence together.
  auto type = [&](std::string_view s) {
    ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  // On a timeout it returns an InterruptEvent, so the caller's get_if gives null and its ASSERT
  // stops the test. EXPECT is used here because ASSERT cannot be used in a function that returns a
  // value.
  auto next = [&]() -> term::Event {
    auto ev = (*screen)->PollEventFor(5s);
    EXPECT_TRUE(ev.has_value()) << "nothing arrived";
    return ev.value_or(term::Event{term::InterruptEvent{}});
  };
  // The time taken is only printed, not checked; the sole limit is the five seconds in next().
  auto start = std::chrono::steady_clock::now();
  type("\x1b");
  term::Event ev = next();
  auto took = std::chrono::steady_clock::now() - start;
  auto* k = std::get_if<term::KeyEvent>(&ev);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Name(), "Esc");
  std::printf("lone Escape took %.1f ms to arrive\n", std::chrono::duration<double, std::milli>(took).count());
  type(
      "\x1b"
      "x");
  ev = next();
  k = std::get_if<term::KeyEvent>(&ev);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Name(), "Alt+Rune[x]");
  type(X10(48, 37, 35));  // Ctrl-click at column 5, row 3
  ev = next();
  auto* m = std::get_if<term::MouseEvent>(&ev);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->x, 4);
  EXPECT_EQ(m->y, 2);
  EXPECT_EQ(m->buttons, term::kButtonPrimary);
  EXPECT_EQ(m->mods, term::kModCtrl);
  (*screen)->Fini();
  // Set after Fini, so that the screen's closing output is still read. The join comes before the
  // close, so the thread does not poll a closed descriptor.
  stop = true;
  sink.join();
  ::close(master);
}

// Runs in a child process because giving up the controlling terminal would affect the whole test
// program.
TEST(X10TtyTest, OpeningWithoutATerminalFails) {
  // In a session of its own the child has no controlling terminal.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // setsid works here because a newly forked child is not a process group leader.
  if (pid == 0) {
    ::setsid();
    auto tty = NewX10Tty(nullptr);
    // A failed check in the child would not reach the parent's test result, so the outcome travels
    // as the exit status. _exit skips the exit handlers and buffered output inherited from the
    // parent.
    bool ok = !tty.ok() && tty.error().Text().find("/dev/tty") != std::string::npos;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal counts as a failure too, since WIFEXITED is then false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace bl::ui
