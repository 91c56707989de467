/*
 * Runs the settings code against real files in a temporary directory: JSON goes in through Load,
 * the result is read back through Get, and saves are checked by reading the file, its mode and the
 * directory afterwards. The fixture first unsets the variables Load consults and points APPDATA
 * into the same directory, so neither the machine's environment nor its real configuration folder
 * takes part. Tests then add variables one by one to build up the layers of defaults, file and
 * environment. Log capture has to start before the Load it observes, because the warnings are
 * logged during that call. Expected messages and file texts are written out literally, so a change
 * of wording, key order or limit in the settings code must be made here too.
 */
#include "services/daemon/internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/credstore/credstore.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testutil::FailsWith;
using testutil::FailsWithPrefix;
using testutil::ScopedEnv;

// The names ApplyEnvironment looks up: six settings under both prefixes, and the two GRE ones,
// which go straight to base::Getenv with no prefix or fallback. A variable added there belongs
// here as well, or a value set on the developer's machine would leak into these tests.
constexpr const char* kVariables[] = {
    "BRACKFEN_DAEMON_CLOUD_API_URL",
    "TARNWICK_DAEMON_CLOUD_API_URL",
    "BRACKFEN_DAEMON_API_KEY",
    "TARNWICK_DAEMON_API_KEY",
    "BRACKFEN_DAEMON_LOG_PATH",
    "TARNWICK_DAEMON_LOG_PATH",
    "BRACKFEN_DAEMON_ACCOUNT_ID",
    "TARNWICK_DAEMON_ACCOUNT_ID",
    "BRACKFEN_DAEMON_LOG_ARCHIVE_DIR",
    "TARNWICK_DAEMON_LOG_ARCHIVE_DIR",
    "BRACKFEN_DAEMON_DISABLE_UPDATE_CHECK",
    "TARNWICK_DAEMON_DISABLE_UPDATE_CHECK",
    "GRE_SESSION_FLUSH_THRESHOLD",
    "GRE_SESSION_STALE_MINUTES",
};

