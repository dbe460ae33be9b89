/*
 * Writes text into cells of one screen row, cluster by cluster, counting columns instead of bytes.
 * The plain, ellipsis and tagged printers find a start column from the alignment and share one
 * loop that stops at the right edge; the masked printer steps through the clusters itself. The
 * printers return the columns they advanced, so a caller can place what follows.
 */
#include "tui/draw.h"

#include "core/width.h"
#include "tui/tags.h"

namespace bl::tui {

namespace {

// Draws the clusters of text from column x while they fit before limit.
// Returns the column after the last one drawn.
int PutRun(term::Screen& screen, std::string_view text, int x, int y, int limit, term::Style style) {
  while (!text.empty() && x < limit) {
    Cluster c = NextCluster(text);
    // A cluster of no bytes would leave text unchanged and the loop would never end.
    if (c.bytes == 0) break;
    text.remove_prefix(c.bytes);
    if (c.width == 0) continue;  // a control character: nothing to show
    // With one column left, a two-cell cluster ends the run and that column keeps its old content.
    if (x + c.width > limit) break;
    std::u32string_view marks(c.marks);
    screen.SetContent(x, y, c.base, std::span<const char32_t>(marks.data(), marks.size()), style);
    x += c.width;
  }
  return x;
}

// Text at least as wide as the field starts at its left edge and is cut on the right. Centring
// rounds down: 5 cells in 10 give 2, leaving 3 on the right.
int Offset(int content, int width, Align align) {
  if (content >= width) return 0;
  switch (align) {
    case Align::kLeft: return 0;
    case Align::kCenter: return (width - content) / 2;
    case Align::kRight: return width - content;
  }
  return 0;
}

}  // namespace

void FillRect(term::Screen& screen, int x, int y, int w, int h, term::Style style) {
  for (int r = y; r < y + h; r++) {
    for (int c = x; c < x + w; c++) screen.SetContent(c, r, U' ', {}, style);
  }
}

int PrintPlain(term::Screen& screen, std::string_view text, int x, int y, int width, term::Style style, Align align) {
  if (width <= 0) return 0;
  int start = x + Offset(StringWidth(text), width, align);
  return PutRun(screen, text, start, y, x + width, style) - start;
}

int PrintEllipsis(term::Screen& screen, std::string_view text, int x, int y, int width, term::Style style,
                  Align align) {
  if (width <= 0) return 0;
  int w = StringWidth(text);
  if (w <= width) return PrintPlain(screen, text, x, y, width, style, align);
  // One cell is kept for the ellipsis: "abcdef" in width 4 becomes "abc…" and 4 is returned.
  std::string_view cut = TruncateToWidth(text, width - 1);
  int end = PutRun(screen, cut, x, y, x + width - 1, style);
  screen.SetContent(end, y, U'…', {}, style);
  return end + 1 - x;
}

int PrintTagged(term::Screen& screen, std::string_view text, int x, int y, int width, term::Style base, Align align) {
  if (width <= 0) return 0;
  int start = x + (align == Align::kLeft ? 0 : Offset(TaggedWidth(text), width, align));
  int limit = x + width;
  int col = start;
  term::Style style = base;
  TagTokenizer tok(text);
  TagToken t;
  while (col < limit && tok.Next(t)) {
    if (t.is_tag) {
      style = t.change.Apply(style, base);
    } else {
      col = PutRun(screen, t.text, col, y, limit, style);
    }
  }
  return col - start;
}

int PrintMasked(term::Screen& screen, std::string_view text, char32_t mask, int x, int y, int width,
                term::Style style) {
  int n = 0;
  while (!text.empty() && n < width) {
    Cluster c = NextCluster(text);
    if (c.bytes == 0) break;
    text.remove_prefix(c.bytes);
    screen.SetContent(x + n, y, mask, {}, style);
    // Counts clusters, so a wide character also takes one column.
    n++;
  }
  return n;
}

}  // namespace bl::tui
