// The setup form on an in-memory screen against the in-process fake
// server: what it shows, every check and message of Connect, what it
// stores and writes, and every way it ends.
#include "ui/setup.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>

#include "screen_driver.h"
#include "support/fake_server.h"
#include "support/fixtures.h"
#include "support/memory_keyring.h"

namespace bl::ui {
namespace {

using namespace std::chrono_literals;
using bl::testing::FakeServer;
using bl::testing::MemoryKeyring;
using bl::testing::TempDir;
using term::Key;
using testing::SameScreen;

using Driver = testing::ScreenDriver<Result<config::Config>>;

constexpr int kWidth = 200;  // every message fits on one row
constexpr int kHeight = 24;

const char kOK[] = R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})";

// Gives lowercase hex with two digits per byte, 32 characters for MD5. The ping handler compares
// it as text with the client's token, so case and leading zeros matter.
std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// A server that takes alice's password "right" and the key "nav_good".
struct Server {
  FakeServer fake;
  bool api_keys = true;
  explicit Server(bool keys = true) : api_keys(keys) {
    // With an apiKey parameter the key alone decides. Otherwise the user must be alice and the
    // token t must be the MD5 of the password followed by the salt s that the client sent along.
    fake.Handle("/rest/ping", [](const httplib::Request& req, httplib::Response& res) {
      bool ok = req.has_param("apiKey") ? req.get_param_value("apiKey") == "nav_good"
                                        : req.get_param_value("u") == "alice" &&
                                              req.get_param_value("t") == Md5Hex("right" + req.get_param_value("s"));
      res.set_content(ok ? kOK : FakeServer::FailedBody(40, "Wrong username or password"), "application/json");
    });
    // Ping takes "nav_good" whatever api_keys says, so the message about missing API key support
    // can come from this list alone. The handler captures this, so a Server must stay where it was
    // built.
    fake.Handle("/rest/getOpenSubsonicExtensions", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          api_keys
              ? R"({"subsonic-response":{"status":"ok","version":"1.16.1","openSubsonic":true,"openSubsonicExtensions":[{"name":"apiKeyAuthentication","versions":[1]}]}})"
              : R"({"subsonic-response":{"status":"ok","version":"1.16.1","openSubsonic":true,"openSubsonicExtensions":[]}})",
          "application/json");
    });
  }
};

// One run of the form with its own directory, keyring and context, so that a test can look
// afterwards at what was stored and written.
struct Form {
  TempDir dir;
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  Context ctx = Context::WithCancel(Context::Background());
  // Declared last and so destroyed first: the driver's destructor presses Ctrl-C and waits for
  // RunSetup, which still needs the directory, the keyring and the context above.
  std::unique_ptr<Driver> d;

  // The conf directory does not exist at the start, so a successful run has to create it before
  // writing the file.
  std::string Path() const { return (dir / "conf/config.json").string(); }

  void Start(std::string path = "") {
    if (path.empty()) path = Path();
    SetupEnv env;
    env.keyring = keyring;
    // 20 s is longer than any wait in these tests, so a stalled call ends because the form was
    // ended and not because the client gave up.
    env.client_options = [](subsonic::Options& o) { o.api_timeout = 20s; };
    d = std::make_unique<Driver>(kWidth, kHeight, [ctx = ctx, path, env](std::shared_ptr<term::Screen> s) {
      // The captured env is const inside the lambda, and the screen is known only once the driver
      // passes it in, so a copy is completed here.
      SetupEnv e = env;
      e.screen = std::move(s);
      return RunSetup(ctx, path, e);
    });
    ASSERT_TRUE(d->WaitFor("first run setup"));
  }

  // The two rows of the message area, trimmed and joined.
  std::string Message() {
    // Reads rows 22 and 23. Empty rows are left out, and a newline appears just when both hold
    // text, which no message here needs at 200 columns.
    std::string out;
    for (int y = kHeight - 2; y < kHeight; ++y) {
      std::string row = d->screen().Row(y);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      if (!row.empty()) out += (out.empty() ? "" : "\n") + row;
    }
    return out;
  }
  // Looks at the first cell of the message area alone, which stands for the whole message.
  bool MessageIsRed() { return d->screen().ShownStyle(0, kHeight - 2).fg == term::colors::kRed; }
  // Waits until the message area shows something other than the progress text.
  std::string Answer() {
    // Settling first lets the form take the Enter on Connect. Without it, the message of the
    // previous attempt could still be there and be returned as the new answer. If the progress
    // text outlasts the 5 s, it is returned as it is and the caller's comparison fails.
    d->Settle();
    bl::testing::WaitUntil([&] { return Message() != "Testing the connection..."; }, 5s);
    return Message();
  }