// Gives each test its own directory and a cleared environment. Googletest builds a new fixture per
// test, so files and variables do not carry over through it.
class ConfigTest : public ::testing::Test {
 protected:
  // APPDATA must be redirected before any Load: Load tightens the mode of the channel's
  // configuration folder, which would otherwise be the real one of whoever runs the tests.
  ConfigTest() {
    for (const char* v : kVariables) env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("APPDATA", (dir_ / "roaming").string()));
  }
  // The guard goes into env_ rather than a local, so the value outlasts this call. Setting a name
  // again puts the newer value in force, which lets a test change a variable between two loads.
  void Set(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // With the default name, repeated calls rewrite the same daemon.json, which the table tests use
  // to load one row after another from a constant path.
  std::string Write(const std::string& content, const std::string& name = "daemon.json") {
    testutil::WriteFile(dir_ / name, content);
    return (dir_ / name).string();
  }
  // The mask 07777 drops the file type bits that st_mode also carries, so a regular file with mode
  // 0600 compares equal to 0600. stat follows links, so a link reports the mode of its target.
  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Sorted because directory iteration has no defined order. It lists the top level only, which is
  // enough to reveal a temporary file left beside daemon.json.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before env_, so it is destroyed after it: the directory still exists while the
  // variables that refer to it are being undone.
  testutil::TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ConfigTest, OnlyTheUrlGivesEveryOtherDefault) {
  auto cfg = Load(Write(R"({"cloud_api_url":"https://api.example/api/v1"})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // A plain Settings, not Defaults(), so log_archive_dir starts empty and the path expected from
  // APPDATA is spelled out independently of the code under test.
  Settings want;
  want.cloud_api_url = "https://api.example/api/v1";
  want.log_archive_dir = (dir_ / "roaming" / "quivermoss").string() + "/archives";
  // Comparing the encoded text covers the fields listed in JsonFields at once and shows both
  // records on failure. session_id is not listed there, so it is not compared.
  EXPECT_EQ(base::json::Encode(cfg->Get()), base::json::Encode(want));
  EXPECT_EQ(cfg->FilePath(), (dir_ / "daemon.json").string());
  EXPECT_TRUE(cfg->Get().sync_enabled);
  EXPECT_EQ(cfg->Get().poll_interval, 2'000'000'000);
  EXPECT_EQ(cfg->Get().log_archive_max_age, 604'800'000'000'000);
}

// Each row is one file with its expected effect. The threshold rows sit on both sides of each
// bound: 49 and 2001 are replaced by 500 with a warning, while 50 and 2000 stay. Zero also becomes
// 500, but Validate replaces it before the range check, so it does not reach the warning.
TEST_F(ConfigTest, FileValuesAndValidation) {
  struct Row {
    std::string name, file;
    std::function<bool(const Settings&)> check;
    std::string warning;  // a log message that must appear ("" for none)
  };
  // Validate rejects a file without this key, so the rows include it to get as far as the field
  // they are about.
  const std::string url = R"("cloud_api_url":"u")";
  const Row rows[] = {
      {"explicit false replaces true",
       "{" + url + R"(,"sync_enabled":false,"use_fs_notify":false})",
       [](const Settings& s) { return !s.sync_enabled && !s.use_fs_notify; }, ""},
      {"keys match without case", R"({"CLOUD_API_URL":"u","Account_Id":"a1"})",
       [](const Settings& s) { return s.cloud_api_url == "u" && s.account_id == "a1"; }, ""},
      {"null leaves the default", "{" + url + R"(,"ingest_path":null,"poll_interval":null})",
       [](const Settings& s) {
         // DecodeFile decodes onto a copy of the defaults, so a field the decoder leaves untouched
         // still holds its default.
         return s.ingest_path == "/ingest/events" && s.poll_interval == kDefaultPollInterval;
       },
       ""},
      {"unknown keys ignored", "{" + url + R"(,"future":{"x":[1,2]}})",
       [](const Settings& s) { return s.cloud_api_url == "u"; }, ""},
      {"after the first value nothing is read", "{" + url + "} trailing garbage {",
       [](const Settings& s) { return s.cloud_api_url == "u"; }, ""},
      {"threshold 0 is 500 silently", "{" + url + R"(,"gre_session_flush_threshold":0})",
       [](const Settings& s) { return s.gre_session_flush_threshold == 500; }, ""},
      {"threshold 49 reverts", "{" + url + R"(,"gre_session_flush_threshold":49})",
       [](const Settings& s) { return s.gre_session_flush_threshold == 500; },
       "[config] warn: GRE_SESSION_FLUSH_THRESHOLD=49 out of range [50, 2000]; reverting to "
       "default 500"},
      {"threshold 2001 reverts", "{" + url + R"(,"gre_session_flush_threshold":2001})",
       [](const Settings& s) { return s.gre_session_flush_threshold == 500; },
       "[config] warn: GRE_SESSION_FLUSH_THRESHOLD=2001 out of range [50, 2000]; reverting to "
       "default 500"},
      {"threshold 50 stays", "{" + url + R"(,"gre_session_flush_threshold":50})",
       [](const Settings& s) { return s.gre_session_flush_threshold == 50; }, ""},
      {"threshold 2000 stays", "{" + url + R"(,"gre_session_flush_threshold":2000})",
       [](const Settings& s) { return s.gre_session_flush_threshold == 2000; }, ""},
      {"stale 0 is 15", "{" + url + R"(,"gre_session_stale_minutes":0})",
       [](const Settings& s) { return s.gre_session_stale_minutes == 15; }, ""},
      {"negative stale is 15", "{" + url + R"(,"gre_session_stale_minutes":-3})",
       [](const Settings& s) { return s.gre_session_stale_minutes == 15; },
       "[config] warn: GRE_SESSION_STALE_MINUTES=-3 is negative; reverting to default 15"},
      {"negative poll interval is 2 s", "{" + url + R"(,"poll_interval":-1})",
       [](const Settings& s) { return s.poll_interval == kDefaultPollInterval; },
       "[config] warn: poll_interval=-1 is negative; reverting to default 2000000000"},
      {"v1 ingest path rewritten", "{" + url + R"(,"ingest_path":"/v1/ingest/events"})",
       [](const Settings& s) { return s.ingest_path == "/ingest/events"; }, ""},
      {"other ingest path kept", "{" + url + R"(,"ingest_path":"/v2/ingest/events"})",
       [](const Settings& s) { return s.ingest_path == "/v2/ingest/events"; }, ""},
      {"no credentials warns", "{" + url + "}", [](const Settings&) { return true; },
       "[config] warning: sync_enabled is true but neither api_key nor daemon_jwt is set; "
       "events will be sent without authentication"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture per row keeps a warning logged for an earlier row from satisfying a later one.
    base::LogCapture log;
    auto cfg = Load(Write(r.file));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_TRUE(r.check(cfg->Get())) << base::json::Encode(cfg->Get());
    // Rows without a warning make no claim about the log, since a file with no credentials still
    // logs the warning about sending without authentication.
    if (!r.warning.empty()) {
      EXPECT_TRUE(log.Contains(r.warning)) << ::testing::PrintToString(log.Messages());
    }
  }
  // Covers both loads below: keychain set in the file and key_follows given by the caller each
  // suppress the missing-credentials warning in Validate.
  base::LogCapture log;
  ASSERT_TRUE(Load(Write("{" + url + R"(,"keychain":true})")).has_value());
  // A caller that signs in or pairs first sends nothing without a key.
  ASSERT_TRUE(Load(Write("{" + url + "}"), {.key_follows = true}).has_value());
  // Also relies on the channel's folder not existing in this test: TightenConfigFolder cannot open
  // it and returns without logging.
  EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(log.Messages());
}

TEST_F(ConfigTest, EnvironmentLayer) {
  Write(R"({"cloud_api_url":"file-url","account_id":"file-acct","gre_session_flush_threshold":700,
            "gre_session_stale_minutes":20})");
  Set("BRACKFEN_DAEMON_CLOUD_API_URL", "env-url");
  // An empty primary counts as unset, so the lookup goes on to the earlier name and finds
  // fallback-acct, which then beats the file's file-acct.
  Set("BRACKFEN_DAEMON_ACCOUNT_ID", "");
  Set("TARNWICK_DAEMON_ACCOUNT_ID", "fallback-acct");
  Set("TARNWICK_DAEMON_LOG_PATH", "/logs/Player.log");
  Set("BRACKFEN_DAEMON_LOG_ARCHIVE_DIR", "/archive");
  // ParseDecimal rejects this, so ApplyEnvironment skips the assignment and the file's 700
  // survives without a reset to the default.
  Set("GRE_SESSION_FLUSH_THRESHOLD", "abc");
  // std::from_chars does not accept a leading plus, so ParseDecimal strips one first and the
  // result is 30.
  Set("GRE_SESSION_STALE_MINUTES", "+30");
  // Only the exact text "1" turns the check off, so "true" changes nothing.
  Set("BRACKFEN_DAEMON_DISABLE_UPDATE_CHECK", "true");
  auto cfg = Load((dir_ / "daemon.json").string());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const Settings s = cfg->Get();
  EXPECT_EQ(s.cloud_api_url, "env-url");
  EXPECT_EQ(s.account_id, "fallback-acct");
  EXPECT_EQ(s.log_path, "/logs/Player.log");
  EXPECT_EQ(s.log_archive_dir, "/archive");
  EXPECT_EQ(s.gre_session_flush_threshold, 700);
  EXPECT_EQ(s.gre_session_stale_minutes, 30);
  EXPECT_FALSE(s.disable_update_check);

  Set("BRACKFEN_DAEMON_DISABLE_UPDATE_CHECK", "1");
  // Unlike "abc" this is a valid number, so it replaces the file's 700 first. Validate then finds
  // -5 below 50 and sets the default of 500, not the file's value.
  Set("GRE_SESSION_FLUSH_THRESHOLD", "-5");
  base::LogCapture log;
  auto again = Load((dir_ / "daemon.json").string());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Get().disable_update_check);
  EXPECT_EQ(again->Get().gre_session_flush_threshold, 500);
  EXPECT_TRUE(log.Contains("GRE_SESSION_FLUSH_THRESHOLD=-5 out of range"));

  // No file at all: the environment alone must name the URL.
  auto bare = Load("");
  ASSERT_TRUE(bare.has_value());
  // With an empty path Load reads no file and records no path, so a later Save on this Config
  // would fail until SaveTo has succeeded once.
  EXPECT_EQ(bare->FilePath(), "");
  EXPECT_EQ(bare->Get().cloud_api_url, "env-url");
}

TEST_F(ConfigTest, EnvWithFallback) {
  Set("QM_PRIMARY", "");
  Set("QM_FALLBACK", "old");
  EXPECT_EQ(EnvWithFallback("QM_PRIMARY", "QM_FALLBACK"), "old");
  // An empty fallback name ends the search before a second lookup is made.
  EXPECT_EQ(EnvWithFallback("QM_PRIMARY", ""), "");
  Set("QM_PRIMARY", "new");
  EXPECT_EQ(EnvWithFallback("QM_PRIMARY", "QM_FALLBACK"), "new");
}

// Failures must come back as errors from Load, with the layers of context in a fixed order, and
// must not alter the file that caused them.
TEST_F(ConfigTest, BadFilesFailAndAreLeftAlone) {
  // 5 << 20 is 5,242,880 bytes, 80 times the 65,536-byte buffer in ReadWhole, so the content has
  // to be put together from many reads.
  const std::string big(5 << 20, ' ');
  struct Row {
    std::string name, content, want_prefix;
  };
  // Load adds the part with the quoted path and DecodeFile adds "decode". The row without a URL
  // decodes properly and fails later in Validate, so it carries "invalid config" instead.
  const std::string q = "load config file \"" + (dir_ / "daemon.json").string() + "\": ";
  const Row rows[] = {
      {"empty", "", q + "decode: json: "},
      {"truncated", R"({"cloud_api_url":"u",)", q + "decode: json: "},
      {"not JSON", "cloud_api_url = u", q + "decode: json: "},
      {"wrong type", R"({"cloud_api_url":"u","poll_interval":"2s"})", q + "decode: json: "},
      {"fraction in an integer", R"({"cloud_api_url":"u","user_id":1.5})", q + "decode: json: "},
      {"not an object", R"(["u"])", q + "decode: json: "},
      {"huge and broken", big + "{", q + "decode: json: "},
      {"no url", R"({"account_id":"a"})",
       "invalid config: cloud_api_url is required (set BRACKFEN_DAEMON_CLOUD_API_URL or "
       "TARNWICK_DAEMON_CLOUD_API_URL, or provide config file)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = Write(r.content);
    EXPECT_THAT(Load(path), FailsWithPrefix(r.want_prefix));
    EXPECT_EQ(testutil::ReadFile(path), r.content);
  }
  // The same bulk in a well-formed file loads: the size limits apply to the known text fields, and
  // "pad" is not one of them.
  auto large = Load(Write(R"({"cloud_api_url":"u","pad":")" + std::string(5 << 20, 'x') + "\"}"));
  EXPECT_TRUE(large.has_value());

  // "open" appears twice because DecodeFile wraps an error whose own text already begins with the
  // operation and the path.
  EXPECT_THAT(
      Load((dir_ / "missing.json").string()),
      FailsWith("load config file \"" + (dir_ / "missing.json").string() + "\": open: open " +
                (dir_ / "missing.json").string() + ": No such file or directory"));
  // What is no file is refused unread: nothing there can hold the start.
  fs::create_directory(dir_ / "dir.json");
  // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes here,
  // so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  // The link is followed when the kind is determined, so the message names the link's path but
  // says "a FIFO".
  fs::create_symlink(dir_ / "fifo.json", dir_ / "link.json");
  for (const auto& [name, kind] :
       {std::pair{"dir.json", "a directory"}, std::pair{"fifo.json", "a FIFO"},
        std::pair{"link.json", "a FIFO"}}) {
    const std::string path = (dir_ / name).string();
    EXPECT_THAT(Load(path), FailsWith("load config file \"" + path + "\": open: \"" + path +
                                      "\" is not a regular file (" + kind + ")"));
  }
}

// A text field over its limit is refused at load, naming the field and not
// quoting the value; one at its limit loads. An unknown key stays free.
TEST_F(ConfigTest, TextFieldsOverTheirLimitsAreRefused) {
  struct Row {
    std::string field;
    size_t limit;
  };
  // The numbers repeat kTextLimits, which is private to config.cpp, so both places must change
  // together. session_id has a limit as well, but a file cannot set it.
  const Row rows[] = {{"cloud_api_url", 2048}, {"api_key", 4096},        {"daemon_jwt", 16384},
                      {"daemon_id", 256},      {"log_path", 4096},       {"account_id", 256},
                      {"ingest_path", 2048},   {"log_archive_dir", 4096}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    // The URL needs its own branch: the general form already contains a short cloud_api_url, and
    // the key would otherwise appear twice.
    const auto file = [&](size_t n) {
      const std::string value = std::string(n, 'k');
      if (r.field == "cloud_api_url") return Write(R"({"cloud_api_url":")" + value + R"("})");
      return Write(R"({"cloud_api_url":"u",")" + r.field + R"(":")" + value + R"("})");
    };
    EXPECT_TRUE(Load(file(r.limit)).has_value());
    // The limit is inclusive. For account_id, 256 bytes load, while 257 give "account_id is 257
    // bytes long; at most 256 are allowed".
    EXPECT_THAT(Load(file(r.limit + 1)),
                FailsWith(fmt::format("invalid config: {} is {} bytes long; at most {} are allowed",
                                      r.field, r.limit + 1, r.limit)));
  }
  // ValidateLimits runs after ApplyEnvironment, so a valid file does not help when a variable
  // brings in 300 bytes.
  Set("BRACKFEN_DAEMON_ACCOUNT_ID", std::string(300, 'a'));
  EXPECT_THAT(Load(Write(R"({"cloud_api_url":"u"})")),
              FailsWith("invalid config: account_id is 300 bytes long; at most 256 are allowed"))
      << "the environment's values too";
}

TEST_F(ConfigTest, SavedFileOfDefaults) {
  auto cfg = Load(Write(R"({"cloud_api_url":"u"})"));
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(cfg->Save().has_value());
  const std::string archives = (dir_ / "roaming" / "quivermoss").string() + "/archives";
  // Compared byte for byte: this pins the key order of JsonFields, the two-space indent and the
  // missing final newline. Fields marked OmitEmpty, such as api_key and user_id, are absent
  // because they are empty, zero or false.
  EXPECT_EQ(testutil::ReadFile(dir_ / "daemon.json"),
            "{\n"
            "  \"cloud_api_url\": \"u\",\n"
            "  \"sync_enabled\": true,\n"
            "  \"log_path\": \"\",\n"
            "  \"poll_interval\": 2000000000,\n"
            "  \"use_fs_notify\": true,\n"
            "  \"account_id\": \"\",\n"
            "  \"ingest_path\": \"/ingest/events\",\n"
            "  \"log_archive_dir\": \"" +
                archives +
                "\",\n"
                "  \"log_archive_max_age\": 604800000000000,\n"
                "  \"log_preserve_on_start\": true,\n"
                "  \"gre_session_flush_threshold\": 500,\n"
                "  \"gre_session_stale_minutes\": 15\n"
                "}");
  EXPECT_EQ(ModeOf(dir_ / "daemon.json"), 0600u);

  // Sets three fields that were omitted from the first save, plus session_id, which must stay out
  // of the file even when it has a value.
  cfg->Update([](Settings& s) {
    s.session_id = "live-1";
    s.keychain = true;
    s.last_known_scan_count = 9;
    s.daemon_id = "dev-1";
  });
  ASSERT_TRUE(cfg->Save().has_value());
  auto back = Load((dir_ / "daemon.json").string());
  ASSERT_TRUE(back.has_value());
  Settings want = cfg->Get();
  want.session_id.clear();  // never written
  EXPECT_EQ(base::json::Encode(back->Get()), base::json::Encode(want));
  // This search is what proves the session id stays out of the file: the comparison above encodes
  // through JsonFields and would not show it.
  EXPECT_EQ(testutil::ReadFile(dir_ / "daemon.json").find("live-1"), std::string::npos);
}

TEST_F(ConfigTest, SaveToPathsAndFailures) {
  // Built without Load, so it holds Defaults() and has no path, which is why Save must fail before
  // it touches the disk.
  Config cfg;
  cfg.Update([](Settings& s) { s.cloud_api_url = "u"; });
  EXPECT_THAT(cfg.Save(),
              FailsWith("config: no file path to save to (config was not loaded from a file)"));

  // Two folder levels are missing, and both must be created closed to others, not just the
  // innermost one.
  const std::string nested = (dir_ / "new" / "deeper" / "daemon.json").string();
  ASSERT_TRUE(cfg.SaveTo(nested).has_value());
  EXPECT_EQ(cfg.FilePath(), nested);
  EXPECT_EQ(ModeOf(dir_ / "new"), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "new" / "deeper"), 0700u);

  // A regular file stands where the parent folder should be, so the save already fails at making
  // the directory.
  testutil::WriteFile(dir_ / "file", "x");
  const std::string under_file = (dir_ / "file" / "daemon.json").string();
  EXPECT_THAT(cfg.SaveTo(under_file),
              FailsWithPrefix("config: mkdir \"" + (dir_ / "file").string() + "\": mkdir "));
  // SaveTo records the new path only after the file has been written, so a failed attempt does not
  // redirect later calls of Save.
  EXPECT_EQ(cfg.FilePath(), nested);  // unchanged by a failed save

  // A bare file name goes into the current directory.
  const fs::path old_cwd = fs::current_path();
  // The current directory belongs to the whole process. It is restored before the assertion on the
  // result, because a failed ASSERT leaves the test at once and later tests would run in the wrong
  // place.
  fs::current_path(dir_.path());
  auto bare = cfg.SaveTo("bare.json");
  fs::current_path(old_cwd);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "bare.json"));

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(dir_ / "ro");
    // Without write permission on the folder the temporary file cannot be created beside the
    // target, so the failure comes before any rename.
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THAT(cfg.SaveTo((dir_ / "ro" / "daemon.json").string()),
                FailsWithPrefix("config: create temp file: create "));
    fs::permissions(dir_ / "ro", fs::perms::owner_all);
  }
}

