/*
 * Answers /rest/stream by finding the song named by the id parameter, copying its entry under the
 * mutex, and acting out the fault stored with it. Faults that replace the whole answer return
 * early. The others change the bytes, the start offset or the announced length, and a content
 * provider then sends the body piece by piece. The server is captured by reference, so it has to
 * outlive the handler and its answers.
 */
#include "support/fault_media.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace bl::testing {

namespace {

using namespace std::chrono_literals;

// Waits out a stall: until it is over, the server stops, or the client has
// gone (so that a stalled answer never holds a server thread for nothing).
void Stall(const FakeServer& server, std::chrono::milliseconds d, httplib::DataSink* sink) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    // Checked each round, so a client that hangs up ends the stall after about one sleep. With a
    // null sink there is no client to probe.
    if (sink && !sink->is_writable()) return;
    if (!server.SleepUnlessStopped(10ms)) return;
  }
}

// Keeps stats.active raised for one scope, whichever return leaves it. The provider creates one
// per call, so the count falls back between pieces.
struct Active {
  explicit Active(FaultStats& s) : stats(s) { stats.active++; }
  ~Active() { stats.active--; }
  FaultStats& stats;
};

}  // namespace

std::string FailedXML(int code, const std::string& message) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="failed" version="1.16.1">)"
         R"(<error code=")" +
         std::to_string(code) + R"(" message=")" + message + R"("/></subsonic-response>)";
}

FaultyMedia::FaultyMedia(FakeServer& server) : server_(server) {
  server_.Handle("/rest/stream", Handler());
}

void FaultyMedia::Put(const std::string& id, std::string data, StreamFault fault) {
  std::lock_guard l(state_->mu);
  // An answer under way shares ownership of the old bytes, so replacing a song does not disturb
  // it.
  state_->songs[id] = Song{std::make_shared<const std::string>(std::move(data)), fault};
}

void FaultyMedia::SetFault(const std::string& id, StreamFault fault) {
  std::lock_guard l(state_->mu);
  // Put the song first: operator[] creates a missing entry, and its data pointer is null.
  state_->songs[id].fault = fault;
}

FakeServer::Handler FaultyMedia::Handler() {
  return [state = state_, &server = server_](const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib would apply the parsed ranges itself. With them cleared, the raw header read
    // below decides status and offset.
    const_cast<httplib::Request&>(req).ranges.clear();
    FaultStats* stats = &state->stats;
    stats->requests++;
    Song song;
    {
      std::lock_guard l(state->mu);
      auto it = state->songs.find(req.get_param_value("id"));
      if (it == state->songs.end()) {
        res.status = 404;
        return;
      }
      // Copied so that the lock is not held during a stall, and a later SetFault cannot change
      // this answer halfway.
      song = it->second;
    }
    std::string range = req.get_header_value("Range");
    StreamFault f = song.fault;
    if (f.only_ranged && range.empty()) f = StreamFault{};
    using K = StreamFault::Kind;
    switch (f.kind) {
      case K::kStallHeaders: {
        Active a(*stats);
        stats->stalls++;
        Stall(server, f.stall_for, nullptr);
        res.status = 503;
        return;
      }
      case K::kStatus: res.status = f.status; return;
      case K::kEnvelopeJSON:
        res.status = 200;
        res.set_content(FakeServer::FailedBody(70, "Song not found"), "application/json");
        return;
      case K::kEnvelopeXML:
        res.status = 200;
        res.set_content(FailedXML(70, "Song not found"), "text/xml; charset=utf-8");
        return;
      default: break;
    }
    auto data = song.data;
    if (f.kind == K::kGarbage) {
      // The stored string is shared with other requests, so the damage goes into a copy. With at
      // 100 and length 50, a 120-byte file is damaged from byte 100 to 119.
      std::string damaged = *data;
      // The fixed seed repeats the same noise on every request, so a seek sees the same damage as
      // a full read.
      uint32_t x = 12345;
      for (int64_t i = f.at; i < std::min<int64_t>(f.at + f.length, static_cast<int64_t>(damaged.size())); i++) {
        x = x * 1103515245 + 12345;
        damaged[static_cast<size_t>(i)] = static_cast<char>(x >> 16);
      }
      data = std::make_shared<const std::string>(std::move(damaged));
    }
    int64_t size = static_cast<int64_t>(data->size());
    int64_t from = 0;
    // Only the start counts: "bytes=500-599" gives 500, and the answer runs to the end of the
    // file.
    if (range.rfind("bytes=", 0) == 0) from = std::strtoll(range.c_str() + 6, nullptr, 10);
    if (from >= size && from > 0) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // Done after the 416 check, so a start past the end is still refused. Content-Range below then
    // also says 0.
    if (f.kind == K::kRangeFromZero) from = 0;
    // For 1000 bytes read from 400 with length 50, this announces 650 while only 600 exist.
    int64_t announced = size - from + (f.kind == K::kLongerThanItIs ? f.length : 0);
    if (!range.empty()) {
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    } else {
      res.status = 200;
    }
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(static_cast<size_t>(announced), "audio/mpeg",
                             [&server, data, from, f, state](size_t offset, size_t length, httplib::DataSink& sink) {
                               FaultStats* stats = &state->stats;
                               Active a(*stats);
                               int64_t pos = from + static_cast<int64_t>(offset);
                               int64_t end = static_cast<int64_t>(data->size());
                               int64_t limit = end;
                               // A stall comes `at` bytes into each answer; a cut at a place in the file.
                               int64_t fault_at = f.kind == K::kStallBody ? from + f.at : f.at;
                               // Equality has to count: pieces end exactly on fault_at, and the
                               // next call starts there. Once past it the test fails, so an answer
                               // stalls only once.
                               if ((f.kind == K::kStallBody || f.kind == K::kCut) && pos <= fault_at)
                                 limit = std::min(limit, fault_at);
                               if (pos >= limit) {
                                 if (f.kind == K::kStallBody && pos == fault_at) {
                                   stats->stalls++;
                                   Stall(server, f.stall_for, &sink);
                                   if (server.Stopping() || !sink.is_writable()) return false;
                                   limit = end;
                                 } else {
                                   return false;  // cut short of what was announced
                                 }
                               }
                               // Never crosses limit: with limit 20000 and pos 0, the calls send
                               // 16384 and then 3616 bytes.
                               int64_t n = std::min<int64_t>({static_cast<int64_t>(length), limit - pos, 16 * 1024});
                               if (n <= 0) return false;
                               return sink.write(data->data() + pos, static_cast<size_t>(n));
                             });
  };
}

}  // namespace bl::testing
