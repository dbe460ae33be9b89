#include "app/credential.h"

#include "core/quote.h"

namespace bl::app {

Result<Credential> resolveCredential(const Context& /*ctx*/, const config::Config& c) {
  const std::string& source = c.PasswordSource;
  if (source == "config") return Credential{c.Password, ""};
  // The secret store and the password prompt take their places here.
  if (source == "keyring" || source == "prompt" || source == "apikey") {
    return Errorf("password source {} is not available yet", Quote(source));
  }
  return Errorf("unsupported password source {}", Quote(source));
}

Result<std::string> renewAPIKey(const Context& /*ctx*/, const config::Config& /*c*/) {
  return Error::New("entering a new API key is not available yet");
}

}  // namespace bl::app
