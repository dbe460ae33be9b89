// Secret-store entries: how a server's password or API key is named in the
// desktop's secret store, and reading and writing it there. The store
// itself is the platform's part and sits behind Keyring.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace bl::secret {

// "secret not found in keyring": a lookup found no entry. Every other
// failure (no store, store locked, no answer) is a different error.
extern const Error ErrSecretNotFound;

// Where entries live now, and where older versions put them.
inline constexpr std::string_view kService = "brassleaf";
inline constexpr std::string_view kLegacyService = "copperwick";
// The user name under which an API key is kept.
inline constexpr std::string_view kAPIKeyUser = "apikey";

// The platform's secret store: one secret per (service, account).
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The secret, ErrSecretNotFound, or the store's failure.
  virtual Result<std::string> Lookup(const Context& ctx, std::string_view service, std::string_view account) = 0;
  // Replaces whatever the entry held.
  virtual Error Store(const Context& ctx, std::string_view service, std::string_view account,
                      std::string_view secret) = 0;
  // Removes the entry; a missing entry is no failure.
  virtual Error Delete(const Context& ctx, std::string_view service, std::string_view account) = 0;
};

// The desktop's store over the Secret Service (libsecret). Every call ends
// within limit, or sooner when ctx ends.
std::shared_ptr<Keyring> NewSecretServiceKeyring(std::chrono::milliseconds limit = std::chrono::seconds(10));
// The one the program uses unless told otherwise.
std::shared_ptr<Keyring> SystemKeyring();

// The entry's account name: user, "@", and the host (with its port) as
// written in url when url has one (scheme://host... or //host...);
// otherwise the whole url text. Scheme and path play no part.
std::string Account(std::string_view user, std::string_view url);

// The secret under the current service, else under the legacy one (nothing
// is copied over).
Result<std::string> Get(const Context& ctx, Keyring& k, std::string_view user, std::string_view url);
// Stores under the current service, then removes the legacy entry.
Error Set(const Context& ctx, Keyring& k, std::string_view user, std::string_view url, std::string_view secret);

// Whether err is, or wraps, ErrSecretNotFound.
bool IsNotFound(const Error& err);
// err as "keyring: <err>", still recognisable.
Error Describe(const Error& err);

}  // namespace bl::secret
