/*
 * Runs the user interface on the thread that calls Run: each turn takes all queued updates and
 * events, runs them in that order and draws one frame. A second thread moves screen input into
 * events_, and other threads hand in work through Post, QueueUpdate and QueueEvent. mu_ guards the
 * queues and the running and stopped flags, with wake_cv_ for the loop, room_cv_ for producers
 * facing a full queue and done_cv_ for QueueUpdate callers. The root, focus and paste state have
 * no lock, so they belong to the loop thread while it runs.
 */
#include "tui/application.h"

#include <type_traits>
#include <vector>

#include "core/utf8_decode.h"
#include "term/terminfo_screen.h"
#include "tui/theme.h"

namespace bl::tui {

Application::Application() = default;

Application::~Application() {
  Stop();
  if (input_thread_.joinable()) input_thread_.join();
}

void Application::SetScreen(std::shared_ptr<term::Screen> screen) {
  screen_ = std::move(screen);
}

std::shared_ptr<term::Screen> Application::GetScreen() const {
  return screen_;
}

void Application::EnableMouse(bool on) {
  if (on == mouse_) return;
  mouse_ = on;
  bool live;
  {
    std::lock_guard lk(mu_);
    // When the loop is not live only the flag is kept, and Run applies it after Init. The screen
    // is called after mu_ is released.
    live = running_ && !stopped_;
  }
  if (live && screen_) {
    if (on) {
      screen_->EnableMouse(term::kMouseAll);
    } else {
      screen_->DisableMouse();
    }
  }
}

void Application::SetRoot(std::shared_ptr<Widget> root, bool fullscreen) {
  root_ = std::move(root);
  fullscreen_ = fullscreen;
  if (root_) root_->Attach(FocusFn());
  Draw();
}

SetFocusFn Application::FocusFn() {
  return [this](std::shared_ptr<Widget> w) { SetFocus(std::move(w)); };
}

void Application::SetFocus(std::shared_ptr<Widget> w) {
  auto old = focus_.lock();
  if (old && old == w) return;  // blurring it would close what it has open
  if (old) old->Blur();
  // Recorded before Focus is called, because a widget may pass the focus on to a child through
  // FocusFn. That nested SetFocus must have the last word, which a later assignment here would
  // undo.
  focus_ = w;
  if (w) w->Focus(FocusFn());
  Draw();
}

bool Application::OnLoopThread() const {
  std::lock_guard lk(mu_);
  // running_ is tested too because loop_thread_ keeps its old value after Run has ended.
  return running_ && std::this_thread::get_id() == loop_thread_;
}

void Application::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  wake_cv_.notify_all();
  room_cv_.notify_all();
  done_cv_.notify_all();
}

bool Application::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void Application::Draw() {
  if (draw_requested_.exchange(true)) return;  // the loop has yet to see the last one
  // Taking the lock orders this request with the loop's check before it
  // waits, so the wake-up is never missed.
  std::lock_guard lk(mu_);
  wake_cv_.notify_one();
}

bool Application::QueueUpdate(std::function<void()> fn) {
  return Enqueue(std::move(fn), true);
}

bool Application::Post(std::function<void()> fn) {
  return Enqueue(std::move(fn), false);
}

bool Application::Enqueue(std::function<void()> fn, bool wait) {
  std::unique_lock lk(mu_);
  if (stopped_) return false;
  bool on_loop = running_ && std::this_thread::get_id() == loop_thread_;
  if (on_loop) {
    if (wait) {
      // Waiting for the loop from the loop would never end: run it here.
      draw_requested_ = true;
      lk.unlock();
      fn();
      return true;
    }
    // Never blocks the loop, even when the queue is full.
    updates_.push_back(Update{std::move(fn), nullptr});
    wake_cv_.notify_one();
    return true;
  }
  if (!wait) {
    // A poster may hold a lock the loop needs: it never waits for room.
    updates_.push_back(Update{std::move(fn), nullptr});
    wake_cv_.notify_one();
    return true;
  }
  room_cv_.wait(lk, [&] { return stopped_ || updates_.size() < kQueueSize; });
  if (stopped_) return false;
  auto waiter = std::make_shared<Waiter>();
  updates_.push_back(Update{std::move(fn), waiter});
  wake_cv_.notify_one();
  // Waits for done and not for stopped_: when Stop arrives, fn may be in the middle of running and
  // still use variables of the blocked caller. Either the loop or Run's finish step sets done.
  done_cv_.wait(lk, [&] { return waiter->done; });
  return waiter->ran;
}

