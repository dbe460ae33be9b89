/*
 * One mutex guards the whole state, so a test thread can feed input, resize and inspect output
 * while another thread sits in Read. Read sleeps on the condition variable; Feed, FailRead, Drain
 * and Close each change state under the lock, then wake it.
 */
#include "term/memory_tty.h"

#include <cstring>

namespace bl::term {

MemoryTty::MemoryTty(int width, int height) {
  size_.width = width;
  size_.height = height;
}

Error MemoryTty::Start() {
  std::lock_guard lock(mu_);
  // A refused start is not counted, whereas Stop counts even after Close.
  if (closed_) return ErrClosed;
  ++starts_;
  raw_ = true;
  draining_ = false;
  return {};
}

Error MemoryTty::Stop() {
  std::lock_guard lock(mu_);
  ++stops_;
  raw_ = false;
  return {};
}

Error MemoryTty::Drain() {
  {
    std::lock_guard lock(mu_);
    // Stays set until the next Start, so until then a Read with no input returns an empty result
    // instead of blocking.
    draining_ = true;
  }
  cv_.notify_all();
  return {};
}

Error MemoryTty::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    raw_ = false;
  }
  cv_.notify_all();
  return {};
}

IOResult MemoryTty::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !input_.empty() || read_err_ || draining_ || closed_; });
  // Fed bytes win over close, error and drain, so nothing queued is lost: 10 bytes read through a
  // 4-byte buffer come out as 4, 4 and 2.
  if (!input_.empty()) {
    size_t n = std::min(buf.size(), input_.size());
    std::memcpy(buf.data(), input_.data(), n);
    input_.erase(0, n);
    return {n, {}};
  }
  if (closed_) return {0, ErrClosed};
  if (read_err_) {
    Error e = read_err_;
    // Cleared so that one FailRead fails one Read; the next blocks again.
    read_err_ = Error();
    return {0, e};
  }
  return {};
}

IOResult MemoryTty::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, ErrClosed};
  output_.append(data);
  ++writes_;
  return {data.size(), {}};
}

Result<WindowSize> MemoryTty::GetWindowSize() {
  std::lock_guard lock(mu_);
  return size_;
}

void MemoryTty::NotifyResize(std::function<void()> cb) {
  std::lock_guard lock(mu_);
  resize_cb_ = std::move(cb);
}

void MemoryTty::Feed(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    input_.append(bytes);
  }
  cv_.notify_all();
}

void MemoryTty::FailRead(Error err) {
  {
    std::lock_guard lock(mu_);
    read_err_ = std::move(err);
  }
  cv_.notify_all();
}

void MemoryTty::Resize(int width, int height) {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    size_.width = width;
    size_.height = height;
    // Copied under the lock but called after its release, because a callback that calls
    // GetWindowSize would otherwise deadlock on mu_.
    cb = resize_cb_;
  }
  if (cb) cb();
}

std::string MemoryTty::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string MemoryTty::TakeOutput() {
  std::lock_guard lock(mu_);
  std::string out;
  out.swap(output_);
  return out;
}

int MemoryTty::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

int MemoryTty::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

int MemoryTty::Stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

bool MemoryTty::Raw() const {
  std::lock_guard lock(mu_);
  return raw_;
}

bool MemoryTty::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace bl::term
