// A stream endpoint that misbehaves on purpose, for the engine's fault
// tests: stalls before the headers or inside the body, bodies cut short or
// announced longer than they are, damaged bytes, error statuses, ranges
// answered from byte 0, and the server's error envelope with status 200.
// Faults are set per song and apply from the next request on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/fake_server.h"

namespace bl::testing {

struct StreamFault {
  enum class Kind {
    kNone,
    kStallHeaders,    // no answer at all for stall_for
    kStallBody,       // each body stops `at` bytes in for stall_for, then goes on
    kCut,             // the body ends at `at`, short of its announced length
    kLongerThanItIs,  // the whole file, announced `length` bytes longer
    kGarbage,         // `length` bytes from `at` replaced by noise
    kStatus,          // answered with `status` and no body
    kRangeFromZero,   // a ranged request answered 206 with the body from byte 0
    kEnvelopeJSON,    // 200 with the server's JSON error envelope
    kEnvelopeXML,     // 200 with the server's XML error envelope
  };
  Kind kind = Kind::kNone;
  int64_t at = 0;
  int64_t length = 0;
  int status = 500;
  // Only requests with a Range header (seeks), not the opening one.
  bool only_ranged = false;
  std::chrono::milliseconds stall_for{60000};
};

// What the endpoint has seen and is doing, for tests that wait on it.
struct FaultStats {
  std::atomic<int> requests{0};
  std::atomic<int> stalls{0};  // stalls reached
  std::atomic<int> active{0};  // answers still being sent (stalled ones too)
};

class FaultyMedia {
 public:
  explicit FaultyMedia(FakeServer& server);
  // Serves data as song id, with fault (replacing an earlier one).
  void Put(const std::string& id, std::string data, StreamFault fault = {});
  void SetFault(const std::string& id, StreamFault fault);
  // The handler for "/rest/stream"; installed by the constructor.
  FakeServer::Handler Handler();

  FaultStats& stats() { return state_->stats; }

 private:
  struct Song {
    std::shared_ptr<const std::string> data;
    StreamFault fault;
  };
  // Shared with the handler: a test may drop this object while the server
  // still answers a late request.
  struct State {
    std::mutex mu;
    std::map<std::string, Song> songs;
    FaultStats stats;
  };
  FakeServer& server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The server's failed-call envelope in XML.
std::string FailedXML(int code, const std::string& message);

}  // namespace bl::testing
