#include "term/input.h"

#include <algorithm>

#include "core/utf8_decode.h"

namespace bl::term {
namespace {

constexpr uint8_t kEsc = 0x1b;

// Bytes a UTF-8 sequence with this lead byte needs; 0 for a byte that cannot
// start one.
size_t Utf8Length(uint8_t c) {
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return 2;
  if (c >= 0xe0 && c <= 0xef) return 3;
  if (c >= 0xf0 && c <= 0xf4) return 4;
  return 0;
}

// xterm's modifier parameter: 1 + (Shift 1, Alt 2, Ctrl 4, Meta 8).
uint8_t XtermMods(int p) {
  if (p < 2) return kModNone;
  int m = p - 1;
  uint8_t out = kModNone;
  if (m & 1) out |= kModShift;
  if (m & 2) out |= kModAlt;
  if (m & 4) out |= kModCtrl;
  if (m & 8) out |= kModMeta;
  return out;
}

// Splits "a;b;c" into numbers; empty fields are -1. False when a field is
// not a number or there are more than max fields.
bool ParseParams(std::string_view s, int* out, size_t max, size_t* count) {
  size_t n = 0;
  size_t i = 0;
  while (true) {
    if (n == max) return false;
    int v = -1;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = std::min((v < 0 ? 0 : v) * 10 + (s[i] - '0'), 1 << 20);
      ++i;
    }
    out[n++] = v;
    if (i == s.size()) break;
    if (s[i] != ';') return false;
    ++i;
  }
  *count = n;
  return true;
}

Key TildeKey(int n, bool* ok) {
  *ok = true;
  switch (n) {
    case 1:
    case 7: return Key::kHome;
    case 2: return Key::kInsert;
    case 3: return Key::kDelete;
    case 4:
    case 8: return Key::kEnd;
    case 5: return Key::kPgUp;
    case 6: return Key::kPgDn;
    case 11: return Key::kF1;
    case 12: return Key::kF2;
    case 13: return Key::kF3;
    case 14: return Key::kF4;
    case 15: return Key::kF5;
    case 17: return Key::kF6;
    case 18: return Key::kF7;
    case 19: return Key::kF8;
    case 20: return Key::kF9;
    case 21: return Key::kF10;
    case 23: return Key::kF11;
    case 24: return Key::kF12;
    default: *ok = false; return Key::kRune;
  }
}

// The key of a CSI or SS3 sequence ending in a letter.
bool LetterKey(uint8_t final, Key* key) {
  switch (final) {
    case 'A': *key = Key::kUp; return true;
    case 'B': *key = Key::kDown; return true;
    case 'C': *key = Key::kRight; return true;
    case 'D': *key = Key::kLeft; return true;
    case 'H': *key = Key::kHome; return true;
    case 'F': *key = Key::kEnd; return true;
    case 'P': *key = Key::kF1; return true;
    case 'Q': *key = Key::kF2; return true;
    case 'R': *key = Key::kF3; return true;
    case 'S': *key = Key::kF4; return true;
    default: return false;
  }
}

}  // namespace

InputParser::InputParser(std::chrono::nanoseconds escape_delay) : escape_delay_(escape_delay) {}

void InputParser::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
}

void InputParser::Feed(std::string_view bytes, Time now, std::vector<Event>& out) {
  Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), now, out);
}

void InputParser::Feed(std::span<const uint8_t> bytes, Time now, std::vector<Event>& out) {
  if (bytes.empty()) return;
  // Bytes still held from an earlier call were not followed by more within
  // the delay only if this call comes late; judge them by the old time.
  if (!buf_.empty() && now - last_ >= escape_delay_) Drain(last_, true, out);
  last_ = now;
  // Feed in slices so that a flood of input never grows the buffer beyond a
  // slice plus one held sequence.
  constexpr size_t kSlice = 4096;
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    size_t n = std::min(kSlice, bytes.size() - off);
    buf_.append(reinterpret_cast<const char*>(bytes.data() + off), n);
    Drain(now, false, out);
  }
}

void InputParser::Tick(Time now, std::vector<Event>& out) {
  if (buf_.empty() || now - last_ < escape_delay_) return;
  Drain(now, true, out);
}

