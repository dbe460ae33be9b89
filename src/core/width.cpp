/*
 * Measures text in terminal cells by cutting it into clusters. StringWidth and TruncateToWidth
 * both advance with NextCluster, so they agree on the boundaries, and it consumes at least one
 * byte of any non-empty input, which ends their loops.
 */
#include "core/width.h"

#include <algorithm>

#include "core/utf8_decode.h"
#include "core/width_table_internal.h"

namespace bl {
namespace {

using width_table::kCombining;
using width_table::kWide;
using width_table::kZeroWidth;
using width_table::Range;

// The table must be sorted and free of overlaps: upper_bound finds the first range starting after
// r, so only the range before it can contain r.
template <size_t N>
bool InTable(const Range (&table)[N], char32_t r) {
  if (r < table[0].lo || r > table[N - 1].hi) return false;
  const Range* it = std::upper_bound(table, table + N, r, [](char32_t v, const Range& rg) { return v < rg.lo; });
  return it != table && r <= (it - 1)->hi;
}

bool IsControl(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r < 0xa0);
}

}  // namespace

int RuneWidth(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 1;  // shown as U+FFFD
  if (r >= 0x20 && r < 0x7f) return 1;
  if (IsControl(r)) return 0;
  if (InTable(kZeroWidth, r)) return 0;
  if (InTable(kWide, r)) return 2;
  return 1;
}

bool IsCombining(char32_t r) {
  return r >= 0x300 && InTable(kCombining, r);
}

Cluster NextCluster(std::string_view s) {
  Cluster c;
  if (s.empty()) return c;
  auto [r, n] = DecodeRune(s);
  c.bytes = n;
  if (r == kRuneError && n == 1) {  // an invalid byte stands alone
    c.base = kRuneError;
    c.width = 1;
    return c;
  }
  if (IsCombining(r)) {
    // Nothing to join: the mark sits on a blank.
    c.base = U' ';
    c.marks.push_back(r);
    c.width = 1;
  } else {
    c.base = r;
    c.width = RuneWidth(r);
    // A control character takes no marks; a mark after it starts a new cluster on a blank.
    if (IsControl(r)) return c;
  }
  // After a joiner the next rune is added whatever its own width, and c.width stays that of the
  // base: two wide emoji joined by U+200D take 2 cells, not 4.
  bool join_next = r == 0x200D;
  while (c.bytes < s.size()) {
    auto [m, k] = DecodeRune(s.substr(c.bytes));
    if (m == kRuneError && k == 1) break;  // an invalid byte is a cluster of its own
    if (!join_next && !IsCombining(m)) break;
    if (join_next && IsControl(m)) break;
    c.marks.push_back(m);
    c.bytes += k;
    join_next = m == 0x200D;
  }
  return c;
}

int StringWidth(std::string_view s) {
  int w = 0;
  while (!s.empty()) {
    Cluster c = NextCluster(s);
    w += c.width;
    s.remove_prefix(c.bytes);
  }
  return w;
}

std::string_view TruncateToWidth(std::string_view s, int width) {
  size_t used = 0;
  int w = 0;
  while (used < s.size()) {
    Cluster c = NextCluster(s.substr(used));
    // A wide cluster is never split: three of them in 5 cells leave two, using 4.
    if (w + c.width > width) break;
    w += c.width;
    used += c.bytes;
  }
  return s.substr(0, used);
}

}  // namespace bl
