// The terminal input parser on arbitrary bytes arriving at arbitrary times:
// no crash, no hang, and it never holds more than one sequence's worth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "term/input.h"

using namespace bl::term;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Chunks of [length][gap in ms][bytes...]; a zero length means "input
  // went quiet", which ticks the parser.
  InputParser parser(std::chrono::milliseconds(50));
  const int width = 80;
  const int height = 24;
  parser.SetSize(width, height);
  Time now{};
  std::vector<Event> out;
  size_t i = 0;
  while (i + 2 <= size) {
    size_t len = data[i] % 64;
    now += std::chrono::milliseconds(data[i + 1]);
    i += 2;
    if (len == 0) {
      parser.Tick(now, out);
    } else {
      len = std::min(len, size - i);
      parser.Feed(std::span<const uint8_t>(data + i, len), now, out);
      i += len;
    }
    if (parser.Held() > InputParser::kMaxSequence) std::abort();
    if (auto t = parser.Timeout(now); t && *t > std::chrono::milliseconds(50)) std::abort();
    for (const Event& ev : out) {
      if (auto* m = std::get_if<MouseEvent>(&ev)) {
        if (m->x < 0 || m->y < 0 || m->x >= width || m->y >= height) std::abort();
      }
      if (auto* k = std::get_if<KeyEvent>(&ev)) {
        if (k->key == Key::kRune && (k->rune < 0x20 || k->rune > 0x10FFFF)) std::abort();
      }
    }
    out.clear();
  }
  // Quiet at the end: nothing may stay held.
  parser.Tick(now + std::chrono::seconds(1), out);
  if (parser.Held() != 0) std::abort();
  return 0;
}