TEST_F(ConfigTest, FailedRenameLeavesWhatIsThereAndNoTemp) {
  const std::string path = Write(R"({"cloud_api_url":"old"})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value());
  cfg->Update([](Settings& s) { s.cloud_api_url = "new"; });
  // The file gave way to a directory since it was loaded.
  fs::remove(path);
  // A file cannot be renamed over a directory, so the save fails at its last step, when the
  // temporary file already exists. The entry inside shows afterwards that the directory was not
  // emptied.
  fs::create_directories(fs::path(path) / "x");
  auto r = cfg->Save();
  EXPECT_THAT(r, FailsWithPrefix("config: rename to \"" + path + "\": rename "));
  EXPECT_TRUE(fs::is_directory(fs::path(path) / "x"));
  // The exact list proves that the temporary file was removed after the failed rename.
  EXPECT_EQ(Names(), std::vector<std::string>{"daemon.json"});
  EXPECT_EQ(cfg->Get().cloud_api_url, "new");  // the caller's change is kept
}

// Follows the key through the rule in SaveTo: a field whose override bit is set and which still
// equals the environment's value is written with the file's value; one that differs counts as the
// program's own and is written as it is.
TEST_F(ConfigTest, KeyFromTheEnvironmentIsNotSaved) {
  const std::string path = Write(R"({"cloud_api_url":"u"})");
  Set("BRACKFEN_DAEMON_API_KEY", "env-secret-key");
  // Started before the first Load and read at the very end, so the check for leaked keys covers
  // the loads and saves of both Config objects.
  base::LogCapture log;
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Get().api_key, "env-secret-key");
  cfg->Update([](Settings& s) { s.account_id = "acct"; });
  ASSERT_TRUE(cfg->Save().has_value());
  EXPECT_EQ(testutil::ReadFile(path).find("env-secret-key"), std::string::npos);
  // SaveTo swaps in the file's value on a copy, so the running process keeps using the key from
  // the environment.
  EXPECT_EQ(cfg->Get().api_key, "env-secret-key");

  // A file key stays in the file while the environment overrides it.
  const std::string with_key = Write(R"({"cloud_api_url":"u","api_key":"file-key"})");
  auto both = Load(with_key);
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE(both->Save().has_value());
  EXPECT_NE(testutil::ReadFile(with_key).find("\"api_key\": \"file-key\""), std::string::npos);
  // Moving the key to the credential store clears it from the file.
  both->Update([](Settings& s) {
    s.api_key.clear();
    s.keychain = true;
  });
  ASSERT_TRUE(both->Save().has_value());
  // The cleared key no longer equals env-secret-key, so file-key is not put back. The empty value
  // is written, and OmitEmpty then drops the key from the file altogether.
  EXPECT_EQ(testutil::ReadFile(with_key).find("api_key"), std::string::npos);
  // A key set by sign-in is written.
  both->Update([](Settings& s) { s.api_key = "signed-in-key"; });
  ASSERT_TRUE(both->Save().has_value());
  EXPECT_NE(testutil::ReadFile(with_key).find("signed-in-key"), std::string::npos);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("env-secret-key"), std::string::npos) << line;
    EXPECT_EQ(line.find("file-key"), std::string::npos) << line;
  }
}

