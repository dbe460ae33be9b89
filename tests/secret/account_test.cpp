// Naming of entries, and the current/legacy service rules of Get and Set,
// over an in-memory store that records every call.
#include <gtest/gtest.h>

#include <vector>

#include "secret/secret.h"
#include "support/memory_keyring.h"

namespace bl::secret {
namespace {

using bl::testing::MemoryKeyring;

TEST(AccountTest, HostAsWrittenOrTheWholeText) {
  struct {
    const char* user;
    const char* url;
    const char* want;
  } cases[] = {
      {"alice", "http://music.example:4533/navidrome", "alice@music.example:4533"},
      {"alice", "https://music.example:4533", "alice@music.example:4533"},
      {"alice", "HTTPS://Music.Example:4533/", "alice@Music.Example:4533"},
      {"alice", "http://bob:pw@music.example:4533/x", "alice@music.example:4533"},
      {"alice", "http://[::1]:4533/", "alice@[::1]:4533"},
      {"alice", "http://music.example", "alice@music.example"},
      {"alice", "//music.example:4533/x", "alice@music.example:4533"},
      {"alice", "http://music.example:4533?x=1#top", "alice@music.example:4533"},
      {"alice", "music.example:4533", "alice@music.example:4533"},
      {"alice", "music.example:4533/", "alice@music.example:4533/"},
      {"alice", "music.example", "alice@music.example"},
      {"alice", "http://music.example:port/", "alice@http://music.example:port/"},
      {"alice", "http://", "alice@http://"},
      {"alice", "http://a b/", "alice@http://a b/"},
      {"alice", "http://h:1/\x01", "alice@http://h:1/\x01"},
      {"alice", "http://[::1/", "alice@http://[::1/"},
      {"alice", "http://h%zz/", "alice@http://h%zz/"},
      {"alice", "mailto:alice@example", "alice@mailto:alice@example"},
      {"alice", "", "alice@"},
      {"apikey", "http://music.example:4533", "apikey@music.example:4533"},
      {"", "http://h:1", "@h:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Account(c.user, c.url), c.want) << c.url;
  }
}

const char kURL[] = "http://h:1/x";

TEST(GetSetTest, LegacyFallbackAndCleanUp) {
  MemoryKeyring k;
  Context ctx;

  // Nowhere: both services asked, not found.
  auto missing = Get(ctx, k, "alice", kURL);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(k.Calls(), (std::vector<std::string>{"lookup brassleaf alice@h:1", "lookup copperwick alice@h:1"}));

  // Only under the legacy service: found, nothing written.
  k.Put("copperwick", "alice@h:1", "old");
  k.ClearCalls();
  auto legacy = Get(ctx, k, "alice", kURL);
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(*legacy, "old");
  EXPECT_EQ(k.Calls().size(), 2u);
  EXPECT_EQ(k.Entries().size(), 1u);

  // Set stores under the current service and then removes the legacy one.
  k.ClearCalls();
  EXPECT_FALSE(Set(ctx, k, "alice", kURL, "new"));
  EXPECT_EQ(k.Calls(), (std::vector<std::string>{"store brassleaf alice@h:1", "delete copperwick alice@h:1"}));
  EXPECT_EQ(k.Entries().size(), 1u);
  k.ClearCalls();
  EXPECT_EQ(*Get(ctx, k, "alice", "https://h:1"), "new");
  EXPECT_EQ(k.Calls().size(), 1u);  // the current entry is found first

  // An empty secret is a secret.
  EXPECT_FALSE(Set(ctx, k, "bob", kURL, ""));
  auto empty = Get(ctx, k, "bob", kURL);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(GetSetTest, FailuresOtherThanMissing) {
  Context ctx;
  const Error down = Error::New("secret service: no bus");
  {
    MemoryKeyring k;
    k.FailLookups(down);
    auto got = Get(ctx, k, "alice", kURL);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), down);
    EXPECT_FALSE(IsNotFound(got.error()));
    EXPECT_EQ(k.Calls().size(), 1u);  // no legacy lookup after a real failure
  }
  {
    MemoryKeyring k;
    k.Put("copperwick", "alice@h:1", "old");
    k.FailStores(down);
    EXPECT_EQ(Set(ctx, k, "alice", kURL, "new"), down);
    EXPECT_EQ(k.Calls(), (std::vector<std::string>{"store brassleaf alice@h:1"}));  // legacy entry kept
  }
  {
    MemoryKeyring k;
    k.FailDeletes(down);
    EXPECT_FALSE(Set(ctx, k, "alice", kURL, "new"));  // a legacy entry that stays is no failure
  }
}

TEST(GetSetTest, NotFoundAndDescribe) {
  EXPECT_EQ(ErrSecretNotFound.Text(), "secret not found in keyring");
  Error wrapped = Error::Wrap("outer", Describe(ErrSecretNotFound));
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsNotFound(Error::New("secret not found in keyring")));
  EXPECT_FALSE(IsNotFound(Error()));
  EXPECT_EQ(Describe(ErrSecretNotFound).Text(), "keyring: secret not found in keyring");
}

}  // namespace
}  // namespace bl::secret