  // Empties the field before typing, since it may hold a first value or the entry of an earlier
  // Connect: "0" typed after the initial "192" would make 1920. The closing Tab moves to the next
  // item, which Connect relies on.
  void Field(const std::string& text) {
    d->Press(Key::kEnd);
    d->Ctrl('u');
    d->Type(text);
    d->Press(Key::kTab);
  }
  void Choose(int option) {
    d->Press(Key::kDown);  // opens the list
    // Home makes the count start at the first option whatever was chosen before. Option 2 is then
    // Home, Down, Down, Enter.
    d->Press(Key::kHome);
    for (int i = 0; i < option; ++i) d->Press(Key::kDown);
    d->Press(Key::kEnter);
    d->Press(Key::kTab);
  }
};

// Every entry of the form, by the order of the items.
struct Entries {
  // Some tests fill this struct by position, as in Entries{url, "alice", "right", "", 1, "192", 0,
  // true}, so the order of the fields must stay.
  std::string url;
  std::string username = "alice";
  std::string password;
  std::string api_key;
  int auth = 1;  // 0 API key, 1 keyring, 2 ask, 3 config file
  std::string bitrate = "192";
  int format = 0;  // 0 MP3, 1 FLAC, 2 original
  bool mouse = true;
};

// Fills every item from the first one and presses Connect.
void Connect(Form& f, const Entries& e) {
  f.d->Press(Key::kEscape);  // back to the first item
  f.Field(e.url);
  f.Field(e.username);
  f.Field(e.password);
  f.Field(e.api_key);
  f.Choose(e.auth);
  f.Field(e.bitrate);
  f.Choose(e.format);
  // The text fields and lists are set outright, but the blank toggles the box, which starts
  // ticked. With mouse false this is right for the first Connect on a form; a second one would
  // tick the box again.
  if (!e.mouse) f.d->Type(" ");
  f.d->Press(Key::kTab);
  f.d->Press(Key::kEnter);  // Connect
}