std::optional<std::chrono::nanoseconds> InputParser::Timeout(Time now) const {
  if (buf_.empty()) return std::nullopt;
  auto left = last_ + escape_delay_ - now;
  return std::max(left, std::chrono::nanoseconds(0));
}

void InputParser::Drain(Time now, bool flush, std::vector<Event>& out) {
  size_t pos = 0;
  while (pos < buf_.size()) {
    if (skip_csi_) {
      // The tail of a sequence that was too long: drop up to its final byte.
      auto c = static_cast<uint8_t>(buf_[pos]);
      if (c >= 0x20 && c <= 0x3f) {
        ++pos;
        continue;
      }
      skip_csi_ = false;
      if (c >= 0x40 && c <= 0x7e) ++pos;
      continue;
    }
    size_t used = 0;
    Step st = ParseOne(pos, used, now, flush, out);
    if (st == Step::kNeedMore) break;
    pos += used;
  }
  buf_.erase(0, pos);
}

InputParser::Step InputParser::ParseOne(size_t pos, size_t& used, Time now, bool flush, std::vector<Event>& out) {
  auto c = static_cast<uint8_t>(buf_[pos]);
  if (c == kEsc) return ParseEscape(pos, used, now, flush, out);
  if (c < 0x80) {
    EmitByte(c, kModNone, now, out);
    used = 1;
    return Step::kDone;
  }
  return ParseUtf8(pos, used, kModNone, now, flush, out);
}

InputParser::Step InputParser::ParseUtf8(size_t pos, size_t& used, uint8_t mods, Time now, bool flush,
                                         std::vector<Event>& out) {
  auto c = static_cast<uint8_t>(buf_[pos]);
  size_t need = Utf8Length(c);
  if (need == 0) {  // a stray continuation or an impossible byte
    used = 1;
    return Step::kDone;
  }
  if (buf_.size() - pos < need) {
    // Wait for the rest, unless what is there is already broken.
    bool broken = false;
    for (size_t i = pos + 1; i < buf_.size(); ++i) {
      if ((static_cast<uint8_t>(buf_[i]) & 0xc0) != 0x80) broken = true;
    }
    if (!flush && !broken) return Step::kNeedMore;
    used = 1;
    return Step::kDone;
  }
  auto [r, n] = DecodeRune(std::string_view(buf_).substr(pos, need));
  used = n;
  if (r == kRuneError && n == 1) return Step::kDone;  // invalid: dropped
  if (r < 0xa0) return Step::kDone;                   // C1 controls: dropped
  EmitKey(Key::kRune, r, mods, now, out);
  return Step::kDone;
}

InputParser::Step InputParser::ParseEscape(size_t pos, size_t& used, Time now, bool flush, std::vector<Event>& out) {
  size_t avail = buf_.size() - pos;
  if (avail == 1) {
    if (!flush) return Step::kNeedMore;
    EmitKey(Key::kEscape, 0, kModNone, now, out);
    used = 1;
    return Step::kDone;
  }
  auto c1 = static_cast<uint8_t>(buf_[pos + 1]);
  if (c1 == '[' || c1 == 'O') {
    Step st =
        c1 == '[' ? ParseCSI(pos, pos + 2, used, kModNone, now, out) : ParseSS3(pos, pos + 2, used, kModNone, now, out);
    if (st != Step::kNeedMore || !flush) return st;
    // Incomplete when input went quiet: ESC [ or ESC O alone is Alt with
    // that key; anything longer is a broken sequence and is dropped.
    if (avail == 2) {
      EmitKey(Key::kRune, c1, kModAlt, now, out);
      used = 2;
    } else {
      used = avail;
    }
    return Step::kDone;
  }
  if (c1 == kEsc) {
    // ESC ESC [ ... : Alt with a sequence key (some terminals send Alt that
    // way). Otherwise the first ESC is the Escape key.
    if (avail == 2) {
      if (!flush) return Step::kNeedMore;
      EmitKey(Key::kEscape, 0, kModNone, now, out);
      used = 1;
      return Step::kDone;
    }
    auto c2 = static_cast<uint8_t>(buf_[pos + 2]);
    if (c2 == '[' || c2 == 'O') {
      Step st =
          c2 == '[' ? ParseCSI(pos, pos + 3, used, kModAlt, now, out) : ParseSS3(pos, pos + 3, used, kModAlt, now, out);
      if (st != Step::kNeedMore || !flush) return st;
      EmitKey(Key::kEscape, 0, kModNone, now, out);
      used = 1;
      return Step::kDone;
    }
    EmitKey(Key::kEscape, 0, kModNone, now, out);
    used = 1;
    return Step::kDone;
  }
  // ESC and a key: that key with Alt.
  if (c1 < 0x80) {
    EmitByte(c1, kModAlt, now, out);
    used = 2;
    return Step::kDone;
  }
  size_t u = 0;
  Step st = ParseUtf8(pos + 1, u, kModAlt, now, flush, out);
  if (st == Step::kNeedMore) return st;
  used = 1 + u;
  return Step::kDone;
}

