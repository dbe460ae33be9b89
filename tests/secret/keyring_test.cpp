// The store over a real gnome-keyring on a private session bus: what
// brassleaf writes, secret-tool reads, and the other way round; entries
// made by hand under another schema name; replacing a hand-made entry.
#include "support/keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "secret/secret.h"

namespace bl::secret {
namespace {

using bl::testing::KeyringSession;

KeyringSession* g_keyring = nullptr;

// One store for the whole program: libsecret keeps one connection to the
// session bus per process.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    session_ = KeyringSession::Start(&why_);
    if (!session_) return;
    for (const auto& [k, v] : session_->Env()) setenv(k.c_str(), v.c_str(), 1);
    g_keyring = session_.get();
  }
  void TearDown() override {
    g_keyring = nullptr;
    session_.reset();
  }
  std::string why_;

 private:
  std::unique_ptr<KeyringSession> session_;
};

KeyringEnvironment* const g_env =
    static_cast<KeyringEnvironment*>(::testing::AddGlobalTestEnvironment(new KeyringEnvironment));

#define REQUIRE_KEYRING() ASSERT_NE(g_keyring, nullptr) << g_env->why_

std::string Lookup(const std::string& service, const std::string& account, int* status = nullptr) {
  return g_keyring->SecretTool(
      "lookup service " + testing::ShellQuote(service) + " username " + testing::ShellQuote(account), "", status);
}

TEST(KeyringTest, SharedWithSecretTool) {
  REQUIRE_KEYRING();
  auto k = NewSecretServiceKeyring();
  Context ctx;

  // Written here, read by hand.
  ASSERT_FALSE(Set(ctx, *k, "alice", "http://music.example:4533/", "pässword with spaces"));
  EXPECT_EQ(Lookup("brassleaf", "alice@music.example:4533"), "pässword with spaces");
  std::string listed = g_keyring->SecretTool("search --all service brassleaf username alice@music.example:4533");
  EXPECT_NE(listed.find("label = Password for 'alice@music.example:4533' on 'brassleaf'"), std::string::npos) << listed;

  // Written by hand, read here; the scheme plays no part.
  int status = -1;
  g_keyring->SecretTool("store --label=handmade service brassleaf username bob@music.example:4533", "by-hand", &status);
  ASSERT_EQ(status, 0);
  auto got = Get(ctx, *k, "bob", "https://music.example:4533");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "by-hand");

  // Storing over a hand-made entry replaces it: one entry, the new secret.
  ASSERT_FALSE(Set(ctx, *k, "bob", "http://music.example:4533", "re-entered"));
  EXPECT_EQ(*Get(ctx, *k, "bob", "http://music.example:4533"), "re-entered");
  std::string all = g_keyring->SecretTool("search --all service brassleaf username bob@music.example:4533");
  EXPECT_EQ(all.find("by-hand"), std::string::npos) << all;
  EXPECT_EQ(all.find("[/", all.find("[/") + 1), std::string::npos) << "two entries:\n" << all;

  // A trailing slash on an address without a scheme names another entry.
  auto other = Get(ctx, *k, "alice", "music.example:4533/");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(IsNotFound(other.error())) << other.error().Text();
  EXPECT_EQ(*Get(ctx, *k, "alice", "music.example:4533"), "pässword with spaces");
}

TEST(KeyringTest, EntryUnderAnotherSchemaName) {
  REQUIRE_KEYRING();
  // What another program writes: the same two attributes, its own schema.
  SecretSchema other{};
  other.name = "org.example.OtherTool";
  other.flags = SECRET_SCHEMA_NONE;
  other.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  other.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* err = nullptr;
  secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other tool", "foreign", nullptr, &err, "service",
                             "brassleaf", "username", "carol@h:1", nullptr);
  ASSERT_EQ(err, nullptr) << err->message;

  auto k = NewSecretServiceKeyring();
  Context ctx;
  auto got = Get(ctx, *k, "carol", "http://h:1");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "foreign");
  ASSERT_FALSE(Set(ctx, *k, "carol", "http://h:1", "mine"));
  EXPECT_EQ(*Get(ctx, *k, "carol", "http://h:1"), "mine");
  gchar* left =
      secret_password_lookup_sync(&other, nullptr, &err, "service", "brassleaf", "username", "carol@h:1", nullptr);
  EXPECT_EQ(left, nullptr) << "the foreign entry stayed beside ours";
  secret_password_free(left);
}

TEST(KeyringTest, LegacyServiceAndMissingEntries) {
  REQUIRE_KEYRING();
  auto k = NewSecretServiceKeyring();
  Context ctx;
  auto none = Get(ctx, *k, "dave", "http://h:2");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(IsNotFound(none.error())) << none.error().Text();
  EXPECT_EQ(none.error().Text(), "secret not found in keyring");
  EXPECT_FALSE(k->Delete(ctx, kService, "dave@h:2"));  // nothing to delete is no failure

  int status = -1;
  g_keyring->SecretTool("store --label=old service copperwick username dave@h:2", "legacy", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(*Get(ctx, *k, "dave", "http://h:2"), "legacy");
  EXPECT_EQ(Lookup("copperwick", "dave@h:2"), "legacy");  // reading moves nothing
  Lookup("brassleaf", "dave@h:2", &status);
  EXPECT_NE(status, 0);

  ASSERT_FALSE(Set(ctx, *k, "dave", "http://h:2", "current"));
  EXPECT_EQ(Lookup("brassleaf", "dave@h:2"), "current");
  Lookup("copperwick", "dave@h:2", &status);
  EXPECT_NE(status, 0) << "the legacy entry is still there";
}

TEST(KeyringTest, CancelledContextEndsACall) {
  REQUIRE_KEYRING();
  auto k = NewSecretServiceKeyring();
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto got = k->Lookup(ctx, kService, "erin@h:1");
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(IsNotFound(got.error()));
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Text();
  EXPECT_TRUE(k->Store(ctx, kService, "erin@h:1", "x").Is(ErrCanceled));
}

}  // namespace
}  // namespace bl::secret
