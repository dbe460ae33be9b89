// A private tmux server for tests that need a real terminal.
#pragma once

#include <filesystem>
#include <string>

namespace bl::testing {

// Its socket lives in dir, it reads only conf (no user configuration), and
// it is killed with everything in it when the object dies.
class TmuxServer {
 public:
  explicit TmuxServer(const std::filesystem::path& dir, const std::filesystem::path& conf = "/dev/null");
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // The shell command running tmux with args against this server.
  std::string Command(const std::string& args) const;
  // Runs tmux with args, output discarded; its exit status.
  int Run(const std::string& args) const;
  // Runs tmux with args; its output with trailing line ends removed.
  std::string Out(const std::string& args) const;
  // The visible text of the current pane.
  std::string Pane() const;
  // Sends an SGR mouse report for button b at the 0-based cell (x, y).
  int SendMouse(int b, int x, int y, bool press) const;

 private:
  std::string base_;
};

// Row y of a pane's text (as Pane gives it), counted from 0; empty past
// the last.
std::string PaneLine(const std::string& pane, int y);

}  // namespace bl::testing
