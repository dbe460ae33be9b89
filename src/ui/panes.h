// The main screen's panes: the toolkit's tree, list, table and text view,
// each with the callbacks that pointer handling steps through (the wheel
// moves a pane's selection, a queue-click adds a song, a click on the
// now-playing bar seeks). The pointer handling itself sits in front of the
// toolkit's own in these classes.
#pragma once

#include <functional>
#include <utility>

#include "tui/list.h"
#include "tui/table.h"
#include "tui/text_view.h"
#include "tui/tree_view.h"

namespace bl::ui {

// Moves a pane's selection by a signed number of entries.
using WheelFn = std::function<void(int step)>;

class WheelTree : public tui::TreeView {
 public:
  WheelTree& SetWheelFunc(WheelFn fn) {
    wheel_ = std::move(fn);
    return *this;
  }
  const WheelFn& GetWheelFunc() const { return wheel_; }

 private:
  WheelFn wheel_;
};

class WheelList : public tui::List {
 public:
  WheelList& SetWheelFunc(WheelFn fn) {
    wheel_ = std::move(fn);
    return *this;
  }
  const WheelFn& GetWheelFunc() const { return wheel_; }

 private:
  WheelFn wheel_;
};

class WheelTable : public tui::Table {
 public:
  // Adds the song of a table row to the queue.
  using QueueFn = std::function<void(int row)>;

  WheelTable& SetWheelFunc(WheelFn fn) {
    wheel_ = std::move(fn);
    return *this;
  }
  const WheelFn& GetWheelFunc() const { return wheel_; }
  WheelTable& SetQueueFunc(QueueFn fn) {
    queue_ = std::move(fn);
    return *this;
  }
  const QueueFn& GetQueueFunc() const { return queue_; }

 private:
  WheelFn wheel_;
  QueueFn queue_;
};

// The now-playing bar.
class SeekBar : public tui::TextView {
 public:
  // Asks to seek to a fraction (0 to 1) of the track.
  using SeekFn = std::function<void(double fraction)>;

  SeekBar& SetSeekFunc(SeekFn fn) {
    seek_ = std::move(fn);
    return *this;
  }
  const SeekFn& GetSeekFunc() const { return seek_; }

 private:
  SeekFn seek_;
};

}  // namespace bl::ui
