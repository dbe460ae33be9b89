// Drives an mpv process over its JSON IPC socket, for benchmarks that put
// the engine side by side with it: load a URL, seek, and wait for the
// "playback-restart" event that mpv sends once sound (re)starts.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace bl::bench {

class Mpv {
 public:
  Mpv() = default;
  Mpv(const Mpv&) = delete;
  Mpv& operator=(const Mpv&) = delete;
  ~Mpv() { Stop(); }

  // Starts mpv idle, silent (null audio output, which keeps real time), no
  // configuration of the user's. False with the reason when it cannot.
  bool Start(std::string* why) {
    sock_ = (std::filesystem::temp_directory_path() / ("bl-mpv-" + std::to_string(getpid()) + ".sock")).string();
    std::filesystem::remove(sock_);
    pid_ = fork();
    if (pid_ == 0) {
      std::string ipc = "--input-ipc-server=" + sock_;
      execlp("mpv", "mpv", "--idle=yes", "--no-config", "--no-terminal", "--no-video", "--ao=null", ipc.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) {
      *why = "fork failed";
      return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      close(fd_);
      fd_ = -1;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "mpv exited at start (is it installed? bench/setup-mpv.sh)";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *why = "mpv's IPC socket never came up";
    return false;
  }

  void Command(const std::string& json) {
    std::string line = "{\"command\":" + json + "}\n";
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = write(fd_, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Drops events received so far.
  void Drain() {
    buf_.clear();
    char b[4096];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      if (read(fd_, b, sizeof b) <= 0) return;
    }
  }

  // Waits for the named event; false when limit passes first.
  bool WaitEvent(const std::string& name, std::chrono::milliseconds limit) {
    std::string needle = "\"event\":\"" + name + "\"";
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return false;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  void Stop() {
    if (fd_ >= 0) {
      Command("[\"quit\"]");
      close(fd_);
      fd_ = -1;
    }
    if (pid_ > 0) {
      int st = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
      pid_ = -1;
    }
    if (!sock_.empty()) std::filesystem::remove(sock_);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string sock_;
  std::string buf_;
};

}  // namespace bl::bench
