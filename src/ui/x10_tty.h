// A terminal device in front of the real one that rewrites mouse reports in
// the old X10 form (ESC [ M and three bytes) into the SGR form the screen's
// input parser reads (ESC [ < b ; x ; y M|m). Every other byte passes
// through unchanged and in order; every other operation goes straight to the
// real device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "term/tty.h"
#include "ui/mouse_log.h"

namespace bl::ui {

class X10Tty : public term::Tty {
 public:
  // debug may be nullptr; when open, each rewritten report adds one line.
  X10Tty(std::unique_ptr<term::Tty> tty, std::shared_ptr<MouseLog> debug);

  Error Start() override { return tty_->Start(); }
  Error Stop() override { return tty_->Stop(); }
  Error Drain() override { return tty_->Drain(); }
  Error Close() override { return tty_->Close(); }
  IOResult Write(std::string_view data) override { return tty_->Write(data); }
  Result<term::WindowSize> GetWindowSize() override { return tty_->GetWindowSize(); }
  void NotifyResize(std::function<void()> cb) override { tty_->NotifyResize(std::move(cb)); }

  // Hands out translated input. A report the device delivers in pieces is
  // rewritten once complete: while the end of the input may be the start of
  // one (an ESC, ESC [, ESC [ M and fewer than three bytes), that end and
  // everything before it wait, and the device is read again. When a read
  // brings nothing (the real device returns empty once input has gone quiet)
  // or fails, whatever waits is handed out as it stands, so a lone Escape key
  // goes on as soon as the terminal is quiet. A read error is returned only
  // once nothing is held.
  IOResult Read(std::span<uint8_t> buf) override;

  // Moves examined bytes from the input buffer to the output buffer,
  // rewriting X10 reports; false when it stopped in front of what may be an
  // unfinished report.
  bool Translate();

 private:
  IOResult HandOut(std::span<uint8_t> buf);
  void Rewrite(uint8_t b, uint8_t x, uint8_t y);

  std::unique_ptr<term::Tty> tty_;
  std::shared_ptr<MouseLog> debug_;
  std::string in_;   // read from the device, not yet examined
  std::string out_;  // examined, not yet handed out
  std::vector<uint8_t> chunk_;
};

// The SGR text for an X10 report's button, column and row bytes. The button
// code is the byte less its offset of 32, so Shift, Alt and Ctrl (4, 8, 16),
// movement with a button held (32) and the wheel (64) survive; the final
// letter is "m" for a release (button bits 3, neither motion nor wheel).
// A coordinate byte of 32 or less gives 1.
std::string X10ToSgr(uint8_t b, uint8_t x, uint8_t y);

// Opens the controlling terminal (the device the screen would open itself)
// and puts a translator in front of it. An error opening the device is
// returned unchanged.
Result<std::unique_ptr<X10Tty>> NewX10Tty(std::shared_ptr<MouseLog> debug);

}  // namespace bl::ui
