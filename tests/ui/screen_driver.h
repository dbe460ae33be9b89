// Runs a full-screen call (the prompt, the setup form) on a thread of its
// own over an in-memory screen, so a test can type at it and read what it
// shows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "support/fixtures.h"
#include "term/test_screen.h"

namespace bl::ui::testing {

// The screen's rows with trailing blanks removed, joined by '\n', without
// trailing empty rows.
inline std::string Trimmed(const term::TestScreen& s) {
  std::string out;
  int h = s.Size().second;
  for (int y = 0; y < h; y++) {
    std::string row = s.Row(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row;
    out += '\n';
  }
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  return out;
}

inline ::testing::AssertionResult SameScreen(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::string lit;
  size_t start = 0;
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    if (nl == std::string::npos) nl = got.size();
    lit += "      \"" + got.substr(start, nl - start) + "\\n\"\n";
    start = nl + 1;
  }
  return ::testing::AssertionFailure() << "screen differs; drawn:\n"
                                       << got << "\nwanted:\n"
                                       << want << "\nliteral:\n"
                                       << lit;
}

template <class T>
class ScreenDriver {
 public:
  ScreenDriver(int width, int height, std::function<T(std::shared_ptr<term::Screen>)> call)
      : screen_(std::make_shared<term::TestScreen>(width, height)) {
    result_ = std::async(std::launch::async, [call = std::move(call), s = screen_] { return call(s); });
  }
  ~ScreenDriver() {
    if (result_.valid()) {
      screen_->InjectKey(term::Key::kCtrl, 'c', term::kModCtrl);
      result_.wait();
    }
  }

  term::TestScreen& screen() { return *screen_; }
  // Waits until the screen shows needle; false after 5 s.
  bool WaitFor(const std::string& needle) {
    return bl::testing::WaitUntil([&] { return screen_->Text().find(needle) != std::string::npos; },
                                  std::chrono::seconds(5));
  }
  // Waits until the injected keys have all been taken and drawn.
  void Settle() {
    bl::testing::WaitUntil([&] { return screen_->Pending() == 0; }, std::chrono::seconds(5));
    int shows = screen_->ShowCount();
    bl::testing::WaitUntil([&] { return screen_->ShowCount() > shows; }, std::chrono::milliseconds(300));
  }
  std::string Shown() { return Trimmed(*screen_); }
  void Type(std::string_view text) { screen_->InjectText(text); }
  void Press(term::Key k) { screen_->InjectKey(k); }
  void CtrlC() { Ctrl('c'); }
  void Ctrl(char32_t letter) { screen_->InjectKey(term::Key::kCtrl, letter, term::kModCtrl); }
  // True when the call returned within limit.
  bool Done(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  T Result() { return result_.get(); }

 private:
  std::shared_ptr<term::TestScreen> screen_;
  std::future<T> result_;
};

}  // namespace bl::ui::testing
