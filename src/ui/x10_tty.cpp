#include "ui/x10_tty.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/quote.h"

namespace bl::ui {
namespace {

constexpr char kEsc = '\x1b';

int Coordinate(uint8_t v) {
  int c = static_cast<int>(v) - 32;
  return c > 0 ? c : 1;
}

}  // namespace

std::string X10ToSgr(uint8_t b, uint8_t x, uint8_t y) {
  // A byte below the offset is not a report any terminal sends; keep only
  // its button bits rather than invent a negative code.
  int code = b >= 32 ? b - 32 : (b & 3);
  char final = (b & 64) == 0 && (b & 3) == 3 ? 'm' : 'M';
  return fmt::format("\x1b[<{};{};{}{}", code, Coordinate(x), Coordinate(y), final);
}

X10Tty::X10Tty(std::unique_ptr<term::Tty> tty, std::shared_ptr<MouseLog> debug)
    : tty_(std::move(tty)), debug_(std::move(debug)) {}

void X10Tty::Rewrite(uint8_t b, uint8_t x, uint8_t y) {
  std::string sgr = X10ToSgr(b, x, y);
  if (debug_) debug_->WriteLine(fmt::format("X10 {},{},{} -> {}\n", b, x, y, Quote(sgr)));
  out_ += sgr;
}

bool X10Tty::Translate() {
  size_t i = 0;
  const size_t n = in_.size();
  bool emptied = true;
  while (i < n) {
    // Plain bytes go over in one run.
    const char* esc = static_cast<const char*>(std::memchr(in_.data() + i, kEsc, n - i));
    size_t run_end = esc != nullptr ? static_cast<size_t>(esc - in_.data()) : n;
    if (run_end > i) {
      out_.append(in_, i, run_end - i);
      i = run_end;
      continue;
    }
    // in_[i] is ESC.
    if (n - i == 1) {
      emptied = false;
      break;
    }
    if (in_[i + 1] == kEsc) {
      // ESC ESC: the first one goes on alone; the second may start a report
      // (Escape pressed just before a click).
      out_ += kEsc;
      i += 1;
      continue;
    }
    if (in_[i + 1] != '[') {
      out_.append(in_, i, 2);
      i += 2;
      continue;
    }
    if (n - i == 2) {
      emptied = false;
      break;
    }
    if (in_[i + 2] != 'M') {
      // Another sequence: its ESC goes on, the rest are plain bytes.
      out_ += kEsc;
      i += 1;
      continue;
    }
    if (n - i < 6) {
      emptied = false;
      break;
    }
    Rewrite(static_cast<uint8_t>(in_[i + 3]), static_cast<uint8_t>(in_[i + 4]), static_cast<uint8_t>(in_[i + 5]));
    i += 6;
  }
  in_.erase(0, i);
  return emptied;
}

IOResult X10Tty::HandOut(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), out_.size());
  std::memcpy(buf.data(), out_.data(), n);
  out_.erase(0, n);
  return {n, {}};
}

IOResult X10Tty::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  IOResult last;
  while (true) {
    if (Translate() && !out_.empty()) return HandOut(buf);
    chunk_.resize(buf.size() + 64);
    last = tty_->Read(chunk_);
    in_.append(reinterpret_cast<const char*>(chunk_.data()), std::min(last.n, chunk_.size()));
    if (last.err || last.n == 0) break;
  }
  if (in_.empty() && out_.empty()) return {0, last.err};
  Translate();
  // The device has nothing more for now: what may still be the start of a
  // report is not one, and goes on as it came, behind what came before it.
  // (Left in the input buffer, a lone ESC would wait for the next key.)
  out_ += in_;
  in_.clear();
  return HandOut(buf);
}

Result<std::unique_ptr<X10Tty>> NewX10Tty(std::shared_ptr<MouseLog> debug) {
  auto tty = term::OpenDevTty();
  if (!tty.ok()) return tty.error();
  return std::make_unique<X10Tty>(std::move(tty).value(), std::move(debug));
}

}  // namespace bl::ui