// A one-off override stays one-off: a save writes the file's own value for
// every field the environment set and the program left alone.
TEST_F(ConfigTest, EnvironmentOverridesAreNotSaved) {
  const std::string path = Write(R"({"cloud_api_url":"file-url","log_path":"file.log"})");
  Set("BRACKFEN_DAEMON_CLOUD_API_URL", "env-url");
  Set("BRACKFEN_DAEMON_LOG_PATH", "/env/Player.log");
  Set("TARNWICK_DAEMON_ACCOUNT_ID", "env-acct");
  Set("BRACKFEN_DAEMON_LOG_ARCHIVE_DIR", "/env/archives");
  Set("GRE_SESSION_STALE_MINUTES", "30");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Get().log_path, "/env/Player.log");
  cfg->Update([](Settings& s) {
    s.keychain = true;
    s.daemon_id = "dev-1";
  });
  ASSERT_TRUE(cfg->Save().has_value());
  auto saved = base::json::Parse(testutil::ReadFile(path));
  ASSERT_TRUE(saved.has_value());
  const auto& file = saved->as_object();
  EXPECT_EQ(file.at("cloud_api_url"), "file-url");
  EXPECT_EQ(file.at("log_path"), "file.log");
  // The file never had an account_id. The value to fall back on was recorded after defaults and
  // file were merged, so the default empty string is written, not env-acct.
  EXPECT_EQ(file.at("account_id"), "");
  EXPECT_NE(file.at("log_archive_dir"), "/env/archives");
  // The override of 30 gives way to 15, the default merged in because the file did not name this
  // field.
  EXPECT_EQ(file.at("gre_session_stale_minutes"), kDefaultStaleMinutes);
  EXPECT_EQ(file.at("daemon_id"), "dev-1");
  EXPECT_EQ(cfg->Get().log_path, "/env/Player.log");  // still in force for this process

  // A value the program sets is its own, and is written.
  cfg->Update([](Settings& s) { s.account_id = "signed-in"; });
  ASSERT_TRUE(cfg->Save().has_value());
  EXPECT_NE(testutil::ReadFile(path).find(R"("account_id": "signed-in")"), std::string::npos);
}

