// The X10 translator against a model of what the terminal meant: a stream of
// keys, escape sequences, SGR reports and mouse events, sent the way an X10
// terminal sends them and cut into device reads and caller buffers of any
// size, must come out byte for byte as an SGR terminal would have sent the
// same stream.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ui/x10_tty.h"

namespace {

// What the device returns for one read: bytes, or nothing when the input
// went quiet. want_before: how much output the model expects before that
// quiet spell.
struct Chunk {
  std::string bytes;
  size_t want_before = 0;
};

// A device that replays reads: each one returns the next chunk (as much of
// it as fits); then end of input. Once input went quiet, everything that
// came before must have been handed out before the device is read on:
// otherwise a lone Escape would wait for the next key.
class ReplayTty : public bl::term::Tty {
 public:
  ReplayTty(std::deque<Chunk> chunks, const std::string* got) : chunks_(std::move(chunks)), got_(got) {}
  bl::Error Start() override { return {}; }
  bl::Error Stop() override { return {}; }
  bl::Error Drain() override { return {}; }
  bl::Error Close() override { return {}; }
  bl::IOResult Write(std::string_view d) override { return {d.size(), {}}; }
  bl::Result<bl::term::WindowSize> GetWindowSize() override { return bl::term::WindowSize{}; }
  void NotifyResize(std::function<void()>) override {}
  bl::IOResult Read(std::span<uint8_t> buf) override {
    if (quiet_ && got_->size() != *quiet_) {
      fmt::print(stderr, "read on after a quiet spell with {} of {} bytes handed out\n", got_->size(), *quiet_);
      std::abort();
    }
    quiet_.reset();
    if (chunks_.empty()) return {0, bl::ErrEOF};
    Chunk& c = chunks_.front();
    if (c.bytes.empty()) {
      quiet_ = c.want_before;
      chunks_.pop_front();
      return {};
    }
    size_t n = std::min(c.bytes.size(), buf.size());
    std::memcpy(buf.data(), c.bytes.data(), n);
    if (n == c.bytes.size()) {
      chunks_.pop_front();
    } else {
      c.bytes.erase(0, n);
    }
    return {n, {}};
  }

 private:
  std::deque<Chunk> chunks_;
  const std::string* got_;
  std::optional<size_t> quiet_;
};

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool More() const { return pos < size; }
  uint8_t Next() { return pos < size ? data[pos++] : 0; }
};

// A mouse event as the terminal saw it, in both report forms.
void MouseEvent(Input& in, std::string& x10, std::string& sgr) {
  uint8_t kind = in.Next();
  int mods = (in.Next() % 8) * 4;  // Shift 4, Alt 8, Ctrl 16
  uint8_t xb = in.Next();
  uint8_t yb = in.Next();
  int code;
  bool release = false;
  switch (kind % 4) {
    case 0: code = kind / 4 % 3; break;        // press of left, middle, right
    case 1: code = 3, release = true; break;   // release
    case 2: code = 32 + kind / 4 % 4; break;   // motion, with a button or none
    default: code = 64 + kind / 4 % 4; break;  // wheel up, down, left, right
  }
  code += mods;
  // Coordinates travel as bytes with 32 added; what is not above 32 is off
  // the scale, which the SGR form can only say as 1.
  int x = xb > 32 ? xb - 32 : 1;
  int y = yb > 32 ? yb - 32 : 1;
  x10 += "\x1b[M";
  x10 += static_cast<char>(32 + code);
  x10 += static_cast<char>(xb);
  x10 += static_cast<char>(yb);
  sgr += fmt::format("\x1b[<{};{};{}{}", code, x, y, release ? 'm' : 'M');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  std::deque<Chunk> chunks;  // device reads
  std::string pending;       // terminal output not yet cut into reads
  std::string want;
  size_t read_size = 7;
  std::vector<size_t> buffers = {64};
  auto cut = [&] {
    for (size_t i = 0; i < pending.size(); i += read_size) chunks.push_back({pending.substr(i, read_size), 0});
    pending.clear();
  };
  auto quiet = [&] {
    cut();
    chunks.push_back({"", want.size()});
  };
  while (in.More()) {
    uint8_t op = in.Next();
    std::string x10;
    switch (op % 8) {
      case 0: {  // a run of ordinary bytes
        size_t n = 1 + in.Next() % 8;
        for (size_t i = 0; i < n; ++i) {
          uint8_t c = in.Next();
          x10 += static_cast<char>(c == 0x1b ? 'e' : c);
        }
        want += x10;
        pending += x10;
        break;
      }
      case 1:  // the Escape key: the terminal then goes quiet
        want += '\x1b';
        pending += '\x1b';
        quiet();
        break;
      case 2: {  // Alt with a key
        uint8_t c = in.Next();
        if (c == '[' || c == 0x1b) c = 'a';
        x10 = std::string("\x1b") + static_cast<char>(c);
        want += x10;
        pending += x10;
        break;
      }
      case 3: {  // a control sequence other than an X10 report
        static const char* const kSeqs[] = {"\x1b[A",        "\x1b[1;5C",        "\x1b[200~", "\x1b[<0;12;7M",
                                            "\x1b[<65;1;1M", "\x1b[<3;200;100m", "\x1bOP",    "\x1b[Z"};
        x10 = kSeqs[in.Next() % 8];
        want += x10;
        pending += x10;
        break;
      }
      case 4:
      case 5: MouseEvent(in, pending, want); break;
      case 6:  // the terminal goes quiet
        quiet();
        break;
      default:  // new cutting: device reads, and the reader's buffers
        read_size = 1 + in.Next() % 16;
        buffers.push_back(1 + in.Next() % 32);
        break;
    }
  }
  cut();

  std::string got;
  bl::ui::X10Tty tty(std::make_unique<ReplayTty>(std::move(chunks), &got), nullptr);
  std::vector<uint8_t> buf;
  for (size_t call = 0;; ++call) {
    size_t len = buffers[call % buffers.size()];
    buf.assign(len, 0);
    bl::IOResult r = tty.Read(buf);
    if (r.n > len) std::abort();
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (!r.err.Is(bl::ErrEOF) || r.n != 0) std::abort();
      break;
    }
    if (call > 4 * (want.size() + size) + 100) std::abort();  // no progress
  }
  if (got != want) {
    fmt::print(stderr, "got  {:?}\nwant {:?}\n", got, want);
    std::abort();
  }
  return 0;
}
