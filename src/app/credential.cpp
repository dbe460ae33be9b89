/*
 * Picks the password or API key by the configured source, turning to the user when the secret
 * store yields nothing. A secret typed in place of a stored one travels back in unsaved, and
 * nothing is written until the caller passes it to SaveAccepted after a successful ping.
 * RenewAPIKey goes straight to the prompt, because the store may still hold the rejected key.
 */
#include "app/credential.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace bl::app {

Result<Credential> ResolveCredential(const Context& ctx, const config::Config& c, const CredentialIO& io) {
  const std::string& source = c.password_source;
  if (source == "config") return Credential{c.password, "", std::nullopt};
  if (source == "prompt") {
    auto typed = io.prompt(ctx, "Password: ");
    if (!typed.ok()) return typed.error();
    // Nothing is marked unsaved, so this source asks again at every start.
    return Credential{std::move(*typed), "", std::nullopt};
  }
  if (source == "keyring" || source == "apikey") {
    bool key = source == "apikey";
    // API keys share one fixed user name, so the URL alone tells their entries apart.
    std::string user = key ? std::string(secret::kAPIKeyUser) : c.username;
    bool typed = false;
    auto got = KeyringOrPrompt(ctx, user, c.url, key ? "API key: " : "Password: ", io, &typed);
    if (!got.ok()) return got.error();
    Credential cred;
    // Copied before the next statement moves the text out; in the other order an emptied string
    // could be stored.
    if (typed) cred.unsaved = UnsavedSecret{user, c.url, *got};
    (key ? cred.api_key : cred.password) = std::move(*got);
    return cred;
  }
  return Errorf("unsupported password source {}", Quote(source));
}

Result<std::string> KeyringOrPrompt(const Context& ctx, const std::string& user, const std::string& url,
                                    const std::string& label, const CredentialIO& io, bool* typed) {
  *typed = false;
  auto stored = secret::Get(ctx, *io.keyring, user, url);
  if (stored.ok()) return stored;
  io.say(fmt::format("keyring: {} - asking instead\n", secret::Describe(stored.error()).Text()));
  auto entered = io.prompt(ctx, label);
  if (!entered.ok()) return entered.error();
  *typed = true;
  return entered;
}

Result<std::string> RenewAPIKey(const Context& ctx, const config::Config& /*c*/, const CredentialIO& io) {
  io.say("Create a new key in Navidrome under Settings > Players & API keys.\n");
  return io.prompt(ctx, "New API key: ");
}

void SaveAccepted(const Context& ctx, const UnsavedSecret& s, const CredentialIO& io, std::string_view warning) {
  if (Error err = secret::Set(ctx, *io.keyring, s.user, s.url, s.secret)) {
    io.say(fmt::format("{} {}\n", warning, secret::Describe(err).Text()));
  }
}

}  // namespace bl::app
