/*
 * Runs an httplib server on its own thread and routes GET, POST, PUT and DELETE requests through
 * Dispatch, which records the request, waits out the latency and calls the handler registered for
 * the path. Tests add handlers and read the records from their own threads while workers serve, so
 * both are guarded by mu_. The same mutex backs the condition variable that lets Stop wake stalled
 * handlers before it joins the thread.
 */
#include "support/fake_server.h"

#include <stdexcept>

namespace bl::testing {

std::string RecordedRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::vector<std::string> RecordedRequest::ParamValues(const std::string& name) const {
  std::vector<std::string> out;
  // Equal keys in a multimap keep their insertion order, so the values come out in the order they
  // were added.
  auto [lo, hi] = params.equal_range(name);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return headers.find(name) != headers.end();
}

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);  // httplib::Headers compares names case-insensitively
  return it == headers.end() ? std::string() : it->second;
}

std::string RecordedRequest::RawQuery() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

FakeServer::FakeServer() {
  // Enough workers that tests holding several stalled streams still get
  // their other requests served.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_keep_alive_timeout(2);
  server_.set_keep_alive_max_count(1000);
  server_.set_tcp_nodelay(true);
  // One catch-all route per method: paths are looked up in handlers_ on each request, which is
  // what lets Handle add or replace one while the server runs.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Delete(".*", dispatch);
  port_ = server_.bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts, so there is nothing to join.
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  // The socket already listens, so requests queue until the loop accepts.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // httplib's stop() does nothing until the loop has started: a server
  // stopped sooner would never end and its destructor would hang.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  Stop();
}

void FakeServer::Stop() {
  {
    // Set under the mutex so that a sleeper cannot test the flag, miss the notification and then
    // wait its full time.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Must come before the join: the server thread ends only after its workers do, and they may be
  // inside SleepUnlessStopped. A second Stop finds the thread no longer joinable and skips the
  // join.
  stop_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::Handle(const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[path] = std::move(h);
}

void FakeServer::Reply(const std::string& path, int status, std::string body, std::string content_type) {
  // The handler owns the body and content type, so it can answer any number of requests after
  // Reply has returned.
  Handle(path, [status, body = std::move(body), ct = std::move(content_type)](const httplib::Request&,
                                                                              httplib::Response& res) {
    res.status = status;
    res.set_content(body, ct.c_str());
  });
}

void FakeServer::ReplyOK(const std::string& path, const std::string& payload) {
  std::string body = R"({"subsonic-response":{"status":"ok","version":"1.16.1")";
  // The comma belongs to the payload: with none, the envelope closes right after the version.
  if (!payload.empty()) body += "," + payload;
  body += "}}";
  Reply(path, 200, std::move(body));
}

std::string FakeServer::FailedBody(int code, const std::string& message) {
  return R"({"subsonic-response":{"status":"failed","version":"1.16.1","error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("}}})";
}

void FakeServer::SetLatency(std::chrono::milliseconds d) {
  latency_ms_ = d.count();
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, so the caller can walk it while new requests are being
  // recorded.
  return requests_;
}

std::vector<RecordedRequest> FakeServer::RequestsTo(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeServer::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

RecordedRequest FakeServer::LastRequest() const {
  std::lock_guard lk(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void FakeServer::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

bool FakeServer::SleepUnlessStopped(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  // wait_for releases mu_ while it waits, so other requests are still recorded and served. It
  // returns the predicate's value, true when stopping, hence the negation.
  return !stop_cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

void FakeServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  // A copy of the handler, so that it runs without mu_ held. It may then stall, or call
  // SleepUnlessStopped or Handle, which lock the same non-recursive mutex, and replacing it
  // meanwhile does not disturb this call.
  Handler h;
  {
    std::lock_guard lk(mu_);
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // A request sent to a proxy names the whole URL; handlers are found by
    // its path alone.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (rec.path.rfind(scheme, 0) == 0) {
        auto slash = rec.path.find('/', scheme.size());
        rec.path = slash == std::string::npos ? "/" : rec.path.substr(slash);
      }
    }
    rec.target = req.target;
    rec.params = req.params;
    rec.headers = req.headers;
    rec.remote_port = req.remote_port;
    // Recorded before the latency and the handler, so a test can see a request whose answer is
    // still held back, and unknown paths are counted too.
    requests_.push_back(std::move(rec));
    // Reads the path from the stored record, since rec has just been moved from.
    auto it = handlers_.find(requests_.back().path);
    if (it != handlers_.end()) h = it->second;
  }
  // Outside the lock, so delayed requests wait side by side. The result is ignored: a stop cuts
  // the delay short, and the request is still answered.
  if (int64_t ms = latency_ms_.load(); ms > 0) SleepUnlessStopped(std::chrono::milliseconds(ms));
  if (!h) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    return;
  }
  h(req, res);
}

}  // namespace bl::testing
