// A private desktop secret store for tests: gnome-keyring on a session bus
// of its own (dbus-run-session), with a login keyring unlocked by a
// non-empty password. Programs reach it through DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/fixtures.h"

namespace bl::testing {

class KeyringSession {
 public:
  // Starts the bus and the keyring. On failure returns null and sets *why;
  // tests then FAIL, never skip.
  static std::unique_ptr<KeyringSession> Start(std::string* why);
  ~KeyringSession();  // ends the keyring and its bus
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& address() const { return address_; }
  // What a child process needs to reach this store (and nothing else of
  // the desktop): the bus address and a private runtime directory.
  std::map<std::string, std::string> Env() const;

  // Runs secret-tool against this store; input (a secret) goes to its
  // standard input, never its arguments. Returns its standard output.
  std::string SecretTool(const std::string& args, const std::string& input = "", int* status = nullptr) const;
  // Locks the login keyring; true on success.
  bool Lock() const;

 private:
  KeyringSession() = default;
  std::string Shell(const std::string& cmd) const;

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

}  // namespace bl::testing