TEST_F(ConfigTest, NeedsFirstRunAuth) {
  // Any error other than ErrCredentialNotFound must reach the caller, since it does not tell
  // whether a key exists.
  const base::Error denied("credstore: credential access denied");
  struct Row {
    std::string name;
    bool keychain;
    std::string api_key, jwt;
    base::Result<std::string> stored;
    testutil::ResultMatch want;
  };
  // The rows without keychain return an error or a key from the store that contradicts the wanted
  // answer, which shows that the store is not consulted. In the "not found" row the error is
  // wrapped, so it must be recognised beneath the added context, and file-key is ignored because
  // keychain is set.
  const Row rows[] = {
      {"stored key", true, "", "", std::string("k"), testutil::HoldsJson("false")},
      {"empty stored key", true, "", "", std::string(""), testutil::HoldsJson("true")},
      {"not found", true, "file-key", "",
       base::Fail(base::Wrap(credstore::ErrCredentialNotFound, "read")),
       testutil::HoldsJson("true")},
      {"other error", true, "", "", base::Fail(denied),
       FailsWith("credstore: credential access denied")},
      {"file key", false, "k", "", base::Fail(denied), testutil::HoldsJson("false")},
      {"jwt", false, "", "j", base::Fail(denied), testutil::HoldsJson("false")},
      {"nothing", false, "", "", std::string("k"), testutil::HoldsJson("true")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Config cfg;
    cfg.Update([&](Settings& s) {
      s.keychain = r.keychain;
      s.api_key = r.api_key;
      s.daemon_jwt = r.jwt;
    });
    EXPECT_THAT(cfg.NeedsFirstRunAuth([&] { return r.stored; }), r.want);
  }
}

// Four threads make 25 saves each, 100 in all, to the same path. SaveTo holds save_mu_ from taking
// its copy until the rename, so an older copy cannot land on top of a newer one.
TEST_F(ConfigTest, ConcurrentUpdatesAndSavesEachWriteAWholeFile) {
  auto cfg = Load(Write(R"({"cloud_api_url":"u"})"));
  ASSERT_TRUE(cfg.has_value());
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&cfg, t] {
      for (int i = 0; i < 25; ++i) {
        // The numbers differ for each thread and step, for example 203 for thread 2 at step 3, so
        // a stale value in the file cannot pass for the latest.
        cfg->Update([&](Settings& s) { s.last_known_scan_count = t * 100 + i; });
        EXPECT_TRUE(cfg->Save().has_value());
        (void)cfg->Get().last_known_scan_count;
      }
    });
  }
  // Destroying a std::jthread joins it, so all updates are finished before the last save and the
  // comparison.
  tasks.clear();
  ASSERT_TRUE(cfg->Save().has_value());
  auto back = Load((dir_ / "daemon.json").string());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Get().last_known_scan_count, cfg->Get().last_known_scan_count);
  EXPECT_EQ(Names(), std::vector<std::string>{"daemon.json"});
}

}  // namespace
}  // namespace qm::config