// Scans a control sequence whose parameters start at buf_[start]: on
// success, params holds the parameter bytes and final the final byte, and
// end the index just past it.
InputParser::Step InputParser::ScanSequence(size_t seq_start, size_t start, size_t& end, std::string_view& params,
                                            uint8_t& final) {
  size_t i = start;
  size_t param_end = start;
  bool in_intermediates = false;
  for (; i < buf_.size(); ++i) {
    auto c = static_cast<uint8_t>(buf_[i]);
    if (c >= 0x30 && c <= 0x3f && !in_intermediates) {
      param_end = i + 1;
      continue;
    }
    if (c >= 0x20 && c <= 0x2f) {
      in_intermediates = true;
      continue;
    }
    if (c >= 0x40 && c <= 0x7e) {
      params = std::string_view(buf_).substr(start, param_end - start);
      final = c;
      end = i + 1;
      return Step::kDone;
    }
    // Not part of a control sequence: the sequence is broken and ends here.
    end = i;
    return Step::kNoMatch;
  }
  if (i - seq_start >= kMaxSequence) {
    // Too long to be anything we know: drop it and what is left of it.
    end = i;
    skip_csi_ = true;
    return Step::kNoMatch;
  }
  return Step::kNeedMore;
}

InputParser::Step InputParser::ParseCSI(size_t seq_start, size_t start, size_t& used, uint8_t alt, Time now,
                                        std::vector<Event>& out) {
  size_t end = 0;
  std::string_view params;
  uint8_t final = 0;
  Step st = ScanSequence(seq_start, start, end, params, final);
  if (st == Step::kNeedMore) return st;
  used = end - seq_start;
  if (st == Step::kNoMatch) return Step::kDone;

  if (!params.empty() && params[0] == '<') {
    if (final != 'M' && final != 'm') return Step::kDone;
    int p[3];
    size_t n = 0;
    if (!ParseParams(params.substr(1), p, 3, &n) || n != 3 || p[0] < 0 || p[1] < 0 || p[2] < 0) return Step::kDone;
    EmitMouse(p[0], p[1], p[2], final == 'm', now, out);
    return Step::kDone;
  }
  int p[4];
  size_t n = 0;
  if (!ParseParams(params, p, 4, &n)) return Step::kDone;
  uint8_t mods = static_cast<uint8_t>(alt | (n >= 2 ? XtermMods(p[1]) : uint8_t{kModNone}));
  Key key;
  if (final == '~') {
    if (p[0] == 200) {
      in_paste_ = true;
      out.emplace_back(PasteEvent{true, now});
      return Step::kDone;
    }
    if (p[0] == 201) {
      in_paste_ = false;
      out.emplace_back(PasteEvent{false, now});
      return Step::kDone;
    }
    bool ok = false;
    key = TildeKey(p[0], &ok);
    if (ok) EmitKey(key, 0, mods, now, out);
    return Step::kDone;
  }
  if (final == 'Z' && n == 1 && p[0] < 0) {
    EmitKey(Key::kBacktab, 0, alt, now, out);
    return Step::kDone;
  }
  if (LetterKey(final, &key) && (p[0] < 0 || p[0] == 1)) EmitKey(key, 0, mods, now, out);
  return Step::kDone;
}

