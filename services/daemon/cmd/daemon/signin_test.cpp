// Sign-in and registration against a fake cloud API, an in-memory
// credential store and a browser step that answers at once: the settings
// check, the registration bytes, the already-registered and recovery
// paths, in-process re-authentication, answers that are outside input, and
// no key or token in any log line.
#include "services/daemon/cmd/daemon/signin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/platform/sentry.h"
#include "pkg/platform/url.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/cmd/daemon/test_fakes.h"
#include "services/daemon/internal/sentryhook/sentryhook.h"

namespace qm::cmd {
namespace {

using testing::FakeBFF;
using ::testing::HasSubstr;
using testing::MemoryStore;
using ::testing::Not;
using testutil::FailsWith;
using testutil::FailsWithPrefix;

// ExpectNoSecrets searches log lines for "SECRET", so each key or token a test uses must contain
// that word to be covered by the check.
constexpr char kToken[] = "tok-SECRET-access";
constexpr char kKey[] = "key-SECRET-issued";

// A file that cannot be opened reads as "" without an error, so tests that compare the file before
// and after first assert that saving it worked.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds all that one sign-in touches: the fake cloud, store, directory, environment and recorded
// calls. A test scripts the answers in the order the registrations will ask for them, then calls
// SignIn or Reauth and inspects what is left.
struct SignInHarness {
  SignInHarness() {
    settings.cloud_api_url = bff.URL();
    // The configuration keeps its own settings, so a test that changes h.settings afterwards has
    // to assign cfg anew.
    cfg = config::Config(settings);
    // The lambdas in deps hold this, so a harness must stay where it was built and not be copied
    // or moved.
    deps.browser_sign_in = [this](const base::Context&, const pkce::RunArgs& args) {
      ++browser_runs;
      last_args = args;
      pkce::TokenResponse tokens;
      tokens.access_token = kToken;
      return base::Result<pkce::TokenResponse>(tokens);
    };
    // Records the plain account id. It stays "" when the sign-in never sets a crash-report user.
    deps.set_user = [this](const std::string& account) { crash_user = account; };
    deps.version = "v0.7.0";
  }
  std::string Path() const { return (dir / "daemon.json").string(); }
  base::Result<void> SignIn() { return RunPKCEAuth(cfg, Path(), "svc", store, deps); }
  base::Result<void> Reauth() {
    return RunInProcessReauth(base::Context::Background(), cfg, Path(), "svc", store, deps);
  }
  base::json::value File() const {
    auto tree = base::json::Parse(ReadText(dir / "daemon.json"));
    // A function that returns a value cannot use ASSERT, so a parse failure is recorded here and
    // an empty value is handed back.
    EXPECT_TRUE(tree.has_value());
    return tree ? *tree : base::json::value{};
  }
  bool FileExists() const { return std::filesystem::exists(dir / "daemon.json"); }
  // No line the sign-in logged holds the key or the token.
  void ExpectNoSecrets(const base::LogCapture& log) const {
    for (const std::string& line : log.Lines()) {
      EXPECT_THAT(line, Not(HasSubstr("SECRET"))) << line;
    }
  }

