// The credential stage: turns the configuration's password source into a
// password or an API key, from the file, the secret store or the user, and
// asks for a new API key once the server has rejected the stored one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "secret/secret.h"

namespace bl::app {

// What the stage talks to; start-up fills it from the process.
struct CredentialIO {
  secret::Keyring* keyring = nullptr;
  // The full-screen prompt: the typed text, ErrPasswordEntryCancelled, or
  // the screen's failure.
  std::function<Result<std::string>(const Context&, const std::string& label)> prompt;
  // Writes one whole line (line feed included) to standard error.
  std::function<void(std::string_view)> say;
};

// A secret the user typed that belongs in the secret store. It is stored
// only once the server has accepted it, so a typo is never kept.
struct UnsavedSecret {
  std::string user;  // the configured user name, or "apikey"
  std::string url;
  std::string secret;
};

// At most one of password and api_key is non-empty.
struct Credential {
  std::string password;
  std::string api_key;
  std::optional<UnsavedSecret> unsaved;
};

// "config": the file's password. "keyring": the stored password, else the
// prompt. "prompt": the prompt, never stored. "apikey": the stored key,
// else the prompt. Any other source: `unsupported password source "<s>"`.
// Errors of the prompt come back unchanged.
Result<Credential> ResolveCredential(const Context& ctx, const config::Config& c, const CredentialIO& io);

// The secret stored for (user, url), even an empty one; when the store has
// none or cannot be read, one "keyring:" line and the prompt with label.
// *typed tells which of the two it came from.
Result<std::string> KeyringOrPrompt(const Context& ctx, const std::string& user, const std::string& url,
                                    const std::string& label, const CredentialIO& io, bool* typed);

// After the server rejected the API key: the hint line and the prompt for a
// new key. The caller stores it once the server has accepted it.
Result<std::string> RenewAPIKey(const Context& ctx, const config::Config& c, const CredentialIO& io);

// Stores a secret the server has just accepted; a failure is only a warning
// line, "<warning> keyring: <failure>", and the run goes on.
void SaveAccepted(const Context& ctx, const UnsavedSecret& s, const CredentialIO& io, std::string_view warning);

inline constexpr std::string_view kSaveSecretWarning = "warning: could not save secret to keyring:";
inline constexpr std::string_view kSaveAPIKeyWarning = "warning: could not save API key to keyring:";

}  // namespace bl::app