TEST(SetupTest, Screen) {
  Form f;
  f.Start();
  f.d->Settle();
  std::string shown = f.d->Shown();
  // Labels line up; the fields hold their first values.
  EXPECT_TRUE(SameScreen(shown,
                         "brassleaf — first run setup\n"
                         "\n"
                         " Server URL               http://localhost:4533\n"
                         "\n"
                         " Username\n"
                         "\n"
                         " Password\n"
                         "\n"
                         " API key (nav_...)\n"
                         "\n"
                         " Authentication           API key from Navidrome       ▼\n"
                         "\n"
                         " Bitrate (kbps, MP3 only) 192\n"
                         "\n"
                         " Streaming format         MP3 (transcoded)          ▼\n"
                         "\n"
                         " Enable mouse             [x]\n"
                         "\n"
                         "   Connect      Cancel\n"
                         "\n"
                         "\n"
                         "\n"
                         "Enter the details of your Navidrome server.\n"));
  EXPECT_FALSE(f.d->screen().MouseEnabled());
  EXPECT_EQ(f.d->screen().CursorPos().second, 2);  // in Server URL

  // Both secrets show as asterisks, one per character.
  f.d->Press(Key::kTab);
  // Two Tabs lead from Server URL past Username to Password.
  f.d->Press(Key::kTab);
  // Eight characters but nine bytes in UTF-8, so the eight asterisks expected below show that
  // characters are counted.
  f.d->Type("pässword");
  f.d->Press(Key::kTab);
  f.d->Type("nav_secret");
  f.d->Settle();
  shown = f.d->Shown();
  EXPECT_EQ(shown.find("pässword"), std::string::npos);
  EXPECT_EQ(shown.find("nav_secret"), std::string::npos);
  EXPECT_NE(shown.find(" Password                 ********\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" API key (nav_...)        **********\n"), std::string::npos) << shown;
  f.d->CtrlC();
  ASSERT_TRUE(f.d->Done());
}

// Goes through the checks in one form. Each failure must leave the form open with a red message,
// and nothing may reach the keyring or the disk.
TEST(SetupTest, ConnectChecksAndMessages) {
  Server server(true);
  Server no_keys(false);
  const std::string url = server.fake.URL();
  struct Case {
    const char* name;
    Entries e;
    std::string want;  // the message shown
  };
  // Starts from entries that would connect, alice with the right password kept in the keyring, and
  // changes what the case is about, so that the message can be traced to that change.
  auto with = [&](std::function<void(Entries&)> change) {
    Entries e;
    e.url = url;
    e.password = "right";
    change(e);
    return e;
  };
  const std::string bad_bitrate = "Bitrate must be a positive number";
  // The bitrate has to be a whole number above zero that fits in 64 signed bits;
  // 9223372036854775808 is one too many. A blank bitrate is a case of its own, refused here
  // because the format is MP3.
  const Case cases[] = {
      {"bitrate 0", with([](Entries& e) { e.bitrate = "0"; }), bad_bitrate},
      {"bitrate -5", with([](Entries& e) { e.bitrate = "-5"; }), bad_bitrate},
      {"bitrate abc", with([](Entries& e) { e.bitrate = "abc"; }), bad_bitrate},
      {"bitrate 256kbps", with([](Entries& e) { e.bitrate = "256kbps"; }), bad_bitrate},
      {"bitrate past 64 bits", with([](Entries& e) { e.bitrate = "9223372036854775808"; }), bad_bitrate},
      {"bitrate checked before the password", with([](Entries& e) {
         // Both entries are wrong, and the bitrate message has to win.
         e.bitrate = "x";
         e.password = "";
       }),
       bad_bitrate},
      {"MP3 without a bitrate", with([](Entries& e) { e.bitrate = " "; }), "MP3 streaming needs a bitrate"},
      {"API key empty, password filled", with([](Entries& e) { e.auth = 0; }),
       "Create a player API key in Navidrome (Settings > Players & API keys) and paste it here"},
      {"password empty, API key filled", with([](Entries& e) {
         // A filled API key does not stand in for the password: the chosen way of authentication
         // decides which secret is needed.
         e.password = "";
         e.api_key = "nav_good";
       }),
       "Password is required"},
      {"password required when asked every time", with([](Entries& e) {
         e.password = "";
         e.auth = 2;
       }),
       "Password is required"},
      {"wrong password", with([](Entries& e) { e.password = "wrong"; }),
       "Connection failed: subsonic error 40: Wrong username or password"},
      {"empty user name", with([](Entries& e) { e.username = ""; }), "Connection failed: username is empty"},
      {"empty URL", with([](Entries& e) { e.url = ""; }), "Connection failed: server URL is empty"},
      {"unknown scheme", with([](Entries& e) { e.url = "ftp://h"; }),
       "Connection failed: unsupported URL scheme \"ftp\""},
      {"server without API keys", with([&](Entries& e) {
         // The key itself is one that ping would accept, so the missing extension is what stops
         // this attempt.
         e.url = no_keys.fake.URL();
         e.auth = 0;
         e.api_key = "nav_good";
       }),
       "This Navidrome server does not support API keys; update Navidrome or use a password"},
      {"API key refused", with([](Entries& e) {
         e.auth = 0;
         e.api_key = "nav_bad";
       }),
       "Connection failed: subsonic error 40: Wrong username or password"},
      {"tag-like text in an error shows as it is", with([](Entries& e) { e.url = "http://[red]"; }), ""},
  };
  // One form for every case: a second Connect starts again with the
  // current entries, and the message area shows only the newest message.
  Form f;
  f.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(f, c.e);
    std::string got = f.Answer();
    // The rest of this message is not fixed here, so want stays empty and two things are checked:
    // the prefix, and that "[red]" is drawn as text and not taken as a color tag.
    if (std::string(c.name).rfind("tag-like", 0) == 0) {
      EXPECT_EQ(got.rfind("Connection failed: ", 0), 0u) << got;
      EXPECT_NE(got.find("[red]"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_TRUE(f.MessageIsRed());
    EXPECT_FALSE(f.d->Done(0ms));
  }
  EXPECT_TRUE(f.keyring->Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(f.Path()));
  // Cancel after failed attempts still writes nothing.
  f.d->Press(Key::kEscape);
  // From Server URL, seven Tabs reach the mouse box, the eighth Connect and the ninth Cancel.
  for (int i = 0; i < 9; ++i) f.d->Press(Key::kTab);
  f.d->Press(Key::kEnter);  // Cancel
  ASSERT_TRUE(f.d->Done());
  auto got = f.d->Result();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrSetupCancelled);
  EXPECT_EQ(got.error().Text(), "setup cancelled");
  EXPECT_FALSE(std::filesystem::exists(f.Path()));
}

TEST(SetupTest, SuccessfulConnectWritesTheRecord) {
  Server server;
  const std::string url = server.fake.URL();
  struct Case {
    const char* name;
    Entries e;
    std::string file;                                           // what is written
    std::optional<std::pair<std::string, std::string>> stored;  // account, secret
  };
  // Builds the exact text of the file, so field order, indentation and the final newline all
  // count. An empty password or format leaves its whole line out instead of writing an empty
  // string.
  auto json = [&](const std::string& user, const std::string& pw, const std::string& source, int64_t bitrate,
                  const std::string& format, bool mouse) {
    return "{\n  \"url\": \"" + url + "\",\n  \"username\": \"" + user + "\",\n" +
           (pw.empty() ? "" : "  \"password\": \"" + pw + "\",\n") + "  \"passwordSource\": \"" + source +
           "\",\n  \"bitrate\": " + std::to_string(bitrate) + ",\n" +
           (format.empty() ? "" : "  \"format\": \"" + format + "\",\n") +
           "  \"mouse\": " + (mouse ? "true" : "false") + "\n}\n";
  };
  // Keyring accounts are named after the host and port without the scheme, as in alice@host:port,
  // or apikey@host:port for a key.
  const std::string host = url.substr(std::string("http://").size());
  // The entries also cover what is cleaned up or ignored: " 256 " and "+256" both become 256, an
  // empty bitrate becomes 0 with the original format, and an API key filled in beside another
  // choice is not kept. With an API key the user name may stay empty.
  const Case cases[] = {
      {"API key, everything else as it came", Entries{url, "", "", "nav_good", 0, "192", 0, true},
       json("", "", "apikey", 192, "mp3", true), std::make_pair("apikey@" + host, "nav_good")},
      {"keyring: stored after the test", Entries{url, "alice", "right", "", 1, " 256 ", 0, false},
       json("alice", "", "keyring", 256, "mp3", false), std::make_pair("alice@" + host, "right")},
      {"asked every time: tested, kept nowhere", Entries{url, "alice", "right", "nav_x", 2, "+256", 1, true},
       json("alice", "", "prompt", 256, "flac", true), std::nullopt},
      {"config file: the password in the record", Entries{url, "alice", "right", "", 3, "", 2, true},
       json("alice", "right", "config", 0, "raw", true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form f;
    f.Start();
    Connect(f, c.e);
    ASSERT_TRUE(f.d->Done());
    auto got = f.d->Result();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(bl::testing::ReadFile(f.Path()), c.file);
    struct stat st;
    ASSERT_EQ(stat(f.Path().c_str(), &st), 0);
    // The mask drops the file type bits. Reading and writing for the owner alone matters most in
    // the last case, where the file holds the password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = config::Load(f.Path());
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(got->url, loaded->url);
    EXPECT_EQ(got->mouse, std::optional<bool>(c.e.mouse));
    auto entries = f.keyring->Entries();
    // With a secret to store there must be exactly one entry under "brassleaf". Otherwise the
    // keyring must not have been called at all, not even to look something up.
    if (c.stored) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries.begin()->first, std::make_pair(std::string("brassleaf"), c.stored->first));
      EXPECT_EQ(entries.begin()->second, c.stored->second);
    } else {
      EXPECT_TRUE(f.keyring->Calls().empty());
    }
  }
}

// The connection test passes here and the storing after it fails. The form must stay open with the
// reason and write no file, since a record naming the keyring as its source would point to a
// secret that is not there.
TEST(SetupTest, SecretThatCannotBeStored) {
  Server server;
  const Error down = Error::New("secret service: the keyring is locked");
  for (int auth : {0, 1}) {
    SCOPED_TRACE(auth);
    Form f;
    f.keyring->FailStores(down);
    f.Start();
    // Both secrets are filled in, so the same entries connect with either choice, and auth alone
    // decides which message appears.
    Connect(f, Entries{server.fake.URL(), "alice", "right", "nav_good", auth, "192", 0, true});
    EXPECT_EQ(f.Answer(), std::string(auth == 0 ? "Could not store API key in keyring: "
                                                : "Could not store password in keyring: ") +
                              down.Text());
    EXPECT_FALSE(f.d->Done(0ms));
    f.d->CtrlC();
    ASSERT_TRUE(f.d->Done());
    EXPECT_EQ(f.d->Result().error(), ErrSetupCancelled);
    EXPECT_FALSE(std::filesystem::exists(f.Path()));
  }
}

TEST(SetupTest, ConfigurationThatCannotBeWritten) {
  Server server;
  Form f;
  // A regular file stands where the configuration directory would have to be, so creating the
  // directory fails.
  bl::testing::WriteFile(f.dir / "file", "x");
  f.Start((f.dir / "file/config.json").string());
  Connect(f, Entries{server.fake.URL(), "alice", "right", "", 1, "192", 0, true});
  // Unlike a keyring failure, this one ends the form and returns the error to the caller.
  ASSERT_TRUE(f.d->Done());
  auto got = f.d->Result();
  ASSERT_FALSE(got.ok());
  // Just the beginning is compared, because what follows depends on the system's own error text.
  EXPECT_EQ(got.error().Text().rfind("saving config: creating config directory: ", 0), 0u) << got.error().Text();
  EXPECT_EQ(f.keyring->Entries().size(), 1u);  // the tested secret stays stored
}

// A server that never answers: the form says what it is doing, ignores a
// second Connect, and Ctrl-C, Cancel or a signal end it at once with
// nothing stored or written.
TEST(SetupTest, StalledServer) {
  FakeServer stalled;
  // Atomic because the handler counts on a server thread while the test reads here.
  std::atomic<int> pings{0};
  stalled.Handle("/rest/ping", [&](const httplib::Request&, httplib::Response& res) {
    ++pings;
    // Longer than the 20 s client timeout set in Form::Start, so no answer can arrive during a
    // round.
    stalled.SleepUnlessStopped(30s);
    res.set_content(kOK, "application/json");
  });
  enum class End { kCtrlC, kCancel, kContext };
  for (End end : {End::kCtrlC, End::kCancel, End::kContext}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The rounds share one server, so the count starts again for each form.
    pings = 0;
    Form f;
    f.Start();
    Connect(f, Entries{stalled.URL(), "alice", "right", "", 1, "192", 0, true});
    // The request has to be at the server before going on; otherwise the form might be ended
    // before the connection test had begun.
    ASSERT_TRUE(bl::testing::WaitUntil([&] { return pings.load() == 1; }, 5s));
    f.d->Settle();
    EXPECT_EQ(f.Message(), "Testing the connection...");
    EXPECT_FALSE(f.MessageIsRed());
    f.d->Press(Key::kEnter);  // Connect again: ignored while the test runs
    f.d->Settle();
    auto start = std::chrono::steady_clock::now();
    switch (end) {
      case End::kCtrlC: f.d->CtrlC(); break;
      case End::kCancel:
        // The focus is still on Connect, so one Tab reaches Cancel.
        f.d->Press(Key::kTab);
        f.d->Press(Key::kEnter);
        break;
      // The form runs on a copy of this context, which must see the cancellation.
      case End::kContext: f.ctx.Cancel(); break;
    }
    // One second is far below the 20 s timeout, so passing shows that the form does not wait for
    // the open request.
    ASSERT_TRUE(f.d->Done(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    auto got = f.d->Result();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ErrSetupCancelled);
    // Still one ping, so the second Enter on Connect started no second test.
    EXPECT_EQ(pings.load(), 1);
    EXPECT_TRUE(f.keyring->Calls().empty());
    EXPECT_FALSE(std::filesystem::exists(f.Path()));
  }
}

// RunSetup is called directly, without a driver: with a screen that cannot start, it must return
// by itself, hand the screen's error on unchanged and write no file.
TEST(SetupTest, BrokenScreen) {
  auto broken = std::make_shared<term::TestScreen>(80, 24);
  broken->FailInit(Error::New("no terminal"));
  TempDir dir;
  SetupEnv env;
  env.screen = broken;
  env.keyring = std::make_shared<MemoryKeyring>();
  auto got = RunSetup(Context(), (dir / "c.json").string(), env);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "no terminal");
  EXPECT_FALSE(std::filesystem::exists(dir / "c.json"));
}

}  // namespace
}  // namespace bl::ui
