// A terminal device in memory, for tests: what is written is recorded,
// input is fed by the test, the window size is set by the test (calling the
// resize callback as SIGWINCH would), and Start/Stop are counted. Read
// blocks like the real device until input, Drain or Close.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "term/tty.h"

namespace bl::term {

class MemoryTty : public Tty {
 public:
  explicit MemoryTty(int width = 80, int height = 24);

  Error Start() override;
  Error Stop() override;
  Error Drain() override;
  Error Close() override;
  IOResult Read(std::span<uint8_t> buf) override;
  IOResult Write(std::string_view data) override;
  Result<WindowSize> GetWindowSize() override;
  void NotifyResize(std::function<void()> cb) override;

  // Input for Read.
  void Feed(std::string_view bytes);
  // The next Read (once the fed input is used up) fails with err.
  void FailRead(Error err);
  // Changes the size and calls the resize callback on this thread.
  void Resize(int width, int height);

  // Everything written so far; TakeOutput also forgets it.
  std::string Output() const;
  std::string TakeOutput();
  // How many Write calls there were.
  int Writes() const;
  int Starts() const;
  int Stops() const;
  bool Raw() const;  // started and not stopped
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string input_;
  Error read_err_;
  std::string output_;
  int writes_ = 0;
  int starts_ = 0;
  int stops_ = 0;
  bool raw_ = false;
  bool draining_ = false;
  bool closed_ = false;
  WindowSize size_;
  std::function<void()> resize_cb_;
};

}  // namespace bl::term
