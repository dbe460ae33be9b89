// The credential stage: turns the configuration's password source into a
// password or an API key.
#pragma once

#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"

namespace bl::app {

// At most one of the two is non-empty.
struct Credential {
  std::string Password;
  std::string APIKey;
};

// "config" gives the file's password. The secret store and the prompt are
// not part of the program yet, so "keyring", "prompt" and "apikey" fail with
// `password source "<source>" is not available yet`; any other source with
// `unsupported password source "<source>"`.
Result<Credential> resolveCredential(const Context& ctx, const config::Config& c);

// Asks for a replacement after the server rejected the API key. There is no
// prompt yet, so this always fails.
Result<std::string> renewAPIKey(const Context& ctx, const config::Config& c);

}  // namespace bl::app
