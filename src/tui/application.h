// The application: owns the screen while it runs, runs the event loop on the
// calling thread, routes keys to the focused widget and mouse actions to the
// widgets under the pointer, and runs functions queued from other threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/error.h"
#include "term/screen.h"
#include "tui/mouse.h"
#include "tui/widget.h"

namespace bl::tui {

class Application {
 public:
  // Places in the queue of input events and in the queue of updates.
  static constexpr size_t kQueueSize = 100;

  // Sees every key first. Returns the key to pass on (possibly changed), or
  // nothing to consume it.
  using InputCapture = std::function<std::optional<term::KeyEvent>(const term::KeyEvent&)>;
  // Sees every mouse action first. Returns the event and action to pass on,
  // or no event to consume the action.
  using MouseCapture =
      std::function<std::pair<std::optional<term::MouseEvent>, MouseAction>(const term::MouseEvent&, MouseAction)>;

  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The screen to draw on; without one, Run opens the terminal. Set before
  // Run.
  void SetScreen(std::shared_ptr<term::Screen> screen);
  std::shared_ptr<term::Screen> GetScreen() const;

  // Mouse reporting on or off. Before Run it decides what Run asks for; while
  // running it is passed to the screen only when the mode really changes.
  // Call before Run or on the event loop.
  void EnableMouse(bool on);
  bool MouseEnabled() const { return mouse_; }
  // Bracketed paste (on by default): pasted text goes to the focused
  // widget's paste handler instead of arriving as keys. Set before Run.
  void EnablePaste(bool on) { paste_ = on; }

  void SetInputCapture(InputCapture fn) { input_capture_ = std::move(fn); }
  void SetMouseCapture(MouseCapture fn) { mouse_capture_ = std::move(fn); }

  // The widget drawn at each frame; with fullscreen it is given the whole
  // screen each time.
  void SetRoot(std::shared_ptr<Widget> root, bool fullscreen = true);
  std::shared_ptr<Widget> GetRoot() const { return root_; }

  // Moves the keyboard focus (the old widget is blurred, the new one may
  // hand it on to a child). Call on the event loop or before Run.
  void SetFocus(std::shared_ptr<Widget> w);
  std::shared_ptr<Widget> GetFocus() const { return focus_.lock(); }

  // Runs the event loop until Stop; returns no error, or the screen's error
  // (it could not start, or the terminal failed). The screen is given back
  // (Fini) before Run returns. An application runs once: after Stop, Run
  // returns at once.
  Error Run();

  // Ends the event loop; from any thread, any number of times, also before
  // Run (which then returns at once).
  void Stop();
  bool Stopped() const;

  // Runs fn on the event loop, then redraws, and waits until it has run.
  // On the event loop itself it runs fn at once. Waits for room when the
  // queue is full. Returns false, without running fn, when the loop stopped
  // first.
  bool QueueUpdate(std::function<void()> fn);
  // Runs fn on the event loop, then redraws; never waits, whatever the queue
  // holds, so a producer may call it while holding its own lock. Returns
  // false, without running fn, once the loop has stopped.
  bool Post(std::function<void()> fn);
  // Asks for a redraw; from any thread, never waits. Requests made while a
  // frame is being drawn cause another frame.
  void Draw();
  // Runs on the loop just before every frame is drawn (to read a snapshot of
  // what the frame shows). Set before Run or on the loop.
  void SetBeforeDraw(std::function<void()> fn) { before_draw_ = std::move(fn); }
  // Feeds an event to the loop as if the screen had sent it; waits for room
  // when the input queue is full (except on the loop, where it never waits).
  bool QueueEvent(term::Event ev);

  // True on the thread running the event loop.
  bool OnLoopThread() const;

 private:
  struct Waiter {
    bool done = false;
    bool ran = false;
  };
  struct Update {
    std::function<void()> fn;
    std::shared_ptr<Waiter> waiter;
  };

  bool Enqueue(std::function<void()> fn, bool wait);
  void InputLoop();
  void HandleEvent(const term::Event& ev);
  void HandleKey(const term::KeyEvent& ev);
  void HandleMouse(const term::MouseEvent& ev);
  void DrawFrame(bool sync);
  SetFocusFn FocusFn();

  std::shared_ptr<term::Screen> screen_;
  std::shared_ptr<Widget> root_;
  bool fullscreen_ = true;
  std::weak_ptr<Widget> focus_;
  std::weak_ptr<Widget> mouse_capturing_;
  InputCapture input_capture_;
  MouseCapture mouse_capture_;
  std::function<void()> before_draw_;
  MouseActionDeriver deriver_;
  bool mouse_ = false;
  bool paste_ = true;
  bool pasting_ = false;
  std::string paste_text_;

  mutable std::mutex mu_;
  std::condition_variable wake_cv_;  // the loop waits for work
  std::condition_variable room_cv_;  // producers wait for room
  std::condition_variable done_cv_;  // QueueUpdate waits for its function
  std::deque<Update> updates_;
  std::deque<term::Event> events_;
  bool stopped_ = false;
  bool running_ = false;
  // Set by Draw without the lock when it is already set (many producers ask
  // for the same frame); cleared by the loop before it draws, so a request
  // made while drawing is seen afterwards.
  std::atomic<bool> draw_requested_{false};
  std::thread::id loop_thread_;
  std::thread input_thread_;
};

}  // namespace bl::tui
