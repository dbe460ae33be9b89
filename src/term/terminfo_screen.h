// The real screen: a terminal described by terminfo, driven over a terminal
// device, with diff rendering and its own input thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "term/screen.h"
#include "term/tty.h"

namespace bl::term {

struct TerminfoOptions {
  // The terminal's name in the terminfo database; empty: $TERM.
  std::string term;
  // Whether 24-bit colour may be sent; empty: the terminal description's
  // "RGB"/"Tc" flag, or COLORTERM=truecolor/24bit.
  std::optional<bool> truecolor;
  // How long input must be quiet after ESC before it is the Escape key.
  std::chrono::nanoseconds escape_delay = std::chrono::milliseconds(50);
};

// A screen over the given device (which it owns, starts, stops and closes).
// Fails when the terminal description cannot be found.
Result<std::unique_ptr<Screen>> NewTerminfoScreen(std::unique_ptr<Tty> tty, TerminfoOptions opts = {});

// A screen over the controlling terminal (/dev/tty).
Result<std::unique_ptr<Screen>> NewScreen(TerminfoOptions opts = {});

// Puts the terminal back as it was before the running screen's Init: mouse
// and paste reporting off, cursor shown, main screen, attributes reset,
// original modes. Async-signal-safe; does nothing when no screen is up, and
// the screen writes nothing more afterwards (its Fini only stops it). While a screen is up,
// fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) restore the
// terminal and then go on to whatever handled them before; SIGINT, SIGTERM,
// SIGHUP and SIGQUIT do the same only when the program left them at their
// default (which ends the program), so a program that handles them itself
// decides what they do. In raw mode Ctrl-C arrives as a key, not a signal.
void RestoreTerminal();

}  // namespace bl::term
