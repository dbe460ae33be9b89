// The main screen on an in-memory screen against the in-process fake
// server, with a real player whose audio goes to a mixer nobody pulls (so a
// track that starts stays at its first moments).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "player/player.h"
#include "player/stream_source.h"
#include "subsonic/client.h"
#include "support/fake_server.h"
#include "support/fixtures.h"
#include "term/test_screen.h"
#include "ui/main_screen.h"

namespace bl::ui::testing {

using namespace std::chrono_literals;
using bl::testing::FakeServer;

// Holds the answers of a path back until opened (or destroyed).
class Gate {
 public:
  explicit Gate(FakeServer& s) : s_(s), state_(std::make_shared<State>()) {}
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Open() {
    std::lock_guard lk(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
  }
  // Serves path with the envelope around payload once the gate is open.
  void Hold(const std::string& path, const std::string& payload) {
    HoldBody(path, R"({"subsonic-response":{"status":"ok","version":"1.16.1")" +
                       (payload.empty() ? std::string() : "," + payload) + "}}");
  }
  // Serves path with body once the gate is open.
  void HoldBody(const std::string& path, std::string body) {
    s_.Handle(path, [st = state_, body](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lk(st->mu);
        st->cv.wait(lk, [&] { return st->open; });
      }
      res.set_content(body, "application/json");
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  FakeServer& s_;
  std::shared_ptr<State> state_;
};

class Harness {
 public:
  explicit Harness(int width = 100, int height = 24) : screen_(std::make_shared<term::TestScreen>(width, height)) {
    // A library that answers, with nothing in it, unless a test says more.
    server.ReplyOK("/rest/getArtists", R"("artists":{"index":[]})");
    server.ReplyOK("/rest/getPlaylists", R"("playlists":{"playlist":[]})");
    subsonic::Options o;
    o.base_url = server.URL();
    o.username = "alice";
    o.password = "secret";
    o.api_timeout = 5000ms;
    client = std::move(subsonic::Client::New(o)).value();
    mixer = std::make_shared<audio::Mixer>();
    auto m = mixer;
    player = player::Player::NewWithAudio(ctx, player::ClientSource(client),
                                          [m](std::shared_ptr<Reader> r) { return m->NewPlayer(std::move(r)); });
  }
  ~Harness() {
    IgnoreError(Stop());  // a test that cares about the outcome calls Stop itself
    ui.reset();
    player->Close();
  }

  // Builds the screen (which starts the first fetches) and runs it.
  void Start(bool mouse = false) {
    ui = std::make_unique<MainScreen>(ctx, client, player, mouse, screen_);
    done_ = std::async(std::launch::async, [this] { return ui->Run(); });
    ASSERT_TRUE(bl::testing::WaitUntil([&] { return screen_->ShowCount() > 0; }, 10s, 1ms));
  }
  // Quits the way a key does; the screen's error.
  Error Stop() {
    if (!done_.valid()) return {};
    ui->app().Stop();
    return done_.get();
  }
  // Waits for Run to return by itself.
  bool Ended(std::chrono::milliseconds limit) {
    return done_.valid() && done_.wait_for(limit) == std::future_status::ready;
  }
  Error Result() { return done_.get(); }

  // Runs fn on the event loop and returns its value.
  template <class F>
  auto OnLoop(F fn) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      ui->app().QueueUpdate(fn);
    } else {
      R out{};
      ui->app().QueueUpdate([&] { out = fn(); });
      return out;
    }
  }
  // Waits until every event sent so far has been handled and a frame drawn
  // after it.
  void Settle() {
    // An update queued now runs at the latest in the batch after the events
    // already queued; the second one after those have been handled.
    OnLoop([] {});
    OnLoop([] {});
    for (int i = 0; i < 2 && !ui->app().Stopped(); i++) {
      int shows = screen_->ShowCount();
      ui->app().Draw();
      bl::testing::WaitUntil([&] { return screen_->ShowCount() > shows; }, 2s, 1ms);
    }
  }

  // Keys go straight into the application's queue, so Settle knows they
  // are in.
  void Send(term::Key k, char32_t r = 0, uint8_t mods = term::kModNone) {
    term::KeyEvent ev;
    ev.key = k;
    ev.rune = r;
    ev.mods = mods;
    ui->app().QueueEvent(ev);
  }
  void Key(term::Key k, uint8_t mods = term::kModNone) {
    Send(k, 0, mods);
    Settle();
  }
  void Rune(char32_t r, uint8_t mods = term::kModNone) {
    Send(term::Key::kRune, r, mods);
    Settle();
  }
  void Ctrl(char32_t letter) {
    Send(term::Key::kCtrl, letter, term::kModCtrl);
    Settle();
  }
  void Type(std::string_view text) {
    for (char c : text) Send(term::Key::kRune, static_cast<unsigned char>(c));
    Settle();
  }
  // Resizes the terminal and waits for a frame of the new size.
  void Resize(int w, int h) {
    screen_->SetSize(w, h);
    bl::testing::WaitUntil([&] { return screen_->Pending() == 0; }, 2s, 1ms);
    Settle();
  }

  // The screen's text, rows without trailing blanks.
  std::string Text() const {
    std::string out;
    auto [w, h] = screen_->Size();
    for (int y = 0; y < h; y++) {
      std::string row = screen_->Row(y);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      out += row + "\n";
    }
    return out;
  }
  std::string Row(int y) const {
    std::string row = screen_->Row(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row;
  }
  std::string StatusRow() const { return Row(screen_->Size().second - 1); }
  // Waits until needle shows somewhere.
  bool WaitShown(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    return bl::testing::WaitUntil([&] { return screen_->Find(needle).first >= 0; }, limit, 2ms);
  }
  bool WaitStatus(const std::string& want, std::chrono::milliseconds limit = 5s) {
    return bl::testing::WaitUntil([&] { return StatusRow() == want; }, limit, 2ms);
  }

  term::TestScreen& screen() { return *screen_; }

  Context ctx = Context::Background();
  FakeServer server;
  std::shared_ptr<subsonic::Client> client;
  std::shared_ptr<audio::Mixer> mixer;
  std::shared_ptr<player::Player> player;
  std::unique_ptr<MainScreen> ui;

 private:
  std::shared_ptr<term::TestScreen> screen_;
  std::future<Error> done_;
};

}  // namespace bl::ui::testing