InputParser::Step InputParser::ParseSS3(size_t seq_start, size_t start, size_t& used, uint8_t alt, Time now,
                                        std::vector<Event>& out) {
  // ESC O, an optional modifier digit string, a letter.
  size_t i = start;
  while (i < buf_.size() && buf_[i] >= '0' && buf_[i] <= '9' && i - seq_start < kMaxSequence) ++i;
  if (i == buf_.size()) {
    if (i - seq_start >= kMaxSequence) {
      used = i - seq_start;
      return Step::kDone;
    }
    return Step::kNeedMore;
  }
  auto final = static_cast<uint8_t>(buf_[i]);
  if (final < 0x40 || final > 0x7e) {  // broken: drop what came so far
    used = i - seq_start;
    return Step::kDone;
  }
  used = i + 1 - seq_start;
  int mod_param = 0;
  for (size_t k = start; k < i; ++k) mod_param = std::min(mod_param * 10 + (buf_[k] - '0'), 1000);
  uint8_t mods = static_cast<uint8_t>(alt | XtermMods(mod_param));
  Key key;
  if (final == 'M') {
    EmitKey(Key::kEnter, 0, mods, now, out);
  } else if (LetterKey(final, &key)) {
    EmitKey(key, 0, mods, now, out);
  }
  return Step::kDone;
}

void InputParser::EmitKey(Key key, char32_t rune, uint8_t mods, Time now, std::vector<Event>& out) {
  KeyEvent k;
  k.key = key;
  k.rune = rune;
  k.mods = mods;
  k.when = now;
  out.emplace_back(k);
}

void InputParser::EmitByte(uint8_t c, uint8_t mods, Time now, std::vector<Event>& out) {
  switch (c) {
    case '\r':
    case '\n': EmitKey(Key::kEnter, 0, mods, now, out); return;
    case '\t': EmitKey(Key::kTab, 0, mods, now, out); return;
    case 0x7f:
    case 0x08: EmitKey(Key::kBackspace, c, mods, now, out); return;
    case kEsc: EmitKey(Key::kEscape, 0, mods, now, out); return;
    case 0: EmitKey(Key::kCtrl, U'@', static_cast<uint8_t>(mods | kModCtrl), now, out); return;
    default: break;
  }
  if (c < 0x1b) {
    EmitKey(Key::kCtrl, static_cast<char32_t>('a' + c - 1), static_cast<uint8_t>(mods | kModCtrl), now, out);
  } else if (c < 0x20) {
    static constexpr char kSymbols[] = {'\\', ']', '^', '_'};
    EmitKey(Key::kCtrl, static_cast<char32_t>(kSymbols[c - 0x1c]), static_cast<uint8_t>(mods | kModCtrl), now, out);
  } else {
    EmitKey(Key::kRune, c, mods, now, out);
  }
}

void InputParser::EmitMouse(int b, int x, int y, bool release, Time now, std::vector<Event>& out) {
  MouseEvent m;
  m.when = now;
  if (b & 4) m.mods |= kModShift;
  if (b & 8) m.mods |= kModAlt;
  if (b & 16) m.mods |= kModCtrl;
  bool motion = (b & 32) != 0;
  int button = b & 3;
  if (b & 128) {
    // Buttons 8 to 11: nothing we report, but keep the position.
    m.buttons = held_buttons_;
  } else if (b & 64) {
    static constexpr uint16_t kWheel[] = {kWheelUp, kWheelDown, kWheelLeft, kWheelRight};
    m.buttons = static_cast<uint16_t>(held_buttons_ | (release ? 0 : kWheel[button]));
  } else {
    static constexpr uint16_t kButtons[] = {kButtonPrimary, kButtonMiddle, kButtonSecondary, kButtonNone};
    uint16_t bit = kButtons[button];
    if (release) {
      held_buttons_ = static_cast<uint16_t>(held_buttons_ & ~bit);
      if (bit == kButtonNone) held_buttons_ = kButtonNone;
    } else if (motion && bit == kButtonNone) {
      held_buttons_ = kButtonNone;  // moving with nothing held
    } else {
      held_buttons_ = static_cast<uint16_t>(held_buttons_ | bit);
    }
    m.buttons = held_buttons_;
  }
  x = std::max(x - 1, 0);
  y = std::max(y - 1, 0);
  if (width_ > 0) x = std::min(x, width_ - 1);
  if (height_ > 0) y = std::min(y, height_ - 1);
  m.x = x;
  m.y = y;
  out.emplace_back(m);
}

}  // namespace bl::term
