// The mouse debug log: a file in the temporary directory that the mouse hook
// and the X10 translator write one line per event to, for finding out what a
// terminal really reports. Off unless BRASSLEAF_MOUSE_DEBUG is set.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace bl::ui {

inline constexpr std::string_view kMouseDebugVariable = "BRASSLEAF_MOUSE_DEBUG";
inline constexpr std::string_view kMouseLogName = "brassleaf-mouse.log";

class MouseLog {
 public:
  // Takes over an open, writable descriptor.
  explicit MouseLog(int fd) : fd_(fd) {}
  ~MouseLog();
  MouseLog(const MouseLog&) = delete;
  MouseLog& operator=(const MouseLog&) = delete;

  // One write per line, so that lines from the input thread and the event
  // loop never interleave; failures are ignored (the log is only a help).
  void WriteLine(std::string_view line);
  // Closes the file; later lines are dropped. Idempotent.
  void Close();
  bool IsOpen() const { return fd_.load() >= 0; }

 private:
  std::atomic<int> fd_;
};

// $TMPDIR/brassleaf-mouse.log, or /tmp/brassleaf-mouse.log when TMPDIR is
// unset or empty.
std::string MouseLogPath();

// Opens path for the log: created with mode 0600 when missing, emptied when
// present. The directory is usually shared with other users, so the name may
// have been planted: a link is not followed, and anything but a regular file
// with a single name that belongs to this user is refused (and left as it
// was) — otherwise another user could have us truncate one of our own files.
Result<std::shared_ptr<MouseLog>> OpenMouseLogAt(const std::string& path);

// The log when BRASSLEAF_MOUSE_DEBUG has a non-empty value, at MouseLogPath;
// nullptr when it is off or cannot be opened (nothing is reported: the
// program runs on without it).
std::shared_ptr<MouseLog> OpenMouseLog();

}  // namespace bl::ui