namespace qm::config {
namespace {

// Here a link is the parent folder of the file, so the temporary file and the rename both go
// through it and end up in the real folder.
TEST_F(ConfigTest, ConfigFolderThatIsALink) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  const std::string path = (dir_ / "linked" / "daemon.json").string();
  testutil::WriteFile(path, R"({"cloud_api_url":"u","account_id":"a"})");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  cfg->Update([](Settings& s) { s.account_id = "b"; });
  ASSERT_TRUE(cfg->Save().has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "linked"));  // the link is kept, the file behind it replaced
  EXPECT_NE(testutil::ReadFile(dir_ / "real" / "daemon.json").find("\"account_id\": \"b\""),
            std::string::npos);
}

TEST_F(ConfigTest, LoadClosesAKeyFileAndTheFolderToOthers) {
  // Must match the folder install::Identity derives from the redirected APPDATA, since Load
  // tightens that folder and not simply the parent of the given path.
  const fs::path folder = dir_ / "roaming" / "quivermoss";
  struct Row {
    std::string name;
    std::string content;
    mode_t file_mode, folder_mode;
    mode_t want_file, want_folder;
    std::vector<std::string> warnings;
  };
  const std::string key_file = R"({"cloud_api_url":"https://a.example","api_key":"sk_secret"})";
  // keychain is set so that the missing-credentials warning stays away. The log is compared as a
  // whole list, and one extra message would fail the row.
  const std::string keyless = R"({"cloud_api_url":"https://a.example","keychain":true})";
  const auto key_file_warn = [&](std::string_view mode) {
    return "[config] warn: configuration file holding an api_key \"" +
           (folder / "daemon.json").string() + "\" was open to group or others (mode " +
           std::string(mode) + "); set to 0600";
  };
  const std::string file_warn = key_file_warn("0666");
  const std::string folder_warn = "[config] warn: configuration folder \"" + folder.string() +
                                  "\" was open to group or others (mode 0755); set to 0700";
  // The file is tested against 0066 and the folder against 0077: 0640 leaves 0040 and is closed,
  // 0600 leaves nothing and stays silent. In the last row the file's warning comes first, because
  // Load handles the file before the folder.
  const Row rows[] = {
      {"a key readable by others", key_file, 0666, 0700, 0600, 0700, {file_warn}},
      {"a key readable by the group", key_file, 0640, 0700, 0600, 0700, {key_file_warn("0640")}},
      // Whoever may write the file can point cloud_api_url elsewhere and
      // receive the key.
      {"a key others may write but not read",
       key_file,
       0622,
       0700,
       0600,
       0700,
       {key_file_warn("0622")}},
      {"a key the group may write", key_file, 0620, 0700, 0600, 0700, {key_file_warn("0620")}},
      {"no key: the file's mode is the user's choice", keyless, 0644, 0700, 0644, 0700, {}},
      {"a key only the owner reads", key_file, 0600, 0700, 0600, 0700, {}},
      {"a folder others may enter", keyless, 0644, 0755, 0644, 0700, {folder_warn}},
      {"both", key_file, 0666, 0755, 0600, 0700, {file_warn, folder_warn}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::create_directories(folder);
    testutil::WriteFile(folder / "daemon.json", r.content);
    // Modes are set explicitly for each row because the file and folder remain from the row
    // before, already tightened. chmod is also not subject to the umask.
    ASSERT_EQ(::chmod((folder / "daemon.json").c_str(), r.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), r.folder_mode), 0);
    base::LogCapture log;
    auto cfg = Load((folder / "daemon.json").string());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(ModeOf(folder / "daemon.json"), r.want_file);
    EXPECT_EQ(ModeOf(folder), r.want_folder);
    EXPECT_EQ(log.Messages(), r.warnings);
    for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("sk_secret"), std::string::npos);
  }
}

// Two cases where Load must not change a mode: the folder is opened with O_NOFOLLOW, so a link
// there fails to open, and the key file check looks at the file's own api_key before the
// environment is applied.
TEST_F(ConfigTest, LoadLeavesALinkInTheFolderPlaceAndAKeyFromTheEnvironmentAlone) {
  const fs::path real = dir_ / "elsewhere";
  fs::create_directories(real);
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  fs::create_directories(dir_ / "roaming");
  fs::create_directory_symlink(real, dir_ / "roaming" / "quivermoss");
  // This key also keeps the missing-credentials warning from appearing, so the log can be required
  // to be empty.
  Set("BRACKFEN_DAEMON_API_KEY", "sk_env");
  const std::string path = Write(R"({"cloud_api_url":"https://a.example"})");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  base::LogCapture log;
  ASSERT_TRUE(Load(path).has_value());
  EXPECT_EQ(ModeOf(real), 0755u);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
}  // namespace qm::config
