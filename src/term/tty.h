// The terminal device: the byte stream between the program and the
// terminal, plus the few controls a full-screen program needs. A program may
// put its own device in front of the real one (to rewrite input, say) by
// implementing this interface and passing every call but Read through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/reader.h"
#include "core/result.h"

namespace bl::term {

struct WindowSize {
  int width = 0;   // columns
  int height = 0;  // rows
  int pixel_width = 0;
  int pixel_height = 0;
};

class Tty : public Reader {
 public:
  ~Tty() override = default;

  // Puts the terminal in raw mode for the screen (no echo, no line editing,
  // no signal keys, no output processing), remembering the modes it had.
  virtual Error Start() = 0;
  // Puts back exactly the modes Start found.
  virtual Error Stop() = 0;
  // Waits until written output has reached the terminal and wakes a Read
  // that is blocked, which then returns 0 bytes and no error; until the next
  // Start, Read returns at once. Called before Stop so the input thread can
  // end.
  virtual Error Drain() = 0;
  // Releases the device; a blocked Read returns ErrClosed.
  virtual Error Close() = 0;

  // Blocks until at least one byte arrives (or Drain/Close), then returns
  // what is there. The real device, called again right after it returned
  // bytes, returns 0 bytes and no error when nothing more comes within a
  // short gap (50 ms): a wrapper holding the unfinished end of the input (a
  // lone ESC, part of a report) then knows it can hand it on.
  IOResult Read(std::span<uint8_t> buf) override = 0;
  // Writes all of data (retrying short writes); returns the bytes written.
  virtual IOResult Write(std::string_view data) = 0;

  virtual Result<WindowSize> GetWindowSize() = 0;
  // cb is called (from the thread that reads the device, never from a signal
  // handler) whenever the terminal's size may have changed. Replaces an
  // earlier callback; an empty function removes it.
  virtual void NotifyResize(std::function<void()> cb) = 0;
};

// Opens the controlling terminal of the process (/dev/tty).
Result<std::unique_ptr<Tty>> OpenDevTty();
// Uses an already open terminal descriptor; the device closes it when
// close_fd is set.
Result<std::unique_ptr<Tty>> NewDevTtyFromFd(int fd, bool close_fd);

}  // namespace bl::term
