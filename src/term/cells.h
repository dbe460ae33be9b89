// The grid of cells behind a screen: what the program drew (current) and,
// for the terminal screen, what the terminal is known to show (last).
// Keeps wide characters consistent: a wide character owns the cell to its
// right, and overwriting either half of it blanks the other half.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "term/screen.h"

namespace bl::term {

class CellBuffer {
 public:
  struct Cell {
    char32_t mainc = U' ';
    std::u32string combining;
    Style style;
    // 1 narrow, 2 the left half of a wide character, 0 its right half.
    uint8_t width = 1;
    friend bool operator==(const Cell& a, const Cell& b) = default;
  };

  // Marks stored per cell at most; more are dropped.
  static constexpr size_t kMaxCombining = 8;

  void Resize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  void Set(int x, int y, char32_t mainc, std::span<const char32_t> combining, Style style);
  void Fill(char32_t c, Style style);
  const Cell& At(int x, int y) const { return cur_[Index(x, y)]; }

  // The diffing side: whether cell (x, y) must be sent, and recording that
  // it was. Invalidate forgets what the terminal shows.
  bool Dirty(int x, int y) const;
  void MarkShown(int x, int y);
  void Invalidate();

  // What SetContent stores for a character: U+FFFD for invalid code points
  // and controls, a blank for NUL and for a lone zero-width character.
  static char32_t Sanitize(char32_t r);

  CellContent Content(int x, int y) const;

 private:
  size_t Index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
  }
  void Blank(int x, int y);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cur_;
  std::vector<Cell> last_;
  std::vector<bool> known_;
};

}  // namespace bl::term
