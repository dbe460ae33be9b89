/*
 * Drives a private tmux server through shell command lines: the constructor builds one prefix, and
 * the other calls add their arguments to it through Command. Arguments reach the shell as they
 * are, so a caller must quote them where needed.
 */
#include "support/tmux.h"

#include <fmt/format.h>

#include "support/fixtures.h"

namespace bl::testing {

TmuxServer::TmuxServer(const std::filesystem::path& dir, const std::filesystem::path& conf)
    // The client needs a terminal type even where the test runs without one.
    : base_("TERM=xterm-256color tmux -S " + ShellQuote((dir / "tmux.sock").string()) + " -f " +
            ShellQuote(conf.string()) + " ") {}

TmuxServer::~TmuxServer() {
  Run("kill-server");
}

std::string TmuxServer::Command(const std::string& args) const {
  return base_ + args;
}

int TmuxServer::Run(const std::string& args) const {
  return bl::testing::Run(Command(args) + " >/dev/null 2>&1");
}

std::string TmuxServer::Out(const std::string& args) const {
  std::string out = Output(Command(args) + " 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string TmuxServer::Pane() const {
  return Output(Command("capture-pane -p") + " 2>/dev/null");
}

int TmuxServer::SendMouse(int b, int x, int y, bool press) const {
  // SGR reports count cells from 1: pressing button 0 at (4, 2) gives ESC [<0;5;3M.
  std::string seq = fmt::format("\x1b[<{};{};{}{}", b, x + 1, y + 1, press ? 'M' : 'm');
  std::string args = "send-keys -H";
  for (unsigned char c : seq) args += fmt::format(" {:02x}", c);
  return Run(args);
}

std::string PaneLine(const std::string& pane, int y) {
  size_t pos = 0;
  // Each step moves past one line end; row 2 of a pane with one line end finds none and stops at
  // npos.
  for (int i = 0; i < y && pos != std::string::npos; ++i) {
    pos = pane.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return {};
  return pane.substr(pos, pane.find('\n', pos) - pos);
}

}  // namespace bl::testing
