/*
 * Works out the side pane widths, trimming the wider one first so that the middle keeps its room.
 */
#include "ui/pane_widths.h"

#include <algorithm>

namespace bl::ui {

int Bounded(int v) {
  return std::clamp(v, 10, 1000);
}

std::pair<int, int> ApplyPaneWidths(PaneWidths& w, int total) {
  int l = Bounded(w.library);
  int q = Bounded(w.queue);
  if (total < 1) return {l, q};
  w.area = total;
  int third = total / 3;
  if (!w.custom) {
    l = std::max(third, 26);
    w.library = w.queue = q = l;
  }
  if (total >= 44) {
    l = std::min(l, total - 34);
    q = std::min(q, total - 34);
    // Custom widths 40 and 40 in 80 columns shrink by turns, Queue first, to 28 and 28, which is
    // 80 - 24.
    while (l + q > total - 24) {
      if (q < l && l > 10) {
        l--;
      } else if (q > 10) {
        q--;
      } else if (l > 10) {
        l--;
      } else {
        break;
      }
    }
  } else {
    l = q = third > 0 ? third : 1;
  }
  return {l, q};
}

}  // namespace bl::ui
