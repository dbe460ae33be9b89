/*
 * Runs one thread that accepts connections and one thread per connection, which reads the request
 * head, records it and calls the handler. The mutex guards the stop flag, the open descriptors,
 * the connection threads and the recorded heads. Destruction wakes whatever blocks in accept, recv
 * or WaitStop and joins every thread, so a handler must return once the server is stopping.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace bl::testing {

RawServer::RawServer(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Once the acceptor has ended, no connection can be added behind the sweep below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock because Serve takes it again before it ends.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::string RawServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool RawServer::WaitStop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [this] { return stopping_; });
}

std::vector<std::string> RawServer::Heads() {
  std::lock_guard<std::mutex> l(mu_);
  return heads_;
}

bool RawServer::Send(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and kill the test
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RawServer::Serve(int fd) {
  std::string head;
  char c[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    // A peer that closes early still has its partial head recorded and handed to the handler.
    if (n <= 0) break;
    head.append(c, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    heads_.push_back(head);
  }
  handler_(*this, fd, head);
  ::shutdown(fd, SHUT_RDWR);
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number already reused.
  std::lock_guard<std::mutex> l(mu_);
  std::erase(fds_, fd);
  ::close(fd);
}

}  // namespace bl::testing