bool Application::QueueEvent(term::Event ev) {
  std::unique_lock lk(mu_);
  if (stopped_) return false;
  bool on_loop = running_ && std::this_thread::get_id() == loop_thread_;
  // The loop is what empties the queue, so it must not wait for room in it; its own events may
  // exceed kQueueSize.
  if (!on_loop) {
    room_cv_.wait(lk, [&] { return stopped_ || events_.size() < kQueueSize; });
    if (stopped_) return false;
  }
  events_.push_back(std::move(ev));
  wake_cv_.notify_one();
  return true;
}

void Application::InputLoop() {
  for (;;) {
    std::optional<term::Event> ev = screen_->PollEvent();
    if (!ev) return;
    std::unique_lock lk(mu_);
    // While the queue is full this thread stops polling, which leaves further input with the
    // screen. An event already taken is dropped if the application stops meanwhile.
    room_cv_.wait(lk, [&] { return stopped_ || events_.size() < kQueueSize; });
    if (stopped_) return;
    events_.push_back(std::move(*ev));
    wake_cv_.notify_one();
  }
}

Error Application::Run() {
  {
    std::lock_guard lk(mu_);
    if (running_) return Error::New("application is already running");
    if (stopped_) return {};
    running_ = true;
    loop_thread_ = std::this_thread::get_id();
  }
  Error run_err;
  auto finish = [&](bool started) {
    std::vector<std::shared_ptr<Waiter>> dropped;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      running_ = false;
      for (auto& u : updates_) {
        if (u.waiter) u.waiter->done = true;  // never run once stopped
      }
      updates_.clear();
      events_.clear();
      wake_cv_.notify_all();
      room_cv_.notify_all();
      done_cv_.notify_all();
    }
    // Fini must come before the join: the input thread may be blocked in PollEvent, which ends
    // once the screen is finished. If it is waiting for room instead, stopped_ and the
    // notification above have released it.
    if (started && screen_) screen_->Fini();
    if (input_thread_.joinable()) input_thread_.join();
  };

  if (!screen_) {
    auto s = term::NewScreen();
    if (!s.ok()) {
      finish(false);
      return s.error();
    }
    screen_ = std::shared_ptr<term::Screen>(std::move(s.value()));
  }
  if (Error e = screen_->Init()) {
    finish(true);
    return e;
  }
  screen_->SetStyle(DefaultTheme().background);
  if (mouse_) screen_->EnableMouse(term::kMouseAll);
  if (paste_) screen_->EnablePaste();
  input_thread_ = std::thread([this] { InputLoop(); });

  DrawFrame(false);
  std::unique_lock lk(mu_);
  while (!stopped_) {
    wake_cv_.wait(lk, [&] { return stopped_ || !updates_.empty() || !events_.empty() || draw_requested_; });
    if (stopped_) break;
    std::deque<Update> updates;
    // Both queues are taken out whole so that the work runs without mu_; updates and handlers may
    // call Post, Draw or Stop, which lock it. Work they add waits for the next turn.
    updates.swap(updates_);
    std::deque<term::Event> events;
    events.swap(events_);
    room_cv_.notify_all();
    lk.unlock();

    for (auto& u : updates) {
      // Checked for each update, since an earlier one may have called Stop. The rest are skipped,
      // but their waiters are still released, with ran false, so QueueUpdate returns false.
      bool run = !Stopped();
      if (run) u.fn();
      if (u.waiter) {
        std::lock_guard g(mu_);
        u.waiter->done = true;
        u.waiter->ran = run;
        done_cv_.notify_all();
      }
    }
    bool sync = false;
    for (auto& ev : events) {
      if (Stopped()) break;
      if (auto* err = std::get_if<term::ErrorEvent>(&ev)) {
        run_err = err->err;
        Stop();
        break;
      }
      if (std::holds_alternative<term::ResizeEvent>(ev)) sync = true;
      HandleEvent(ev);
    }
    // One frame covers the whole batch: ten queued keys cost one drawing, and several resizes one
    // Sync.
    if (!Stopped()) DrawFrame(sync);
    lk.lock();
  }
  lk.unlock();
  finish(true);
  return run_err;
}

