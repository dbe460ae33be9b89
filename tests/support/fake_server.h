// An in-process HTTP server on 127.0.0.1 for tests that need exact faults:
// handlers get the whole httplib request and response (status, headers,
// chunked or sized content providers that can stall or cut a body), every
// request is recorded, and an optional latency delays each answer.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bl::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;                                // without the query
  std::string target;                              // path and raw query, as sent
  std::multimap<std::string, std::string> params;  // decoded query parameters
  httplib::Headers headers;
  int remote_port = 0;  // the client's side of the connection: equal ports, same connection

  bool HasParam(const std::string& name) const { return params.count(name) > 0; }
  // The first value of name, or "".
  std::string Param(const std::string& name) const;
  // Every value of name, in order.
  std::vector<std::string> ParamValues(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The first value of the header (case-insensitive name), or "".
  std::string Header(const std::string& name) const;
  // The raw query string (after "?"), or "".
  std::string RawQuery() const;
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts listening on a free port of 127.0.0.1 in a thread of its own.
  FakeServer();
  // Stops the server; stalled handlers should use SleepUnlessStopped.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Serves path (exact match, any method) with h; replaces an earlier
  // handler. May be called while the server runs. Unknown paths get 404.
  void Handle(const std::string& path, Handler h);
  // Serves path with a fixed status, content type and body.
  void Reply(const std::string& path, int status, std::string body, std::string content_type = "application/json");
  // Serves the Subsonic envelope {"subsonic-response":{"status":"ok",
  // "version":"1.16.1",<payload>}}; payload is inner JSON members ("" for none).
  void ReplyOK(const std::string& path, const std::string& payload = "");
  // The envelope of a failed call carrying the server's error (message is
  // put in as given, so it must need no JSON escaping).
  static std::string FailedBody(int code, const std::string& message);

  // Added before every answer (0 by default).
  void SetLatency(std::chrono::milliseconds d);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  std::vector<RecordedRequest> Requests() const;
  // Recorded requests whose path is path.
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  size_t RequestCount() const;
  // The last recorded request (an empty record when there is none).
  RecordedRequest LastRequest() const;
  void ClearRequests();

  // Sleeps for d, or less when the server is stopping; true when it slept
  // the whole time. Handlers and content providers that stall use it.
  bool SleepUnlessStopped(std::chrono::milliseconds d) const;
  bool Stopping() const { return stopping_.load(); }

  // Stops accepting and waits for the server thread (the destructor does it).
  void Stop();

  httplib::Server& Raw() { return server_; }

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> latency_ms_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable stop_cv_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace bl::testing
