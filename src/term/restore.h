// Emergency restore of the terminal, for signals and abnormal exits. The
// device registers the modes to go back to; the screen registers the bytes
// that undo its terminal settings. Everything here is async-signal-safe
// except where noted.
#pragma once

#include <termios.h>

#include <string_view>

namespace bl::term::restore {

// The raw device in use and its original modes (not signal-safe; called by
// the device's Start and Stop).
void RegisterDevice(int fd, const struct termios& original);
void UnregisterDevice(int fd);

// Bytes that undo the screen's terminal settings (not signal-safe; called by
// the screen's Init and Fini). Longer than 512 bytes: truncated.
void SetSequence(std::string_view bytes);
void ClearSequence();

// Writes the sequence and puts the original modes back, once per
// SetSequence.
void Now();
// Whether Now ran since the last SetSequence (the screen then leaves the
// terminal alone).
bool Done();

// Installs the signal handlers (see RestoreTerminal); Uninstall puts the
// earlier ones back. Not signal-safe.
void InstallHandlers();
void UninstallHandlers();

}  // namespace bl::term::restore