void Application::DrawFrame(bool sync) {
  // Cleared before anything is read for the frame: whatever changes from
  // here on asks for the next one.
  draw_requested_.exchange(false);  // acquires what producers wrote before Draw
  if (before_draw_) before_draw_();
  auto [w, h] = screen_->Size();
  // Hidden at the start of each frame, so the cursor shows only if something drawn below asks for
  // it.
  screen_->HideCursor();
  screen_->Clear();
  if (root_) {
    if (fullscreen_) root_->SetRect(0, 0, w, h);
    root_->Draw(*screen_);
  }
  screen_->Show();
  if (sync) screen_->Sync();
}

void Application::HandleEvent(const term::Event& ev) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, term::KeyEvent>) {
          HandleKey(e);
        } else if constexpr (std::is_same_v<T, term::MouseEvent>) {
          HandleMouse(e);
        } else if constexpr (std::is_same_v<T, term::PasteEvent>) {
          if (e.start) {
            pasting_ = true;
            paste_text_.clear();
          } else if (pasting_) {
            pasting_ = false;
            if (auto f = focus_.lock()) f->HandlePaste(paste_text_, FocusFn());
            paste_text_.clear();
          }
        }
      },
      ev);
}

void Application::HandleKey(const term::KeyEvent& in) {
  // Pasted keys skip the input capture and the Ctrl-C check, so pasted text cannot trigger
  // commands. The keys a, Enter, b collect as "a\nb", which HandleEvent delivers in one piece when
  // the paste ends.
  if (pasting_) {
    switch (in.key) {
      case term::Key::kRune: AppendRune(paste_text_, in.rune); break;
      case term::Key::kEnter: paste_text_.push_back('\n'); break;
      case term::Key::kTab: paste_text_.push_back('\t'); break;
      default: break;
    }
    return;
  }
  term::KeyEvent ev = in;
  if (input_capture_) {
    std::optional<term::KeyEvent> passed = input_capture_(ev);
    if (!passed) return;
    ev = *passed;
  }
  if (ev.IsCtrl('c')) {
    // Nobody took Ctrl-C: the usual meaning, quit.
    Stop();
    return;
  }
  if (auto f = focus_.lock()) f->HandleKey(ev, FocusFn());
}

void Application::HandleMouse(const term::MouseEvent& in) {
  for (MouseAction action : deriver_.Derive(in)) {
    term::MouseEvent ev = in;
    if (mouse_capture_) {
      auto [passed, act] = mouse_capture_(ev, action);
      if (!passed) continue;
      ev = *passed;
      action = act;
    }
    // A capture lasts for one action: it is cleared here and set again from the result, so a
    // widget must return it each time to keep receiving the mouse. If the capturing widget is
    // gone, the root gets the action.
    std::shared_ptr<Widget> target = mouse_capturing_.lock();
    mouse_capturing_.reset();
    if (!target) target = root_;
    if (!target) continue;
    MouseResult r = target->HandleMouse(action, ev, FocusFn());
    mouse_capturing_ = r.capture;
  }
}

}  // namespace bl::tui