  testutil::TempDir dir;
  // The trailing slash puts the trimming to work: the token endpoint must come out with a single
  // slash. The variables are restored when the harness goes, and a test that needs other values
  // declares its own ScopedEnv after the harness, so the restores nest.
  testutil::ScopedEnv frontend{"CLERK_FRONTEND_API", "https://signin.example/"};
  testutil::ScopedEnv client{"CLERK_OAUTH_CLIENT_ID", "client-1"};
  testutil::ScopedEnv headless{"BRACKFEN_DAEMON_HEADLESS", "1"};
  FakeBFF bff;
  MemoryStore store;
  config::Settings settings;
  config::Config cfg;
  SignInDeps deps;
  int browser_runs = 0;
  pkce::RunArgs last_args;
  std::string crash_user;
};

TEST(SignIn, MissingSettingsFailBeforeAnything) {
  for (const char* unset : {"CLERK_FRONTEND_API", "CLERK_OAUTH_CLIENT_ID"}) {
    SignInHarness h;
    // Declared after the harness so that it overrides the value set there and is undone first.
    testutil::ScopedEnv gone(unset, std::nullopt);
    EXPECT_THAT(h.SignIn(),
                FailsWith("CLERK_FRONTEND_API and CLERK_OAUTH_CLIENT_ID must be set for PKCE auth"))
        << unset;
    EXPECT_THAT(h.Reauth(), FailsWith("in-process reauth: CLERK_FRONTEND_API and "
                                      "CLERK_OAUTH_CLIENT_ID must be set"))
        << unset;
    // Read after both calls, so zero shows that neither SignIn nor Reauth got as far as the
    // browser or the cloud.
    EXPECT_EQ(h.browser_runs, 0);
    EXPECT_TRUE(h.bff.Requests().empty());
  }
}

TEST(SignIn, NewRegistrationStoresTheKeyAndSavesTheIdentity) {
  SignInHarness h;
  // The "extra" list stands for a field the program does not know; it must not fail the decoding.
  h.bff.Script({{201, std::string(R"({"api_key":")") + kKey +
                          R"(","account_id":"acct-1","device_id":"dev-1","extra":[1]})"}});
  base::LogCapture log;
  ASSERT_TRUE(h.SignIn().has_value());

  EXPECT_TRUE(h.last_args.headless);
  // The frontend address reaches the browser step as set, slash included; only the token endpoint
  // below is built from the trimmed form.
  EXPECT_EQ(h.last_args.clerk_frontend_api, "https://signin.example/");
  EXPECT_EQ(h.last_args.client_id, "client-1");
  EXPECT_TRUE(h.last_args.scopes.empty());
  EXPECT_EQ(h.last_args.token_endpoint, "https://signin.example/oauth/token");
  auto posts = h.bff.Of("POST");
  ASSERT_EQ(posts.size(), 1u);
  // The body is compared as a whole, which also shows that a first registration sends device_id as
  // "" and does not omit it.
  EXPECT_EQ(posts[0].body, R"({"daemon_ver":"v0.7.0","device_id":"","platform":"linux"})");
  EXPECT_EQ(posts[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(posts[0].content_type, "application/json");
  EXPECT_EQ(h.store.Key(), kKey);
  auto file = h.File().as_object();
  EXPECT_EQ(file.at("keychain"), true);
  // The key may be in the credential store only, so the file must not have the field at all.
  EXPECT_FALSE(file.contains("api_key"));
  EXPECT_EQ(file.at("account_id"), "acct-1");
  EXPECT_EQ(file.at("daemon_id"), "dev-1");
  EXPECT_EQ(h.crash_user, "acct-1");
  EXPECT_TRUE(log.Contains("[tarnwick-daemon] PKCE: opening browser for Clerk authentication"));
  EXPECT_TRUE(log.Contains("[tarnwick-daemon] PKCE: auth code received; registering with BFF"));
  EXPECT_TRUE(log.Contains(
      "[tarnwick-daemon] BFF registered (account_id=acct-1); storing key in credential store"));
  EXPECT_TRUE(log.Contains(
      "[tarnwick-daemon] first-run auth complete — daemon.json written, key in OS keychain"));
  h.ExpectNoSecrets(log);
}

// The product's own crash-report user: the account leaves the machine only
// as its anonymous id, after every kind of sign-in.
TEST(SignIn, CrashReportUserIsTheAnonymousAccountID) {
  std::vector<std::string> users;
  // Guards users, in case the client calls before_send from another thread.
  std::mutex mu;
  // The callback notes the user id of each event and returns no event, so the client drops it
  // after the test has seen it.
  auto client = platform::sentry::Client::New(
      {.dsn = "http://k@127.0.0.1:1/1", .before_send = [&](platform::sentry::Event e) {
         std::lock_guard lock(mu);
         users.push_back(e.user ? e.user->id : "");
         return std::optional<platform::sentry::Event>();  // nothing is sent
       }});
  ASSERT_TRUE(client.has_value());
  platform::sentry::Bind(*client);
  const std::string registered = std::string(R"({"api_key":")") + kKey +
                                 R"(","account_id":"acct-private","device_id":"dev-1"})";
  for (const bool in_process : {false, true}) {
    SignInHarness h;
    // An empty function makes the sign-in fall back to sentryhook::SetUser, the path whose result
    // is checked here.
    h.deps.set_user = {};
    h.bff.Script({{201, registered}});
    ASSERT_TRUE((in_process ? h.Reauth() : h.SignIn()).has_value()) << in_process;
    // Setting a user has no visible effect by itself; an event has to be captured for before_send
    // to see the id.
    platform::sentry::CaptureMessage("after sign-in");
  }
  // The client's callback refers to this test's locals, so it is unbound before they go out of
  // scope.
  platform::sentry::Bind(nullptr);
  const std::string anonymous = sentryhook::AnonymousUserId("acct-private");
  // One event for each kind of sign-in, both with the same id, and neither with the plain account.
  EXPECT_THAT(users, ::testing::ElementsAre(anonymous, anonymous));
}

TEST(SignIn, AlreadyRegisteredWithAStoredKeyKeepsIt) {
  SignInHarness h;
  h.settings.daemon_id = "dev-old";
  h.cfg = config::Config(h.settings);
  // Put fills the store without counting as a Set, so Sets() below still tells whether the sign-in
  // wrote a key.
  h.store.Put("key-SECRET-kept");
  h.bff.Script({{200, R"({"api_key":"","account_id":"acct-2","device_id":"dev-2"})"}});
  base::LogCapture log;
  ASSERT_TRUE(h.SignIn().has_value());
  EXPECT_TRUE(h.bff.Of("DELETE").empty());
  EXPECT_EQ(h.bff.Of("POST")[0].body,
            R"({"daemon_ver":"v0.7.0","device_id":"dev-old","platform":"linux"})");
  EXPECT_EQ(h.store.Key(), "key-SECRET-kept");
  EXPECT_EQ(h.store.Sets(), 0);
  // The ids of the answer replace the local ones even though the key stays: "dev-old" was sent,
  // "dev-2" came back and is saved.
  EXPECT_EQ(h.File().as_object().at("daemon_id"), "dev-2");
  EXPECT_EQ(h.File().as_object().at("account_id"), "acct-2");
  EXPECT_TRUE(
      log.Contains("[tarnwick-daemon] device already registered; using existing keychain key"));
  EXPECT_TRUE(
      log.Contains("[tarnwick-daemon] already-registered device — daemon.json refreshed, "
                   "credential untouched"));
  h.ExpectNoSecrets(log);
}

TEST(SignIn, RecoveryRevokesTheStaleDeviceAndRegistersAnew) {
  SignInHarness h;
  h.settings.daemon_id = "dev-old";
  h.cfg = config::Config(h.settings);
  // The store is empty, so the first answer leads to recovery. The second is 200 with a key, which
  // has to count as a new registration, because already_registered needs an empty key as well.
  h.bff.Script({{200, R"({"api_key":"","account_id":"acct","device_id":"dev-old"})"},
                {200, std::string(R"({"api_key":")") + kKey +
                          R"(","account_id":"acct","device_id":"dev-new"})"}});
  base::LogCapture log;
  ASSERT_TRUE(h.SignIn().has_value());
  auto deletes = h.bff.Of("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/api/v1/daemons/dev-old");
  EXPECT_EQ(deletes[0].authorization, std::string("Bearer ") + kToken);
  auto posts = h.bff.Of("POST");
  ASSERT_EQ(posts.size(), 2u);
  // The second registration must not name the revoked device, although the configuration held
  // "dev-old" when the sign-in began.
  EXPECT_EQ(posts[1].body, R"({"daemon_ver":"v0.7.0","device_id":"","platform":"linux"})");
  EXPECT_EQ(h.store.Key(), kKey);
  EXPECT_EQ(h.File().as_object().at("daemon_id"), "dev-new");
  EXPECT_TRUE(
      log.Contains("[tarnwick-daemon] credential missing for registered device dev-old; "
                   "attempting recovery"));
  EXPECT_TRUE(
      log.Contains("[tarnwick-daemon] recovery: stale device hash=" + DeviceIDLogToken("dev-old") +
                   " revoked; re-registering with empty device_id"));
  EXPECT_TRUE(
      log.Contains("[tarnwick-daemon] recovery: re-registered as device dev-new (account "
                   "acct)"));
  EXPECT_TRUE(log.Contains("[tarnwick-daemon] recovery complete — new device_id hash=" +
                           DeviceIDLogToken("dev-new") + " written to daemon.json"));
  h.ExpectNoSecrets(log);
}

// Failures that must leave the keyring and daemon.json as they were.
TEST(SignIn, FailuresStoreAndSaveNothing) {
  // The answer that makes RunPKCEAuth look for a stored key. With the harness's empty store it
  // leads on to recovery.
  const std::string registered = R"({"api_key":"","account_id":"a","device_id":"dev-old"})";
  struct Case {
    const char* name;
    std::vector<FakeBFF::Answer> answers;
    int delete_status;
    bool store_unreadable;
    const char* want;
    // How many revocations the failure lets through: 0 when it comes before recovery, 1 when
    // recovery has begun.
    size_t deletes;
  };
  // The rows follow the sign-in's steps. In the revocation row even a 200 is a failure, since only
  // 204 succeeds. The huge body is 2u << 20, or 2097152 bytes, twice the 1048576 that an answer
  // may have, so it fails as "read body" and not in the decoding.
  const Case cases[] = {
      {"a conflict",
       {{409, "device conflict"}},
       204,
       false,
       "BFF registration: BFF returned 409: device conflict",
       0},
      {"a new registration with an empty key",
       {{201, R"({"api_key":"","account_id":"a","device_id":"d"})"}},
       204,
       false,
       "BFF registration: BFF returned an empty api_key",
       0},
      {"a store that cannot be read revokes nothing",
       {{200, registered}},
       204,
       true,
       "read credential store: credstore: credential access denied",
       0},
      {"a revocation answered 200",
       {{200, registered}},
       200,
       false,
       "re-register recovery: revoke stale device: BFF returned 200: ",
       1},
      {"recovery issuing an empty key",
       {{200, registered}, {201, R"({"api_key":"","account_id":"a","device_id":"d2"})"}},
       204,
       false,
       "BFF registration: BFF returned an empty api_key",
       1},
      {"recovery refused",
       {{200, registered}, {500, "down"}},
       204,
       false,
       "re-register recovery: re-registration failed: BFF returned 500: down",
       1},
      {"malformed JSON",
       {{200, "{not json"}},
       204,
       false,
       "BFF registration: decode response: ",
       0},
      {"a wrong type",
       {{201, R"({"api_key":7})"}},
       204,
       false,
       "BFF registration: decode response: ",
       0},
      {"a huge body",
       {{201, std::string(2u << 20, ' ')}},
       204,
       false,
       "BFF registration: read body: ",
       0},
  };
  for (const Case& c : cases) {
    SignInHarness h;
    h.bff.Script(c.answers);
    h.bff.SetDeleteStatus(c.delete_status);
    // Access denied is not "not found", so the sign-in has to stop instead of revoking a device
    // whose key may still be there.
    if (c.store_unreadable) h.store.FailGets(credstore::ErrCredentialAccessDenied);
    base::LogCapture log;
    EXPECT_THAT(h.SignIn(), FailsWithPrefix(c.want)) << c.name;
    // Counts attempts to write, which a look at the key alone would not show.
    EXPECT_EQ(h.store.Sets(), 0) << c.name;
    EXPECT_FALSE(h.FileExists()) << c.name;
    EXPECT_EQ(h.bff.Of("DELETE").size(), c.deletes) << c.name;
    h.ExpectNoSecrets(log);
  }
}

// What a log line or an error may carry of outside text: whole printable
// characters, a few hundred bytes of each text.
void ExpectBoundedAndPrintable(std::string_view text, const std::string& name) {
  // The bound covers the whole message, prefixes and the cut mark included, so it is looser than
  // the limit on a single text.
  EXPECT_LT(text.size(), 1024u) << name;
  // Only the first 300 bytes are quoted, which keeps the test's own failure message readable when
  // the text is huge.
  EXPECT_TRUE(base::IsPrintableText(text)) << name << ": " << base::Quote(text.substr(0, 300));
}

TEST(SignIn, CloudTextsReachLogsAndErrorsCut) {
  const std::string huge(200000, 'x');
  // Clears a terminal, sets its title and begins a new line that looks like a log entry. Once
  // quoted, it must stay visible text on one line.
  const std::string escapes = "\x1b[2J\x1b]0;pwned\x07\r\n2026/12/15 05:39:02 forged line";
  std::string accented;
  // 300 characters of two bytes make 600 bytes, the size that the cut mark has to report. The cut
  // must not leave half a character.
  for (int i = 0; i < 300; ++i) accented += "\xc3\xa9";  // "é", two bytes each
  const std::string registered = R"({"api_key":"","account_id":"a","device_id":"dev-old"})";
  struct Row {
    std::string name;
    std::vector<FakeBFF::Answer> answers;
    int delete_status;
    std::string delete_body;
    std::string want;  // the error's start
  };
  // Each want is only the start of the error. The rows cover the three requests whose answer text
  // can reach an error: the first registration, the revocation and the second registration.
  const Row rows[] = {
      {"an over-long registration error",
       {{500, huge}},
       204,
       "",
       "BFF registration: BFF returned 500: " + huge.substr(0, base::kLogTextBytes) +
           "\u2026[cut: 200000 bytes]"},
      {"terminal escapes and a forged line",
       {{502, escapes}},
       204,
       "",
       "BFF registration: BFF returned 502: \\x1b[2J\\x1b]0;pwned\\a\\r\\n2026/12/15"},
      {"multi-byte text cut between characters",
       {{500, accented}},
       204,
       "",
       "BFF registration: BFF returned 500: " + accented.substr(0, base::kLogTextBytes) +
           "\u2026[cut: 600 bytes]"},
      {"invalid UTF-8",
       {{500, "a\xff\xfe"}},
       204,
       "",
       "BFF registration: BFF returned 500: a\\xff\\xfe"},
      {"an over-long revocation error",
       {{200, registered}},
       500,
       escapes + huge,
       "re-register recovery: revoke stale device: BFF returned 500: \\x1b[2J"},
      {"an over-long re-registration error",
       {{200, registered}, {500, huge}},
       204,
       "",
       "re-register recovery: re-registration failed: BFF returned 500: xxx"},
  };
  for (const Row& r : rows) {
    SignInHarness h;
    h.bff.Script(r.answers);
    h.bff.SetDeleteStatus(r.delete_status, r.delete_body);
    base::LogCapture log;
    auto signed_in = h.SignIn();
    // Asserted, not just expected, because the next line reads error(), which a successful result
    // does not have.
    ASSERT_THAT(signed_in, FailsWithPrefix(r.want)) << r.name;
    ExpectBoundedAndPrintable(signed_in.error().message(), r.name);
    // The log is held to the same bound as the error, since recovery logs its failures before it
    // returns them.
    for (const std::string& line : log.Messages()) ExpectBoundedAndPrintable(line, r.name);
  }
}

// An answer daemon.json could not hold, or whose key no request could
// carry, fails the registration before anything is stored or saved: the
// file stays as it was and loads again at the next start.
TEST(SignIn, AnAnswerOverTheConfigurationsLimitsChangesNothing) {
  const std::string long_id(100000, 'd');
  // Built by the JSON writer so that control characters, such as the line break in one of the
  // keys, are escaped on the way out and come back whole from the decoding.
  const auto answer = [](std::string key, std::string account, std::string device) {
    return base::json::WriteValue(base::json::object{{"api_key", std::move(key)},
                                                     {"account_id", std::move(account)},
                                                     {"device_id", std::move(device)}});
  };
  struct Row {
    std::string name;
    std::vector<FakeBFF::Answer> answers;
    std::string want;
    bool in_process = false;
  };
  const std::string registered = answer("", "a", "dev-old");
  // Sizes lie well past the limits: 100000 bytes against 256 for an id, 5000 against 4096 for a
  // key. The device id is reported as daemon_id because it is checked as that setting. In the
  // re-registration row the first answer passes and the second is refused.
  const Row rows[] = {
      {"an over-long device id",
       {{201, answer("k5-key-long-enough", "A", long_id)}},
       "BFF registration: invalid answer: daemon_id is 100000 bytes long; at most 256 are "
       "allowed"},
      {"an over-long account id",
       {{201, answer("k5-key-long-enough", long_id, "d")}},
       "BFF registration: invalid answer: account_id is 100000 bytes long; at most 256 are "
       "allowed"},
      {"an over-long key",
       {{201, answer(std::string(5000, 'k'), "A", "d")}},
       "BFF registration: invalid answer: api_key is 5000 bytes long; at most 4096 are allowed"},
      {"a key a header cannot carry",
       {{201, answer("key\r\nX-Injected: 1", "A", "d")}},
       "BFF registration: invalid answer: api_key holds characters outside visible ASCII"},
      {"an id holding a terminal escape",
       {{201, answer("k5-key-long-enough", "A\x1b[2J", "d")}},
       "BFF registration: invalid answer: account_id \"A\\x1b[2J\" is not printable text"},
      {"an already-registered answer over the limits",
       {{200, answer("", long_id, "d")}},
       "BFF registration: invalid answer: account_id is 100000 bytes long"},
      {"a re-registration over the limits",
       {{200, registered}, {201, answer("k5-key-long-enough", "A", long_id)}},
       "re-register recovery: re-registration failed: invalid answer: daemon_id is 100000 bytes "
       "long"},
      {"in-process: still registered with an over-long id",
       {{200, answer("", "A", long_id)}},
       "in-process reauth: BFF registration: invalid answer: daemon_id is 100000 bytes long",
       true},
  };
  for (const Row& r : rows) {
    SignInHarness h;
    h.settings.daemon_id = "dev-old";
    h.settings.account_id = "acct-old";
    h.cfg = config::Config(h.settings);
    // An earlier identity is on disk before the sign-in starts, so the test can tell an untouched
    // file from one written anew.
    ASSERT_TRUE(h.cfg.SaveTo(h.Path()).has_value());
    const std::string before = ReadText(h.dir / "daemon.json");
    h.bff.Script(r.answers);
    base::LogCapture log;
    auto signed_in = r.in_process ? h.Reauth() : h.SignIn();
    EXPECT_THAT(signed_in, FailsWithPrefix(r.want)) << r.name;
    if (!signed_in) ExpectBoundedAndPrintable(signed_in.error().message(), r.name);
    for (const std::string& line : log.Messages()) ExpectBoundedAndPrintable(line, r.name);
    EXPECT_EQ(h.store.Sets(), 0) << r.name;
    // Holds for the recovery row too: there the id is cleared in memory, but nothing is saved
    // before the new answer has passed its checks.
    EXPECT_EQ(ReadText(h.dir / "daemon.json"), before) << r.name;
    auto next_start = config::Load(h.Path());
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a loaded configuration.
    EXPECT_TRUE(next_start.has_value()) << r.name << ": " << next_start.error().message();
  }
}

// Both ids must come back as non-empty text, whatever JSON the cloud put
// there: anything else fails the registration with nothing stored or
// saved, so the next start finds no key and signs in again.
TEST(SignIn, AnAnswerWithoutBothIdsIsRefused) {
  struct Kind {
    const char* name;
    std::optional<std::string> json;  // the id's JSON value; none: the key is left out
    std::string refusal;              // after "invalid answer: " or a decode prefix; "": taken
    std::string stored = "id-1";      // taken: what daemon.json holds of it
  };
  const Kind kinds[] = {
      {"missing", std::nullopt, "invalid answer: {} is missing or empty"},
      {"null", "null", "invalid answer: {} is missing or empty"},
      {"empty text", R"("")", "invalid answer: {} is missing or empty"},
      {"one blank", R"(" ")", "invalid answer: {} holds only blanks"},
      {"blanks, escaped", R"("  \u0020")", "invalid answer: {} holds only blanks"},
      {"a lone leading surrogate", R"("acc\ud800x")",
       R"(invalid answer: {} "acc\xed\xa0\x80x" is not printable text)"},
      {"a lone trailing surrogate", R"("acc\udc00x")",
       R"(invalid answer: {} "acc\xed\xb0\x80x" is not printable text)"},
      {"a leading surrogate last", R"("acc\uD800")",
       R"(invalid answer: {} "acc\xed\xa0\x80" is not printable text)"},
      {"a byte that is no UTF-8", "\"acc\xffx\"",
       R"(invalid answer: {} "acc\xffx" is not printable text)"},
      {"a surrogate pair", R"("acc\ud83d\ude00x")", "", "acc\U0001F600x"},
      {"U+FFFD as sent", R"("acc\ufffdx")", "", "acc\uFFFDx"},
      {"text with blanks around it", R"(" id-1 ")", "", " id-1 "},
      {"a number", "7", "decode response: "},
      {"zero", "0", "decode response: "},
      {"true", "true", "decode response: "},
      {"false", "false", "decode response: "},
      {"a list", R"(["id-1"])", "decode response: "},
      {"an object", R"({"id":"id-1"})", "decode response: "},
      {"text", R"("id-1")", ""},
  };
  // A way for an answer to reach CheckAnswer. Status and key together decide whether it reads as a
  // new or an existing registration, and prefix is what the caller puts before the refusal.
  struct Road {
    const char* name;
    int status;
    std::string key;
    bool in_process;
    const char* prefix;
  };
  const Road roads[] = {
      {"a new registration", 201, kKey, false, "BFF registration: "},
      {"an already-registered device", 200, "", false, "BFF registration: "},
      {"in-process, still registered", 200, "", true, "in-process reauth: BFF registration: "},
  };
  // Three roads, two ids and 19 kinds make 114 sign-ins, each with a harness of its own so that
  // nothing carries over.
  for (const Road& road : roads) {
    for (const char* id : {"account_id", "device_id"}) {
      for (const Kind& kind : kinds) {
        const std::string name = std::string(road.name) + ", " + id + " " + kind.name;
        SignInHarness h;
        // Two uses: an accepted already-registered answer finds this key and does not go on to
        // recovery, and a refused answer must leave it in place.
        h.store.Put("key-SECRET-stored");
        h.settings.daemon_id = "dev-old";
        h.settings.account_id = "acct-old";
        h.cfg = config::Config(h.settings);
        ASSERT_TRUE(h.cfg.SaveTo(h.Path()).has_value());
        const std::string before = ReadText(h.dir / "daemon.json");
        // Put together by hand, because the kinds include bytes and types that a JSON writer of
        // valid text would not produce. For a missing account_id on a road without a key the body
        // is {"api_key":"","device_id":"other-1"}.
        std::string body = R"({"api_key":")" + road.key + R"(")";
        for (const char* field : {"account_id", "device_id"}) {
          if (std::string_view(field) != id) {
            body += std::string(R"(,")") + field + R"(":"other-1")";
          } else if (kind.json) {
            body += std::string(R"(,")") + field + R"(":)" + *kind.json;
          }
        }
        body += "}";
        h.bff.Script({{road.status, body}});
        base::LogCapture log;
        auto signed_in = road.in_process ? h.Reauth() : h.SignIn();
        if (kind.refusal.empty()) {
          EXPECT_TRUE(signed_in.has_value()) << name << ": " << signed_in.error().message();
          // The file must hold the id as it was decoded, for example with its blanks still around
          // it. The checks below are for refusals, so accepted kinds stop here.
          EXPECT_THAT(ReadText(h.dir / "daemon.json"), HasSubstr(kind.stored)) << name;
          continue;
        }
        std::string want = road.prefix + kind.refusal;
        // Puts the id's name in place of "{}". The decode errors have no such mark and are
        // compared only up to their prefix.
        if (const size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, id);
        EXPECT_THAT(signed_in, FailsWithPrefix(want)) << name;
        EXPECT_EQ(h.store.Sets(), 0) << name;
        EXPECT_EQ(h.store.Key(), "key-SECRET-stored") << name;
        EXPECT_EQ(ReadText(h.dir / "daemon.json"), before) << name;
        // A refused answer fails the registration itself, so the sign-in never gets as far as
        // looking for a key or revoking the device.
        EXPECT_TRUE(h.bff.Of("DELETE").empty()) << name;
        EXPECT_TRUE(config::Load(h.Path()).has_value()) << name;
        h.ExpectNoSecrets(log);
      }
    }
  }
}

// The whole road with the real browser sign-in: a browser that follows the
// authorize address to the loopback callback at once, a token endpoint, the
// registration, the key stored.
TEST(SignIn, ThroughTheBrowserSignIn) {
  SignInHarness h;
  testutil::FakeHttpServer signin;
  signin.server().Post("/oauth/token", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_NE(req.body.find("code=code-1"), std::string::npos) << req.body;
    res.set_content(std::string(R"({"access_token":")") + kToken + R"("})", "application/json");
  });
  signin.Start();
  // Hides the harness's value with the fake server's address, which is known only after Start.
  testutil::ScopedEnv frontend("CLERK_FRONTEND_API", signin.URL());
  h.bff.Script({{201, std::string(R"({"api_key":")") + kKey +
                          R"(","account_id":"acct","device_id":"dev-1"})"}});
  // Lives outside open_browser on purpose: the future of std::async waits in its destructor, so a
  // local one would hold open_browser until the callback had been answered.
  std::future<void> browser;
  pkce::RunOptions options;
  // Port 0 lets the system pick a free one, so the test does not depend on a fixed port; the
  // browser learns it from redirect_uri.
  options.ports = {0};
  options.success_url = "http://127.0.0.1:1/auth/success";
  options.open_browser = [&](const std::string& url) {
    auto param = [&](const std::string& name) {
      const size_t at = url.find(name + "=");
      const size_t end = url.find('&', at);
      // The value starts after "name=" and runs to the next "&". In "state=xy&a=b" that is from 6
      // for 8 - 0 - 5 - 1 = 2 characters, "xy". For the last parameter end is npos and the length
      // becomes huge, which substr cuts to the end of the text.
      return platform::PercentDecode(url.substr(at + name.size() + 1, end - at - name.size() - 1));
    };
    // The state has to come back unchanged, as the flow uses it to match the callback to its own
    // request; the code is the one the token endpoint expects.
    const std::string callback = param("redirect_uri") + "?code=code-1&state=" + param("state");
    browser = std::async(std::launch::async, [callback] {
      auto client = platform::NewHttpClient();
      // Bounds the fetch, so a callback that is never answered cannot hang the test at
      // browser.wait().
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      static_cast<void>(client->Do(ctx, {.url = callback}));
      cancel();
    });
    return base::Result<void>();
  };
  // The harness's function would win over browser_options, so it has to go for pkce::Run to be
  // used.
  h.deps.browser_sign_in = nullptr;
  h.deps.browser_options = options;
  testutil::ScopedEnv desktop("BRACKFEN_DAEMON_HEADLESS", std::nullopt);
  base::LogCapture log;
  ASSERT_TRUE(h.SignIn().has_value());
  // Lets the browser's thread finish before the test goes on to its checks.
  browser.wait();
  EXPECT_EQ(h.store.Key(), kKey);
  EXPECT_EQ(h.bff.Of("POST")[0].authorization, std::string("Bearer ") + kToken);
  h.ExpectNoSecrets(log);
}

TEST(SignIn, BrowserFailureIsThePKCEFlowsError) {
  SignInHarness h;
  h.deps.browser_sign_in = [](const base::Context&, const pkce::RunArgs&) {
    return base::Result<pkce::TokenResponse>(base::Fail(base::Error("pkce: denied")));
  };
  EXPECT_THAT(h.SignIn(), FailsWith("pkce flow: pkce: denied"));
  EXPECT_THAT(h.Reauth(), FailsWith("in-process reauth: pkce flow: pkce: denied"));
  // Covers both calls: without a token no registration may be sent.
  EXPECT_TRUE(h.bff.Requests().empty());
}

TEST(InProcessReauth, StillRegisteredSavesOnlyTheIds) {
  SignInHarness h;
  // A configuration that keeps its key as plain text. The re-authentication must neither move that
  // key nor clear it.
  h.settings.keychain = false;
  h.settings.api_key = "key-SECRET-plain";
  h.cfg = config::Config(h.settings);
  h.bff.Script({{200, R"({"api_key":"","account_id":"acct-9","device_id":"dev-9"})"}});
  base::LogCapture log;
  ASSERT_TRUE(h.Reauth().has_value());
  EXPECT_EQ(h.store.Sets(), 0);
  // Unlike SignIn, this path does not even read the store, so a missing key would not lead to
  // recovery here.
  EXPECT_EQ(h.store.Gets(), 0);
  auto file = h.File().as_object();
  EXPECT_EQ(file.at("account_id"), "acct-9");
  EXPECT_EQ(file.at("daemon_id"), "dev-9");
  EXPECT_FALSE(file.contains("keychain"));
  // Read from memory, because the running service goes on using this key after the call.
  EXPECT_EQ(h.cfg.Get().api_key, "key-SECRET-plain");
  // The crash-report user is set only together with a new key, so the recorder stays empty.
  EXPECT_EQ(h.crash_user, "");
  EXPECT_TRUE(log.Contains(
      "[tarnwick-daemon] in-process reauth: device still registered — no new key issued"));
}

TEST(InProcessReauth, NewKeyIsStored) {
  SignInHarness h;
  h.bff.Script({{201, std::string(R"({"api_key":")") + kKey +
                          R"(","account_id":"acct","device_id":"dev-3"})"}});
  base::LogCapture log;
  ASSERT_TRUE(h.Reauth().has_value());
  EXPECT_EQ(h.store.Key(), kKey);
  EXPECT_EQ(h.File().as_object().at("keychain"), true);
  EXPECT_TRUE(log.Contains("[tarnwick-daemon] in-process reauth: complete — new device_id hash=" +
                           DeviceIDLogToken("dev-3")));
  h.ExpectNoSecrets(log);

  // A second harness with its own store, so the key saved above cannot hide a write made here.
  // With 201 and no key the answer is not an already registered device but a registration that
  // lacks its key.
  SignInHarness empty;
  empty.bff.Script({{201, R"({"api_key":"","account_id":"a","device_id":"d"})"}});
  EXPECT_THAT(empty.Reauth(),
              FailsWith("in-process reauth: BFF registration: BFF returned an empty api_key"));
  EXPECT_EQ(empty.store.Sets(), 0);
}

TEST(RevokeFromBFF, DeviceIDIsOnePathSegment) {
  FakeBFF bff;
  auto http = platform::NewHttpClient();
  const auto ctx = base::Context::Background();
  // The base address ends in "/" and the id holds "/", "?" and "#". The target must have one slash
  // before the id, and the id must stay one segment with no query or fragment.
  ASSERT_TRUE(RevokeFromBFF(ctx, bff.URL() + "/", "t", "a/../b?c#d", *http).has_value());
  ASSERT_EQ(bff.Of("DELETE").size(), 1u);
  EXPECT_EQ(bff.Of("DELETE")[0].target, "/api/v1/daemons/a%2F..%2Fb%3Fc%23d");
  for (const char* unsafe : {"", ".", ".."}) {
    EXPECT_THAT(RevokeFromBFF(ctx, bff.URL(), "t", unsafe, *http),
                FailsWithPrefix("invalid device id"))
        << unsafe;
  }
  // Still the one request from above, so the three refused ids were turned away before anything
  // was sent.
  EXPECT_EQ(bff.Of("DELETE").size(), 1u);
}

TEST(RegisterWithBFF, ServerThatNeverAnswersEndsAtTheLimit) {
  testing::SilentServer silent;
  base::FakeClock clock;
  auto http = platform::NewHttpClient();
  // Moves the fake clock on while the request waits, so the 30-second limit passes without the
  // test taking that long.
  auto result = testutil::DriveClock(
      clock,
      [&] {
        return RegisterWithBFF(base::Context::Background(), silent.URL(), "t", "", "linux", "v1",
                               *http, clock);
      },
      std::chrono::milliseconds(100));
  EXPECT_THAT(result, FailsWithPrefix("http: "));
  // The deadline belongs to the context built on the given clock, which shows that the clock
  // argument reaches the request.
  EXPECT_THAT(result.error().message(), HasSubstr("deadline exceeded"));
}

TEST(DeviceIDLogToken, FirstEightHexDigitsOfTheSHA256) {
  // The empty id is worth a row because a device that has not registered yet has one; its token is
  // still eight digits.
  EXPECT_EQ(DeviceIDLogToken(""), "e3b0c442");
  EXPECT_EQ(DeviceIDLogToken("abc"), "ba7816bf");
}

}  // namespace
}  // namespace qm::cmd
