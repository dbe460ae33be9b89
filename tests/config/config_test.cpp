/*
 * Checks how the configuration is found, read and written, using real files in temporary
 * directories. Most tests are tables: each row sets up a file or path, makes one call and compares
 * the whole record, the exact bytes or the full error text, so a change of wording or layout in
 * the code has to be made here as well. Two Save tests spell out the written bytes; later ones
 * lean on them and compare with Marshal. Where a test changes state of the whole process, such as
 * the umask, the file size limit or an environment variable, it puts it back before it can return.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/os_error.h"
#include "support/fixtures.h"

namespace bl::config {
namespace {

using bl::testing::ReadFile;
using bl::testing::TempDir;
using bl::testing::WriteFile;

// One file and what Load must make of it. A row with a record expects success, and its err is then
// not looked at; a row without one expects a failure with exactly err.
struct LoadCase {
  const char* name;
  std::string file;
  std::optional<Config> want;  // the record, or
  std::string err;             // the exact error text
};

// Fills Config by position, so the arguments must follow the order of its fields. An absent mouse
// stays nullopt, which is not the same as false.
Config Rec(std::string url, std::string user, std::string pass, std::string source, int64_t bitrate,
           std::string format = "", std::optional<bool> mouse = std::nullopt) {
  return Config{std::move(url), std::move(user), std::move(pass), std::move(source), bitrate, std::move(format), mouse};
}

// Nested(3) is [[[]]], a valid JSON value with no content, so only its depth can make a file fail.
std::string Nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The rows fix the rules Load applies after parsing. A missing, zero or negative bitrate becomes
// 192, and an empty source becomes config. The password survives only with the source config. The
// url is checked first, then the username, which apikey does not need, then the source, so an
// unknown source without a username reports the username.
TEST(LoadTest, FilesToRecordsOrErrors) {
  // The two members without braces: a row puts the opening brace before it and its further members
  // and closing brace after it.
  const std::string url_user = R"("url":"http://h:4533","username":"u")";
  // Syntax is judged before types: in the row with both, the stray bracket is reported although
  // the wrong bitrate type comes earlier in the text. Among type errors the first one wins. The
  // text of a number is quoted only when the field is an int64; for a url or mouse the message
  // just says number. The two nesting rows lie on either side of the depth limit, 9000 arrays pass
  // and 20000 fail, and the array sits under an unknown key, so skipped values count towards the
  // depth too.
  const LoadCase cases[] = {
      // Records.
      {"everything",
       R"({"url":"http://h:4533","username":"u","password":"p","passwordSource":"config",)"
       R"("bitrate":320,"format":"flac","mouse":true})",
       Rec("http://h:4533", "u", "p", "config", 320, "flac", true), ""},
      {"source defaults to config, bitrate to 192", "{" + url_user + R"(,"password":"p"})",
       Rec("http://h:4533", "u", "p", "config", 192), ""},
      {"apikey needs only the url", R"({"url":"http://h","passwordSource":"apikey"})",
       Rec("http://h", "", "", "apikey", 192), ""},
      {"keyring drops the password", "{" + url_user + R"(,"password":"p","passwordSource":"keyring"})",
       Rec("http://h:4533", "u", "", "keyring", 192), ""},
      {"prompt drops the password", "{" + url_user + R"(,"password":"p","passwordSource":"prompt"})",
       Rec("http://h:4533", "u", "", "prompt", 192), ""},
      {"apikey drops the password", "{" + url_user + R"(,"password":"p","passwordSource":"apikey"})",
       Rec("http://h:4533", "u", "", "apikey", 192), ""},
      {"bitrate 0", "{" + url_user + R"(,"password":"p","bitrate":0})", Rec("http://h:4533", "u", "p", "config", 192),
       ""},
      {"negative bitrate", "{" + url_user + R"(,"password":"p","bitrate":-5})",
       Rec("http://h:4533", "u", "p", "config", 192), ""},
      {"bitrate -0", "{" + url_user + R"(,"password":"p","bitrate":-0})", Rec("http://h:4533", "u", "p", "config", 192),
       ""},
      {"largest bitrate", "{" + url_user + R"(,"password":"p","bitrate":9223372036854775807})",
       Rec("http://h:4533", "u", "p", "config", INT64_MAX), ""},
      {"mouse false survives", "{" + url_user + R"(,"password":"p","mouse":false})",
       Rec("http://h:4533", "u", "p", "config", 192, "", false), ""},
      {"mouse null is absent", "{" + url_user + R"(,"password":"p","mouse":null})",
       Rec("http://h:4533", "u", "p", "config", 192), ""},
      {"a later null clears mouse", "{" + url_user + R"(,"password":"p","mouse":false,"mouse":null})",
       Rec("http://h:4533", "u", "p", "config", 192), ""},
      {"null leaves a text field as it was", "{" + url_user + R"(,"password":"p","username":null})",
       Rec("http://h:4533", "u", "p", "config", 192), ""},
      {"keys in another letter case",
       R"({"URL":"x","UserName":"u","PASSWORD":"p","PasswordSource":"config",)"
       R"("BitRate":128,"FORMAT":"raw","Mouse":false})",
       Rec("x", "u", "p", "config", 128, "raw", false), ""},
      {"long s folds to s", R"({"url":"x","u\u017fername":"u","password":"p"})", Rec("x", "u", "p", "config", 192), ""},
      {"the last of duplicate keys wins", R"({"url":"a","URL":"b","username":"u","password":"p"})",
       Rec("b", "u", "p", "config", 192), ""},
      {"unknown keys of every kind are skipped",
       "{" + url_user +
           R"(,"password":"p","extra":{"a":[1,2.5e-3,{"b":null,"c":[true,false,"x"]}],"d":{}},"e":[],"f":-0.5})",
       Rec("http://h:4533", "u", "p", "config", 192), ""},
      {"white space everywhere", " \t\r\n{ \"url\" :\n\"x\" , \"username\" : \"u\" ,\"password\":\"p\" } \n\t",
       Rec("x", "u", "p", "config", 192), ""},
      {"escapes and unicode", R"({"url":"x","username":"\u00e9\ud83c\udfb5\"\\\/\b\f\n\r\tq","password":"p"})",
       Rec("x", "\xc3\xa9\xf0\x9f\x8e\xb5\"\\/\b\f\n\r\tq", "p", "config", 192), ""},
      {"lone surrogates and invalid bytes become U+FFFD",
       "{\"url\":\"x\",\"username\":\"\\ud800a\\udc00\xff\",\"password\":\"p\"}",
       Rec("x",
           "\xef\xbf\xbd"
           "a\xef\xbf\xbd\xef\xbf\xbd",
           "p", "config", 192),
       ""},
      {"deep but allowed nesting", "{" + url_user + R"(,"password":"p","x":)" + Nested(9000) + "}",
       Rec("http://h:4533", "u", "p", "config", 192), ""},

      // Validation, in its order.
      {"no url", R"({"username":"u","password":"p"})", std::nullopt, "config is missing url"},
      {"neither url nor username", "{}", std::nullopt, "config is missing url"},
      {"top-level null is an empty record", "null", std::nullopt, "config is missing url"},
      {"no username", R"({"url":"x","password":"p"})", std::nullopt, "config is missing username"},
      {"empty username with keyring", R"({"url":"x","username":"","passwordSource":"keyring"})", std::nullopt,
       "config is missing username"},
      {"unknown source and no username", R"({"url":"x","passwordSource":"vault"})", std::nullopt,
       "config is missing username"},
      {"no password", "{" + url_user + "}", std::nullopt, "config is missing password"},
      {"source in another letter case", "{" + url_user + R"(,"passwordSource":"Keyring"})", std::nullopt,
       R"(config has unknown passwordSource "Keyring")"},
      {"source quoted with escapes", "{" + url_user + R"(,"passwordSource":"a\"b\tc"})", std::nullopt,
       R"(config has unknown passwordSource "a\"b\tc")"},

      // Types.
      {"fractional bitrate", "{" + url_user + R"(,"bitrate":215.5})", std::nullopt,
       "parsing config: json: cannot unmarshal number 215.5 into field bitrate of type int64"},
      {"quoted bitrate", "{" + url_user + R"(,"bitrate":"192"})", std::nullopt,
       "parsing config: json: cannot unmarshal string into field bitrate of type int64"},
      {"bitrate with exponent", "{" + url_user + R"(,"bitrate":2e2})", std::nullopt,
       "parsing config: json: cannot unmarshal number 2e2 into field bitrate of type int64"},
      {"bitrate 1.0", "{" + url_user + R"(,"bitrate":1.0})", std::nullopt,
       "parsing config: json: cannot unmarshal number 1.0 into field bitrate of type int64"},
      {"bitrate above int64", "{" + url_user + R"(,"bitrate":9223372036854775808})", std::nullopt,
       "parsing config: json: cannot unmarshal number 9223372036854775808 into field bitrate of type int64"},
      {"bitrate below int64", "{" + url_user + R"(,"bitrate":-9223372036854775809})", std::nullopt,
       "parsing config: json: cannot unmarshal number -9223372036854775809 into field bitrate of type int64"},
      {"number as url", R"({"url":5})", std::nullopt,
       "parsing config: json: cannot unmarshal number into field url of type string"},
      {"bool under a case-folded key", R"({"URL":true})", std::nullopt,
       "parsing config: json: cannot unmarshal bool into field url of type string"},
      {"object as username", R"({"url":"x","username":{"a":1}})", std::nullopt,
       "parsing config: json: cannot unmarshal object into field username of type string"},
      {"mouse as text", "{" + url_user + R"(,"mouse":"yes"})", std::nullopt,
       "parsing config: json: cannot unmarshal string into field mouse of type bool"},
      {"mouse as number", "{" + url_user + R"(,"mouse":1})", std::nullopt,
       "parsing config: json: cannot unmarshal number into field mouse of type bool"},
      {"the first type error is reported", R"({"bitrate":1.5,"url":2})", std::nullopt,
       "parsing config: json: cannot unmarshal number 1.5 into field bitrate of type int64"},
      {"array instead of object", R"([{"url":"x"}])", std::nullopt,
       "parsing config: json: cannot unmarshal array into the config object"},
      {"text instead of object", R"("x")", std::nullopt,
       "parsing config: json: cannot unmarshal string into the config object"},

      // Syntax.
      {"empty file", "", std::nullopt, "parsing config: unexpected end of JSON input"},
      {"only white space", " \n\t ", std::nullopt, "parsing config: unexpected end of JSON input"},
      {"truncated", R"({"url":"x")", std::nullopt, "parsing config: unexpected end of JSON input"},
      {"truncated string", R"({"url":"x)", std::nullopt, "parsing config: unexpected end of JSON input"},
      {"truncated number", R"({"bitrate":-)", std::nullopt, "parsing config: unexpected end of JSON input"},
      {"garbage after the object", "{" + url_user + R"(,"password":"p"} x)", std::nullopt,
       "parsing config: invalid character 'x' after top-level value"},
      {"a second object", "{" + url_user + R"(,"password":"p"}{})", std::nullopt,
       "parsing config: invalid character '{' after top-level value"},
      {"syntax error beats an earlier type error", R"({"bitrate":"1",])", std::nullopt,
       "parsing config: invalid character ']' looking for beginning of object key string"},
      {"trailing comma", R"({"url":"x",})", std::nullopt,
       "parsing config: invalid character '}' looking for beginning of object key string"},
      {"single quotes", R"({'url':'x'})", std::nullopt,
       R"(parsing config: invalid character '\'' looking for beginning of object key string)"},
      {"missing colon", R"({"url" "x"})", std::nullopt, R"(parsing config: invalid character '"' after object key)"},
      {"missing comma", R"({"url":"x" "username":"u"})", std::nullopt,
       R"(parsing config: invalid character '"' after object key:value pair)"},
      {"bare word", R"({"url":x})", std::nullopt,
       "parsing config: invalid character 'x' looking for beginning of value"},
      {"byte order mark", "\xef\xbb\xbf{}", std::nullopt,
       "parsing config: invalid character '\xc3\xaf' looking for beginning of value"},
      {"tab inside a string", "{\"url\":\"a\tb\"}", std::nullopt,
       R"(parsing config: invalid character '\t' in string literal)"},
      {"bad escape", R"({"url":"\x"})", std::nullopt, "parsing config: invalid character 'x' in string escape code"},
      {"bad unicode escape", R"({"url":"\u12g4"})", std::nullopt,
       R"(parsing config: invalid character 'g' in \u hexadecimal character escape)"},
      {"misspelt literal", R"({"mouse":tru})", std::nullopt,
       "parsing config: invalid character '}' in literal true (expecting 'e')"},
      {"leading zero", R"({"bitrate":01})", std::nullopt,
       "parsing config: invalid character '1' after object key:value pair"},
      {"plus sign", R"({"bitrate":+1})", std::nullopt,
       "parsing config: invalid character '+' looking for beginning of value"},
      {"dot without digits", R"({"bitrate":1.})", std::nullopt,
       "parsing config: invalid character '}' after decimal point in numeric literal"},
      {"bad exponent", R"({"bitrate":1e+})", std::nullopt,
       "parsing config: invalid character '}' in exponent of numeric literal"},
      {"bad array in an unknown key", R"({"x":[1 2]})", std::nullopt,
       "parsing config: invalid character '2' after array element"},
      {"unclosed array in an unknown key", R"({"x":[1,)", std::nullopt, "parsing config: unexpected end of JSON input"},
      {"nesting too deep", "{\"x\":" + Nested(20000) + "}", std::nullopt, "parsing config: exceeded max depth"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = (dir / "config.json").string();
    // The same path is rewritten for each row, so the record must come from this row's text alone.
    WriteFile(p, c.file);
    auto got = Load(p);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      // Compares the whole record, so fields a row does not mention must hold their defaults.
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(LoadTest, MissingFileIsTheSentinelItself) {
  TempDir dir;
  auto got = Load((dir / "absent.json").string());
  ASSERT_FALSE(got.ok());
  // Compared with == and not with Is: a missing file gives the bare sentinel, with no path or
  // prefix around it, unlike the other read failures.
  EXPECT_TRUE(got.error() == ErrNoConfig);
  EXPECT_EQ(got.error().Text(), "no configuration file; run the setup wizard");
}

TEST(LoadTest, UnreadableFiles) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  // A directory can be opened but not read, so its error names the read. The second path goes
  // through a plain file, so the open itself fails, and with "not a directory" rather than "no
  // such file".
  struct {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.path().string(), "reading config: read " + dir.path().string() + ": is a directory"},
      {(dir / "plain/config.json").string(),
       "reading config: open " + (dir / "plain/config.json").string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto got = Load(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.err);
    // Neither may pass for a missing configuration, whose message sends the user to the setup
    // wizard.
    EXPECT_FALSE(got.error().Is(ErrNoConfig));
    // The path error can still be found beneath the "reading config" prefix.
    EXPECT_NE(got.error().As<PathError>(), nullptr);
  }
}

TEST(LoadTest, RefusesHugeFiles) {
  TempDir dir;
  auto p = (dir / "big.json").string();
  // 2 << 20 is 2097152 letters, twice the limit of 1048576 bytes that the message names.
  WriteFile(p, "{\"url\":\"" + std::string(2 << 20, 'a') + "\"}");
  auto got = Load(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "reading config: read " + p + ": file is larger than 1048576 bytes");
}

TEST(SaveTest, GoldenBytes) {
  // Picks characters that are treated differently. Angle brackets, the ampersand, control
  // characters below 0x20, U+2028 and U+2029 are escaped; accented letters, the emoji, the long
  // dash and 0x7f are written as they are; the invalid byte 0xff turns into an escaped U+FFFD. The
  // bitrate 0 is written as 0, and only Load would turn it into 192.
  Config c = Rec("http://h/<a>&b?x=\"1\"\\",
                 "\xc3\xa9l\xc3\xa8ve \xf0\x9f\x8e\xb5\t\n\r\x01\x1f\x7f\xe2\x80\xa8\xe2\x80\xa9\xff",
                 "s3cr\xe2\x80\x94t", "config", 0, "flac", false);
  TempDir dir;
  auto p = (dir / "config.json").string();
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that Save succeeded.
  ASSERT_FALSE(Save(p, c));
  EXPECT_EQ(
      ReadFile(p),
      "{\n"
      "  \"url\": \"http://h/\\u003ca\\u003e\\u0026b?x=\\\"1\\\"\\\\\",\n"
      "  \"username\": \"\xc3\xa9l\xc3\xa8ve \xf0\x9f\x8e\xb5\\t\\n\\r\\u0001\\u001f\x7f\\u2028\\u2029\\ufffd\",\n"
      "  \"password\": \"s3cr\xe2\x80\x94t\",\n"
      "  \"passwordSource\": \"config\",\n"
      "  \"bitrate\": 0,\n"
      "  \"format\": \"flac\",\n"
      "  \"mouse\": false\n"
      "}\n");
}

// An empty password, an empty format and an unset mouse leave no key behind, while an empty
// username is still written. An empty source is written as config and so keeps the password;
// keyring and apikey drop it. The bitrate is not corrected on the way out: -3 stays -3.
TEST(SaveTest, OmitsEmptyKeysAndNormalisesACopy) {
  struct {
    const char* name;
    Config in;
    std::string want;
  } cases[] = {
      {"minimal", Rec("u", "n", "", "", 0),
       "{\n  \"url\": \"u\",\n  \"username\": \"n\",\n  \"passwordSource\": \"config\",\n  \"bitrate\": 0\n}\n"},
      {"keyring drops the password", Rec("u", "n", "p", "keyring", 192, "", true),
       "{\n  \"url\": \"u\",\n  \"username\": \"n\",\n  \"passwordSource\": \"keyring\",\n  \"bitrate\": 192,\n  "
       "\"mouse\": true\n}\n"},
      {"empty source keeps the password", Rec("u", "n", "p", "", -3),
       "{\n  \"url\": \"u\",\n  \"username\": \"n\",\n  \"password\": \"p\",\n  \"passwordSource\": \"config\",\n  "
       "\"bitrate\": -3\n}\n"},
      {"apikey with no user name", Rec("u", "", "p", "apikey", 128, "raw"),
       "{\n  \"url\": \"u\",\n  \"username\": \"\",\n  \"passwordSource\": \"apikey\",\n  \"bitrate\": 128,\n  "
       "\"format\": \"raw\"\n}\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show that the caller's record is untouched: the keyring row writes no password, yet
    // its input must still hold one afterwards.
    Config before = c.in;
    auto p = (dir / "config.json").string();
    ASSERT_FALSE(Save(p, c.in));
    EXPECT_EQ(ReadFile(p), c.want);
    EXPECT_EQ(c.in, before);
  }
}

TEST(SaveTest, LoadReadsBackWhatSaveWrote) {
  TempDir dir;
  auto p = (dir / "config.json").string();
  // The values need escaping on the way out and decoding on the way in. The bitrate has to be
  // above zero and the source config, or Load would change them and the records would differ.
  Config c = Rec("http://h/<&>", "\xc3\xa9\xe2\x80\xa8", "p\"\\", "config", 96, "mp3", false);
  ASSERT_FALSE(Save(p, c));
  auto got = Load(p);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, c);
}

mode_t Mode(const std::filesystem::path& p) {
  // Follows links, so for a link this is the mode of its target.
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type, so
  // a plain private file compares equal to 0600.
  return st.st_mode & 07777;
}

TEST(SaveTest, Permissions) {
  TempDir dir;
  Config c = Rec("u", "n", "p", "config", 1);

  // None of the three directories exists yet. Save has to create them all, and the outermost must
  // be as private as the innermost.
  auto fresh = dir / "a/b/brassleaf/config.json";
  ASSERT_FALSE(Save(fresh.string(), c));
  EXPECT_EQ(Mode(fresh), 0600u);
  EXPECT_EQ(Mode(dir / "a/b/brassleaf"), 0700u);
  EXPECT_EQ(Mode(dir / "a"), 0700u);

  // An existing directory keeps its bits; an existing file loses wider ones.
  std::filesystem::create_directory(dir / "open");
  // Set by chmod because the mode given at creation is cut down by the umask of whoever runs the
  // test.
  chmod((dir / "open").c_str(), 0755);
  auto wide = dir / "open/config.json";
  // Longer than the new text, so writing over it without cutting it off would leave a tail that
  // the last comparison finds.
  WriteFile(wide, "old contents that are longer than the new ones will be, by quite a lot of bytes indeed");
  chmod(wide.c_str(), 0644);
  ASSERT_FALSE(Save(wide.string(), c));
  EXPECT_EQ(Mode(wide), 0600u);
  EXPECT_EQ(Mode(dir / "open"), 0755u);
  EXPECT_EQ(ReadFile(wide), Marshal(c));
}

// The names in a directory, sorted.
std::vector<std::string> Names(const std::filesystem::path& dir) {
  // The iterator gives no fixed order, hence the sort. It does list names that start with a dot,
  // so a hidden temporary file would show up.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SaveTest, ReplacesTheFileWholeAndLeavesNothingBehind) {
  TempDir dir;
  Config c = Rec("u", "n", "p", "config", 1);
  auto p = dir / "config.json";
  // Whatever the umask, the file is 0600 from the start.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    // With mask 0 nothing is taken away, so bits asked for too widely would show. With 0277 a file
    // created as 0600 would end up as 0400, so the mode cannot be left to creation alone.
    mode_t old = umask(mask);
    Error e = Save(p.string(), c);
    // Restored before the assertion, which may leave the test and would carry the mask into the
    // following ones.
    umask(old);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(Mode(p), 0600u) << mask;
  }
  EXPECT_EQ(ReadFile(p), Marshal(c));
  // Three saves over the same name must not leave a second file.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(SaveTest, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  auto p = dir / "config.json";
  // Built with Marshal so that the old file is a valid configuration, which the failed save must
  // not damage.
  const std::string old = Marshal(Rec("http://old", "n", "p", "config", 1));
  WriteFile(p, old);
  chmod(p.c_str(), 0600);
  // The disk "fills up" after a few bytes: the write fails part-way.
  signal(SIGXFSZ, SIG_IGN);
  // A write past the file size limit raises SIGXFSZ, which ends the process by default; with the
  // signal ignored the write fails with an error instead.
  struct rlimit before;
  getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit tiny = before;
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
  // again without privileges. Ten bytes are fewer than the url alone needs.
  tiny.rlim_cur = 10;
  setrlimit(RLIMIT_FSIZE, &tiny);
  Error e = Save(p.string(), Rec("http://new-and-longer", "n", "p", "config", 1));
  // The limit holds for all files the process writes, so it is lifted before any result is checked
  // or reported.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_TRUE(e);
  // The message names the file the caller asked for, not a temporary one.
  EXPECT_EQ(e.Text(), "writing config: write " + p.string() + ": file too large");
  EXPECT_EQ(ReadFile(p), old) << "the old file is whole";
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.json"}) << "no temporary file is left";
}

// Saving through a link must write to the file at its end and keep the link, so a configuration
// kept elsewhere and linked into place stays linked.
TEST(SaveTest, ALinkStaysALinkAndItsTargetIsReplaced) {
  struct Case {
    const char* name;
    std::string link_to;  // relative to the link's directory, or absolute
    std::string real;     // where the bytes must land, relative to the temp dir
  };
  TempDir dir;
  // The rows run in order on the same files: the first and the last both end at real/config.json,
  // and real/new.json does not exist until its row creates it.
  const Case cases[] = {
      {"relative link to an existing file", "../real/config.json", "real/config.json"},
      {"absolute link", (dir / "real/abs.json").string(), "real/abs.json"},
      {"dangling link creates its target", "../real/new.json", "real/new.json"},
      {"link to a link", "chain.json", "real/config.json"},
  };
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directories(dir / "conf");
  chmod((dir / "real").c_str(), 0700);
  WriteFile(dir / "real/config.json", "old");
  chmod((dir / "real/config.json").c_str(), 0644);
  WriteFile(dir / "real/abs.json", "old");
  // The middle link of the last row: conf/config.json leads to chain.json, which leads to
  // real/config.json, so following one step is not enough.
  std::filesystem::create_symlink("../real/config.json", dir / "conf/chain.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = dir / "conf/config.json";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.link_to, link);
    // The row's name serves as the username, so each row writes different bytes and what an
    // earlier row left cannot pass for this one's result.
    Config rec = Rec("u", c.name, "p", "config", 1);
    Error e = Save(link.string(), rec);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The link text must be unchanged, a relative one still relative.
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), c.link_to);
    EXPECT_EQ(ReadFile(dir / c.real), Marshal(rec));
    // The target began as 0644 in the first row and still ends up private.
    EXPECT_EQ(Mode(dir / c.real), 0600u);
  }
  // Only the two links are there: no temporary file was left beside them.
  EXPECT_EQ(Names(dir / "conf"), (std::vector<std::string>{"chain.json", "config.json"}));
}

// Read permission for the group or for others is what counts. A directory with 0711 can be entered
// but not listed and is not named, while 0750 is; a file with 0604 or 0640 is named either way.
TEST(ReadableByOthersTest, NamesTheExposedDirectoryAndFile) {
  struct Case {
    mode_t dir_mode, file_mode;
    bool want_dir, want_file;
  };
  const Case cases[] = {
      {0700, 0600, false, false}, {0755, 0600, true, false}, {0700, 0644, false, true},
      {0750, 0640, true, true},   {0711, 0604, false, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto d = tmp / "copperwick";
    std::filesystem::create_directories(d);
    WriteFile(d / "config.json", "{}");
    chmod((d / "config.json").c_str(), c.file_mode);
    chmod(d.c_str(), c.dir_mode);
    std::vector<std::string> want;
    // The directory comes before the file, and the result is compared in that order.
    if (c.want_dir) want.push_back(d.string());
    if (c.want_file) want.push_back((d / "config.json").string());
    // The modes print in decimal when this fails: 0755 shows as 493.
    EXPECT_EQ(ReadableByOthers((d / "config.json").string()), want) << c.dir_mode << " " << c.file_mode;
  }
}

TEST(SaveTest, Failures) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // Makes a directory with the name of the configuration file, so the parent exists and Save gets
  // as far as the writing step before it fails.
  std::filesystem::create_directories(dir / "taken/config.json");
  Config c = Rec("u", "n", "p", "config", 1);
  // In the first two rows a plain file stands where a directory is needed. The error names that
  // file, the part that blocks the way, and not the deeper directory that was wanted.
  struct {
    std::string path;
    std::string err;
  } cases[] = {
      {(dir / "file/sub/config.json").string(),
       "creating config directory: mkdir " + (dir / "file").string() + ": not a directory"},
      {(dir / "file/config.json").string(),
       "creating config directory: mkdir " + (dir / "file").string() + ": not a directory"},
      {(dir / "taken/config.json").string(),
       "writing config: open " + (dir / "taken/config.json").string() + ": is a directory"},
  };
  for (const auto& k : cases) {
    Error e = Save(k.path, c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), k.err);
    // The prefix tells which step failed; the path error beneath it remains within reach of the
    // caller.
    EXPECT_NE(e.As<PathError>(), nullptr);
  }
}

// An explicit path wins and comes back untouched, with its tilde and double slashes. Otherwise the
// base is XDG_CONFIG_HOME, then .config under the home directory, then a relative .config, and
// that base is cleaned. LegacyPath takes no explicit path and applies the same rules with another
// directory name.
TEST(PathTest, LocationRules) {
  struct {
    const char* name;
    std::string explicit_path;
    // nullopt means not set and "" means set but empty; for xdg both fall back to the home
    // directory.
    std::optional<std::string> xdg, home;
    std::string want, legacy;
  } cases[] = {
      {"explicit path unchanged", "~/x//./c.json", "/xdg", "/home/u", "~/x//./c.json", "/xdg/copperwick/config.json"},
      {"xdg set", "", "/xdg", "/home/u", "/xdg/brassleaf/config.json", "/xdg/copperwick/config.json"},
      {"xdg cleaned", "", "/xdg//a/./b/../", "/home/u", "/xdg/a/brassleaf/config.json",
       "/xdg/a/copperwick/config.json"},
      {"relative xdg", "", "cfg/", std::nullopt, "cfg/brassleaf/config.json", "cfg/copperwick/config.json"},
      {"xdg empty is unset", "", "", "/home/u", "/home/u/.config/brassleaf/config.json",
       "/home/u/.config/copperwick/config.json"},
      {"xdg unset", "", std::nullopt, "/home/u/", "/home/u/.config/brassleaf/config.json",
       "/home/u/.config/copperwick/config.json"},
      {"root as home", "", std::nullopt, "/", "/.config/brassleaf/config.json", "/.config/copperwick/config.json"},
      {"no home", "", std::nullopt, std::nullopt, ".config/brassleaf/config.json", ".config/copperwick/config.json"},
      {"no home, empty xdg", "", "", std::nullopt, ".config/brassleaf/config.json", ".config/copperwick/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the process environment with two functions, one looking up a variable and one
    // giving the home directory. The check inside allows no variable but XDG_CONFIG_HOME, so the
    // home directory has to come from the second function.
    Environment env{[&](const std::string& name) -> std::optional<std::string> {
                      EXPECT_EQ(name, "XDG_CONFIG_HOME");
                      return c.xdg;
                    },
                    [&] { return c.home; }};
    EXPECT_EQ(Path(c.explicit_path, env), c.want);
    EXPECT_EQ(LegacyPath(env), c.legacy);
  }
}

TEST(PathTest, ProcessEnvironment) {
  // The default environment reads the real variables.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may make the pointer from getenv invalid.
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", "/from/env", 1);
  EXPECT_EQ(Path(""), "/from/env/brassleaf/config.json");
  if (old) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    // A variable that was not set is removed again rather than left empty, so later code finds the
    // environment as it was.
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(PathTest, Clean) {
  // The result depends on the text alone. In a/../.. the first step up cancels a and the second
  // stays, giving "..", while above the root there is nothing, so /../a is /a. An empty path
  // becomes ".", and names that merely begin with dots, such as ..b or three dots, are ordinary
  // names.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {".", "."},
      {"/", "/"},         {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"}, {"a/b/../c", "a/c"},
      {"a/../..", ".."},  {"../a/..", ".."},
      {"/../a", "/a"},    {"a/b/../../..", ".."},
      {"./", "."},        {"../../x", "../../x"},
      {"/a/..", "/"},     {"a/..b/c", "a/..b/c"},
      {"...", "..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// The mouse is on unless the setting is an explicit false, which is why Load and Save keep "not
// set" apart from false.
TEST(ConfigTest, MouseEnabled) {
  Config c;
  EXPECT_TRUE(c.MouseEnabled());
  c.mouse = true;
  EXPECT_TRUE(c.MouseEnabled());
  c.mouse = false;
  EXPECT_FALSE(c.MouseEnabled());
}

}  // namespace
}  // namespace bl::config
