/*
 * Builds the handler that answers each stream request with a full 200, a 206 or 416 for a byte
 * range, or a chunked transcoded stream. The handler only counts the request, sets the headers and
 * installs a content provider; httplib then calls that provider again and again, and each call
 * passes through Send, which waits, writes one piece and adds to the byte count. The server is
 * captured by reference, so it must outlive the handler.
 */
#include "support/media_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace bl::testing {

namespace {

// Hands out data from offset on in pieces, no faster than the link allows.
bool Send(const FakeServer& server, const std::string& data, size_t offset, size_t length, int64_t bps,
          httplib::DataSink& sink, MediaStats* stats) {
  constexpr size_t kPiece = 16 * 1024;
  // The inner min keeps the subtraction from wrapping when offset lies past the end; n is then 0
  // and nothing is written.
  size_t n = std::min({length, kPiece, data.size() - std::min(offset, data.size())});
  if (n == 0) return true;
  if (bps > 0) {
    // A full piece of 16384 bytes at 2,500,000 bytes per second gives 6553 microseconds, so a 6 ms
    // wait before the write; short pieces still wait 1 ms.
    auto us = static_cast<int64_t>(n) * 1'000'000 / bps;
    // Returning false makes httplib abandon the response, so a slow transfer cannot hold up a
    // stopping server.
    if (!server.SleepUnlessStopped(std::chrono::milliseconds(std::max<int64_t>(us / 1000, 1)))) return false;
  }
  if (!sink.write(data.data() + offset, n)) return false;
  if (stats) stats->bytes_sent += static_cast<int64_t>(n);
  return true;
}

}  // namespace

FakeServer::Handler MediaHandler(const FakeServer& server, std::shared_ptr<const std::string> body, MediaOptions opts,
                                 std::shared_ptr<MediaStats> stats) {
  return [&server, body, opts, stats](const httplib::Request& req, httplib::Response& res) {
    // httplib would slice the body by itself; the Range header is read here.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string range = req.get_header_value("Range");
    int64_t seconds = 0;
    // atoll yields 0 for text that is not a number, which is then handled like a missing offset.
    if (req.has_param("timeOffset")) seconds = std::atoll(req.get_param_value("timeOffset").c_str());
    if (stats) {
      stats->requests++;
      if (!range.empty()) stats->ranged++;
      if (seconds > 0) stats->time_offset++;
    }
    // The providers run after this call has returned. The raw pointer stays good because the
    // handler's own closure holds the shared_ptr.
    MediaStats* st = stats.get();
    const int64_t bps = opts.bytes_per_second;
    if (opts.ranges == MediaOptions::Ranges::kTranscode) {
      auto data = body;
      if (seconds > 0 && opts.from_seconds) data = std::make_shared<const std::string>(opts.from_seconds(seconds));
      res.status = 200;
      res.set_header("Accept-Ranges", "none");
      res.set_chunked_content_provider(opts.content_type,
                                       [&server, data, bps, st](size_t offset, httplib::DataSink& sink) {
                                         // A chunked response has no length to tell httplib where
                                         // it ends, so the provider must call done itself.
                                         if (offset >= data->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return Send(server, *data, offset, data->size() - offset, bps, sink, st);
                                       });
      return;
    }
    size_t from = 0;
    if (opts.ranges == MediaOptions::Ranges::kHonour && range.rfind("bytes=", 0) == 0) {
      from = std::strtoull(range.c_str() + 6, nullptr, 10);
      // Past this check from is below the body size, so neither size - 1 nor size - from can wrap.
      if (from >= body->size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
        return;
      }
      res.status = 206;
      // Only the start of the range is used: "bytes=100-199" on a 1000-byte body is answered with
      // "bytes 100-999/1000".
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body->size() - 1) + "/" +
                                          std::to_string(body->size()));
    } else {
      res.status = 200;
    }
    if (opts.ranges == MediaOptions::Ranges::kHonour) res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(body->size() - from, opts.content_type,
                             [&server, body, from, bps, st](size_t offset, size_t length, httplib::DataSink& sink) {
                               // httplib counts offset from the start of the response, so from is
                               // added to reach the place in the body.
                               return Send(server, *body, from + offset, length, bps, sink, st);
                             });
  };
}

}  // namespace bl::testing
