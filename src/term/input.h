// Decoding of terminal input into events. The parser is pure: it is fed the
// bytes that arrived and the time they arrived, and never reads a clock, so
// the same input always gives the same events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "term/screen.h"

namespace bl::term {

class InputParser {
 public:
  // escape_delay: how long input must stay quiet after an ESC (or after an
  // unfinished escape sequence) before it is taken as the Escape key (plus
  // whatever followed as ordinary keys).
  explicit InputParser(std::chrono::nanoseconds escape_delay = std::chrono::milliseconds(50));

  // Mouse positions are clipped to this size (0 or less: not clipped).
  void SetSize(int width, int height);

  // Decodes bytes that arrived at now, appending the finished events to out.
  // An incomplete sequence at the end is held for the next call.
  void Feed(std::span<const uint8_t> bytes, Time now, std::vector<Event>& out);
  void Feed(std::string_view bytes, Time now, std::vector<Event>& out);

  // Call when no input came: once the escape delay has passed since the
  // last byte, held bytes are decoded as they stand (a lone ESC becomes the
  // Escape key).
  void Tick(Time now, std::vector<Event>& out);

  // How long after now Tick should be called; empty when nothing is held.
  std::optional<std::chrono::nanoseconds> Timeout(Time now) const;

  // Bytes held, waiting for the rest of a sequence.
  size_t Held() const { return buf_.size(); }
  bool InPaste() const { return in_paste_; }

  // Longest escape sequence kept; a longer one is dropped.
  static constexpr size_t kMaxSequence = 64;

 private:
  enum class Step { kDone, kNeedMore, kNoMatch };
  void Drain(Time now, bool flush, std::vector<Event>& out);
  Step ParseOne(size_t pos, size_t& used, Time now, bool flush, std::vector<Event>& out);
  Step ParseUtf8(size_t pos, size_t& used, uint8_t mods, Time now, bool flush, std::vector<Event>& out);
  Step ParseEscape(size_t pos, size_t& used, Time now, bool flush, std::vector<Event>& out);
  Step ScanSequence(size_t seq_start, size_t start, size_t& end, std::string_view& params, uint8_t& final);
  Step ParseCSI(size_t seq_start, size_t start, size_t& used, uint8_t alt, Time now, std::vector<Event>& out);
  Step ParseSS3(size_t seq_start, size_t start, size_t& used, uint8_t alt, Time now, std::vector<Event>& out);
  void EmitKey(Key key, char32_t rune, uint8_t mods, Time now, std::vector<Event>& out);
  void EmitMouse(int b, int x, int y, bool release, Time now, std::vector<Event>& out);
  void EmitByte(uint8_t c, uint8_t mods, Time now, std::vector<Event>& out);

  std::chrono::nanoseconds escape_delay_;
  int width_ = 0;
  int height_ = 0;
  std::string buf_;
  Time last_{};
  bool in_paste_ = false;
  uint16_t held_buttons_ = 0;
  bool skip_csi_ = false;  // dropping the rest of an overlong sequence
};

}  // namespace bl::term
