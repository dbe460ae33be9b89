// Small helpers shared by the tests of every folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bl::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view data);

// Runs cmd through /bin/sh; returns its exit status (-1 when it could not run
// or died by a signal).
int Run(const std::string& cmd);
// Runs cmd and returns its standard output; status receives the exit status.
std::string Output(const std::string& cmd, int* status = nullptr);

// The full path of an executable found on PATH, or empty.
std::string FindTool(std::string_view name);

// The project's source tree, for scripts and fixtures.
std::filesystem::path SourceDir();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// s in single quotes for /bin/sh, whatever it contains.
std::string ShellQuote(std::string_view s);

// The pieces of s between the separators (one piece for no separator).
std::vector<std::string> Split(std::string_view s, char sep);

// Polls pred until it holds or limit has passed; the last answer of pred.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace bl::testing

// Fails (never skips) the current test when a real component is missing.
#define BL_REQUIRE_TOOL(name)                                                             \
  do {                                                                                    \
    if (::bl::testing::FindTool(name).empty()) {                                          \
      FAIL() << "required tool " << (name) << " is not installed (run scripts/setup.sh)"; \
    }                                                                                     \
  } while (0)
