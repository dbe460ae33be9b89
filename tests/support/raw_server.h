// A loopback TCP server for tests that need bytes no HTTP library would
// send: a hostile reason phrase, a malformed head, a body cut anywhere.
// Each connection's raw request head goes to a handler that writes
// whatever it likes; handlers that wait must use WaitStop so the server
// can end them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bl::testing {

class RawServer {
 public:
  using Handler = std::function<void(RawServer& srv, int fd, const std::string& head)>;

  explicit RawServer(Handler h);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string URL(const std::string& path = "") const;
  // Waits until the server stops or d passes; true when stopping.
  bool WaitStop(std::chrono::milliseconds d);
  std::vector<std::string> Heads();
  // Writes all of data; false when the peer has gone.
  static bool Send(int fd, std::string_view data);

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<std::string> heads_;
};

}  // namespace bl::testing
