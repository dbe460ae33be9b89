/*
 * Holds the drawn grid and finds which cells differ from what the terminal shows. Set and Fill
 * change the current cells; for a cell that Dirty reports, the caller sends it and then calls
 * MarkShown, which copies it into the last-shown grid. Resize and Invalidate drop that knowledge,
 * so each cell counts as dirty again. Set and Content check their coordinates, while At, Dirty and
 * MarkShown need a position inside the grid.
 */
#include "term/cells.h"

#include <algorithm>

#include "core/utf8_decode.h"
#include "core/width.h"

namespace bl::term {

void CellBuffer::Resize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == width_ && height == height_) return;
  std::vector<Cell> next(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < std::min(height, height_); ++y) {
    for (int x = 0; x < std::min(width, width_); ++x) {
      // Index still uses the old width_ here, so the members may change only after the copy.
      next[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = std::move(cur_[Index(x, y)]);
    }
    // A wide character cut at the new right edge loses its right half.
    if (width < width_ && width > 0) {
      Cell& edge = next[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(width - 1)];
      if (edge.width == 2) {
        edge.mainc = U' ';
        edge.combining.clear();
        edge.width = 1;
      }
    }
  }
  cur_ = std::move(next);
  width_ = width;
  height_ = height;
  last_.assign(cur_.size(), Cell{});
  // Without this, a blank cell would equal the blank last_ and not be sent, whatever the terminal
  // shows.
  known_.assign(cur_.size(), false);
}

// Leaves zero-width characters alone; Set replaces them, because it may still keep the mark.
char32_t CellBuffer::Sanitize(char32_t r) {
  if (r == 0) return U' ';
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return kRuneError;
  return r;
}

void CellBuffer::Blank(int x, int y) {
  Cell& c = cur_[Index(x, y)];
  c.mainc = U' ';
  c.combining.clear();
  c.width = 1;
}

void CellBuffer::Set(int x, int y, char32_t mainc, std::span<const char32_t> combining, Style style) {
  if (!Contains(x, y)) return;
  Cell next;
  next.style = style;
  char32_t r = Sanitize(mainc);
  int w = RuneWidth(r);
  if (w == 0) {
    // A mark (or other zero-width character) with no base: on a blank.
    if (IsCombining(r)) next.combining.push_back(r);
    r = U' ';
    w = 1;
  }
  next.mainc = r;
  for (char32_t m : combining) {
    // A lone mark stored above counts towards the limit too.
    if (next.combining.size() >= kMaxCombining) break;
    if (m > 0x10FFFF || (m >= 0xD800 && m <= 0xDFFF)) continue;
    if (IsCombining(m)) next.combining.push_back(m);
  }
  if (w == 2 && x == width_ - 1) {
    // No room for the right half.
    next.mainc = U' ';
    next.combining.clear();
    w = 1;
  }
  next.width = static_cast<uint8_t>(w);

  // Keep the neighbours whole: a wide character whose half we cover loses
  // its other half.
  Cell& old = cur_[Index(x, y)];
  if (old.width == 0 && x > 0) Blank(x - 1, y);
  // When the new character is wide, the code below overwrites the right half anyway.
  if (old.width == 2 && w == 1 && x + 1 < width_) Blank(x + 1, y);
  if (w == 2) {
    Cell& right = cur_[Index(x + 1, y)];
    // With a wide character in columns 3 and 4, setting another at column 2 covers column 3, so
    // column 4 is blanked.
    if (right.width == 2 && x + 2 < width_) Blank(x + 2, y);
    right.mainc = 0;
    right.combining.clear();
    right.style = style;
    right.width = 0;
  }
  cur_[Index(x, y)] = std::move(next);
}

void CellBuffer::Fill(char32_t c, Style style) {
  char32_t r = Sanitize(c);
  // Each cell is filled on its own, so a character of any other width becomes a blank.
  if (RuneWidth(r) != 1) r = U' ';
  for (Cell& cell : cur_) {
    cell.mainc = r;
    cell.combining.clear();
    cell.style = style;
    cell.width = 1;
  }
}

bool CellBuffer::Dirty(int x, int y) const {
  size_t i = Index(x, y);
  return !known_[i] || !(cur_[i] == last_[i]);
}

void CellBuffer::MarkShown(int x, int y) {
  size_t i = Index(x, y);
  last_[i] = cur_[i];
  known_[i] = true;
}

void CellBuffer::Invalidate() {
  known_.assign(cur_.size(), false);
}

// Outside the grid this is a default CellContent; the right half of a wide character gives mainc 0
// and width 0.
CellContent CellBuffer::Content(int x, int y) const {
  CellContent out;
  if (!Contains(x, y)) return out;
  const Cell& c = At(x, y);
  out.mainc = c.mainc;
  out.combining.assign(c.combining.begin(), c.combining.end());
  out.style = c.style;
  out.width = c.width;
  return out;
}

}  // namespace bl::term
