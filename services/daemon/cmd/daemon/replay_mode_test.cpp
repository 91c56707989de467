// Replay mode against a fake sign-in backend and front end and a fake cloud
// API: where the key comes from, the four pairing requests and their
// failures, the file check, the fallback configuration, undelivered events
// failing the run, and the secret key never logged.
#include "services/daemon/cmd/daemon/replay_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/cmd/daemon/build_info.h"
#include "services/daemon/cmd/daemon/test_fakes.h"
#include "services/daemon/internal/daemon/test_peer.h"

namespace qm::cmd {
namespace {

using testing::FakeBFF;
using ::testing::HasSubstr;
using testing::MemoryStore;
using ::testing::Not;
using testing::Received;

// ExpectNoSecret looks for the letters "SECRET" in the log, so this value must keep them; with a
// key lacking them, that check would pass even if the key were logged.
constexpr char kSecret[] = "sk_SECRET_backend";

// The sign-in service's backend and front end in one fake.
class FakeClerk {
 public:
  // The three routes share two lambdas: keep records the request, answer replies with whatever
  // answers_ holds for that step. Each locks mu_ by itself because the handlers run on the
  // server's side while the test reads or changes the same members. Neither may be called with mu_
  // held, since the mutex is not recursive. The default answers let a pairing go through, so a
  // test replaces only the step it wants to fail.
  FakeClerk() {
    auto keep = [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.target, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.body});
    };
    auto answer = [this](const std::string& step, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto& a = answers_[step];
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    answers_["token"] = {200, R"({"token":"ticket-1"})"};
    // Two sessions on purpose: FullPairing expects the token request for sess_1, which pins the
    // choice to the first one in the list.
    answers_["signin"] = {200, R"({"client":{"sessions":[{"id":"sess_1"},{"id":"sess_2"}]}})"};
    answers_["jwt"] = {200, R"({"jwt":"jwt-1"})"};
    http_.server().Post("/v1/sign_in_tokens", [=](const httplib::Request& q, httplib::Response& r) {
      keep(q);
      answer("token", r);
    });
    http_.server().Post("/fapi/v1/client/sign_ins",
                        [=](const httplib::Request& q, httplib::Response& r) {
                          keep(q);
                          answer("signin", r);
                        });
    // The pattern takes exactly one path segment as the session id, so an id holding a "/" would
    // not reach this handler.
    http_.server().Post(R"(/v1/sessions/([^/]+)/tokens)",
                        [=](const httplib::Request& q, httplib::Response& r) {
                          keep(q);
                          answer("jwt", r);
                        });
    // Started last, so that no request can arrive before the routes and the default answers are in
    // place.
    http_.Start();
  }
  std::string Backend() const { return http_.URL("/"); }  // the trailing "/" is dropped
  std::string Frontend() const { return http_.URL("/fapi"); }
  // Replaces the whole answer of one step ("token", "signin" or "jwt"). Call it before Run; a
  // misspelt step is stored without complaint and no route ever serves it.
  void Answer(const std::string& step, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[step] = {status, std::move(body)};
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  testutil::FakeHttpServer http_;
  mutable std::mutex mu_;
  std::map<std::string, FakeBFF::Answer> answers_;
  std::vector<Received> received_;
};

// One replay's surroundings: a two-line log, a configuration, fakes for the cloud and the sign-in
// service, and an in-memory credential store. As built, the configuration holds a cloud address
// but no key, so a test must write a key, fill the store or call SetPairingEnv to get a replay
// through. Tests adjust the files, the fakes and deps first, then call Run once.
struct ReplayModeHarness {
  ReplayModeHarness() {
    testutil::WriteFile(dir / "Player.log", "one\ntwo\n");
    WriteConfig(R"({"cloud_api_url":")" + bff.URL() + R"("})");
    // The cloud's answer to the device registration, the last of the four pairing requests. Its
    // key differs from those the tests write to the configuration or the store, so the ingest
    // requests show which one was used.
    bff.Script({{201, R"({"api_key":"key-paired","account_id":"acct-p","device_id":"dev-p"})"}});
    deps.store = store;
    deps.service.local_api_port = 0;
    deps.service.temp_dir = (dir / "tmp").string();
  }
  void WriteConfig(const std::string& text) { testutil::WriteFile(dir / "daemon.json", text); }
  // Sets the variables for as long as the harness lives, each held by a ScopedEnv in env. Without
  // a front end, the FAPI variable is given no value, which leaves the pairing settings
  // incomplete.
  void SetPairingEnv(bool with_frontend = true) {
    env.emplace_back(
        std::make_unique<testutil::ScopedEnv>("BRACKFEN_REPLAY_CLERK_SECRET_KEY", kSecret));
    env.emplace_back(
        std::make_unique<testutil::ScopedEnv>("BRACKFEN_REPLAY_CLERK_USER_ID", "user_1"));
    env.emplace_back(std::make_unique<testutil::ScopedEnv>("BRACKFEN_REPLAY_CLERK_BACKEND_API",
                                                           clerk.Backend()));
    env.emplace_back(std::make_unique<testutil::ScopedEnv>(
        "BRACKFEN_REPLAY_CLERK_FAPI",
        with_frontend ? std::optional<std::string>(clerk.Frontend()) : std::nullopt));
  }
  // An empty file name means the harness's own Player.log. deps is moved into the call, so a
  // harness is good for one Run, and changes to deps have to come before it.
  int Run(const std::string& file = "") {
    return RunReplayEntryPoint(file.empty() ? (dir / "Player.log").string() : file,
                               (dir / "daemon.json").string(), std::move(deps));
  }
  // Lists the event types in the order the cloud received them, across requests. A body may be one
  // event or an array of them; both end up in the same flat list, so tests do not depend on how
  // events were batched.
  std::vector<std::string> IngestedTypes() const {
    std::vector<std::string> types;
    for (const Received& r : bff.At("/api/v1/ingest/events")) {
      auto tree = base::json::Parse(r.body);
      // A body that is not JSON adds nothing, so it shows up as a type missing from the expected
      // list.
      if (!tree) continue;
      auto one = [&](const base::json::value& v) {
        types.push_back(std::string(v.as_object().at("type").as_string()));
      };
      if (tree->is_array()) {
        for (const auto& v : tree->as_array()) one(v);
      } else {
        one(*tree);
      }
    }
    return types;
  }
  // Looks at the captured log lines and at the captured stderr lines separately, as a leak could
  // turn up in either. Call it after Run, while the capture still exists.
  void ExpectNoSecret(const base::LogCapture& log) const {
    for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("SECRET"))) << line;
    for (const auto& line : log.StderrLines()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
  }

  testutil::TempDir dir;
  // Keeps an address set in the developer's own environment from taking the place of the fake
  // cloud's address in daemon.json.
  testutil::ScopedEnv no_cloud_override{"BRACKFEN_DAEMON_CLOUD_API_URL", std::nullopt};
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
  FakeBFF bff;
  FakeClerk clerk;
  // deps.store shares this object, so the test can still ask it for Sets() after Run has moved
  // deps away.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  ReplayDeps deps;
};

// The pairing variables are set in both passes although they are not needed: an empty request list
// at the sign-in fake then proves that an existing key wins over pairing, not that pairing was
// impossible.
TEST(ReplayEntry, KeyFromTheConfigurationOrTheStoreNeedsNoPairing) {
  for (const bool keychain : {false, true}) {
    ReplayModeHarness h;
    h.SetPairingEnv();
    if (keychain) {
      h.WriteConfig(R"({"cloud_api_url":")" + h.bff.URL() +
                    R"(","keychain":true,"account_id":"acct"})");
      // The configuration has only "keychain":true and no key, so the bearer token seen below can
      // come from nowhere but the store.
      h.store->Put("key-stored");
    } else {
      h.WriteConfig(R"({"cloud_api_url":")" + h.bff.URL() +
                    R"(","api_key":"key-plain","account_id":"acct"})");
    }
    base::LogCapture log;
    EXPECT_EQ(h.Run(), 0);
    EXPECT_TRUE(h.clerk.Requests().empty());
    // The lines "one" and "two" yield no events of their own, which leaves just the two that frame
    // a replay.
    EXPECT_EQ(h.IngestedTypes(), (std::vector<std::string>{"replay:started", "replay:completed"}));
    for (const Received& r : h.bff.At("/api/v1/ingest/events")) {
      EXPECT_EQ(r.authorization, keychain ? "Bearer key-stored" : "Bearer key-plain");
    }
    EXPECT_TRUE(log.Contains("[replay-mode] completed successfully"));
  }
}

// Follows one key through the whole chain: the secret key buys ticket-1, the ticket opens sess_1,
// the session gives jwt-1, and jwt-1 registers the device, which returns key-paired for the ingest
// requests. Each value is checked in the request after the one that produced it.
TEST(ReplayEntry, FullPairing) {
  ReplayModeHarness h;
  h.SetPairingEnv();
  base::LogCapture log;
  EXPECT_EQ(h.Run(), 0);
  auto clerk = h.clerk.Requests();
  ASSERT_EQ(clerk.size(), 3u);
  EXPECT_EQ(clerk[0].target, "/v1/sign_in_tokens");
  EXPECT_EQ(clerk[0].authorization, std::string("Bearer ") + kSecret);
  EXPECT_EQ(clerk[0].content_type, "application/json");
  EXPECT_EQ(clerk[0].body, R"({"user_id":"user_1"})");
  EXPECT_EQ(clerk[1].target, "/fapi/v1/client/sign_ins?strategy=ticket");
  // The front end gets the ticket only; the secret key goes to the backend and must not appear
  // here.
  EXPECT_EQ(clerk[1].authorization, "");
  EXPECT_EQ(clerk[1].body, R"({"strategy":"ticket","ticket":"ticket-1"})");
  EXPECT_EQ(clerk[2].target, "/v1/sessions/sess_1/tokens");
  EXPECT_EQ(clerk[2].authorization, std::string("Bearer ") + kSecret);
  EXPECT_EQ(clerk[2].body, "");
  auto reg = h.bff.At("/api/v1/daemon/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].authorization, "Bearer jwt-1");
  // Compared as text, so the order of the members counts as well as their values. The device id is
  // empty because the configuration names none.
  EXPECT_EQ(reg[0].body, R"({"daemon_ver":")" + std::string(kVersion) +
                             R"(","device_id":"","platform":"linux"})");
  auto ingest = h.bff.At("/api/v1/ingest/events");
  ASSERT_FALSE(ingest.empty());
  for (const Received& r : ingest) EXPECT_EQ(r.authorization, "Bearer key-paired");
  EXPECT_TRUE(
      log.Contains("[replay-mode] no API key in config/keychain — attempting headless pair"));
  EXPECT_TRUE(log.Contains("[replay-mode] headless pair succeeded (account=acct-p)"));
  EXPECT_EQ(testutil::ReadFile(h.dir / "daemon.json"),
            R"({"cloud_api_url":")" + h.bff.URL() + R"("})");  // nothing written back
  EXPECT_EQ(h.store->Sets(), 0);
  h.ExpectNoSecret(log);
}

// Each case spoils one step's answer and leaves the others good, so the pairing gets as far as
// that step and the logged error must name it. The wanted text need not be the whole message: the
// undecodable case stops before the parser's own wording.
TEST(ReplayEntry, PairingFailures) {
  struct Case {
    const char* name;
    const char* step;
    int status;
    std::string body;
    std::string want;
  };
  // The last case works out the cut. The body is 5 bytes (escape, "[2J", newline) plus 100000 "x",
  // hence "100005 bytes". Escaped, those 5 bytes take 9 characters, so kLogTextBytes - 9 "x" fill
  // the rest: the limit applies to the escaped text, while the count gives the raw size.
  const Case cases[] = {
      {"refused token", "token", 401, "no such key",
       "[replay-mode] headless pair failed: headless-pair: sign-in token returned 401: no such "
       "key"},
      {"empty token", "token", 200, R"({"token":""})",
       "[replay-mode] headless pair failed: headless-pair: Clerk returned empty sign-in token"},
      {"undecodable token answer", "token", 200, "[",
       "[replay-mode] headless pair failed: headless-pair: decode sign-in token response: "},
      {"no sessions", "signin", 200, R"({"client":{"sessions":[]}})",
       "[replay-mode] headless pair failed: headless-pair: no sessions in FAPI sign-in response"},
      {"a session id that would change the path", "signin", 200,
       R"({"client":{"sessions":[{"id":"../users/x"}]}})",
       "[replay-mode] headless pair failed: headless-pair: invalid session id in FAPI sign-in "
       "response"},
      {"sign-in refused", "signin", 422, "bad ticket",
       "[replay-mode] headless pair failed: headless-pair: FAPI sign-in returned 422: bad ticket"},
      {"empty jwt", "jwt", 200, R"({"jwt":""})",
       "[replay-mode] headless pair failed: headless-pair: Clerk returned empty session JWT"},
      {"jwt refused", "jwt", 500, "down",
       "[replay-mode] headless pair failed: headless-pair: JWT minting returned 500: down"},
      {"an over-long answer with escapes is cut", "jwt", 500,
       "\x1b[2J\n" + std::string(100000, 'x'),
       "[replay-mode] headless pair failed: headless-pair: JWT minting returned 500: "
       "\\x1b[2J\\n" +
           std::string(base::kLogTextBytes - 9, 'x') + "\u2026[cut: 100005 bytes]"},
  };
  for (const Case& c : cases) {
    ReplayModeHarness h;
    h.SetPairingEnv();
    h.clerk.Answer(c.step, c.status, c.body);
    base::LogCapture log;
    EXPECT_EQ(h.Run(), 1) << c.name;
    EXPECT_TRUE(log.Contains(c.want)) << c.name;
    // Covers every message of the run, so the long answer cannot slip into the log whole through
    // some other line.
    for (const std::string& line : log.Messages()) EXPECT_LT(line.size(), 1024u) << c.name;
    // Registration comes last, so a failure in an earlier step must leave the cloud without a
    // single request.
    EXPECT_TRUE(h.bff.Requests().empty()) << c.name;
    // These are the answers that arrive with status 200 but carry no usable session id. The run
    // must stop before an id is put into a path. The string_view makes this a comparison of text
    // instead of pointers.
    if (std::string_view(c.step) == "signin" && c.status == 200) {
      for (const Received& r : h.clerk.Requests()) {
        EXPECT_THAT(r.target, Not(HasSubstr("/v1/sessions/"))) << c.name;
      }
    }
    h.ExpectNoSecret(log);
  }
}

TEST(ReplayEntry, NoKeyAtAll) {
  {
    ReplayModeHarness h;  // pairing settings without a front end: no request
    h.SetPairingEnv(/*with_frontend=*/false);
    base::LogCapture log;
    EXPECT_EQ(h.Run(), 1);
    EXPECT_TRUE(h.clerk.Requests().empty());
    EXPECT_TRUE(h.bff.Requests().empty());
    EXPECT_TRUE(
        log.Contains("[replay-mode] no API key available and no Clerk creds for headless "
                     "pair — set BRACKFEN_REPLAY_CLERK_SECRET_KEY/USER_ID/FAPI"));
  }
  {
    ReplayModeHarness h;  // registration answering "already registered": an empty key
    h.SetPairingEnv();
    // Used in place of the harness's own registration answer. Pairing counts as succeeded even
    // with an empty key, and the missing key is noticed only afterwards, so both messages are
    // expected.
    h.bff.Script({{200, R"({"api_key":"","account_id":"a","device_id":"d"})"}});
    base::LogCapture log;
    EXPECT_EQ(h.Run(), 1);
    EXPECT_TRUE(log.Contains("[replay-mode] headless pair succeeded (account=a)"));
    EXPECT_TRUE(log.Contains("[replay-mode] no API key available"));
    EXPECT_TRUE(h.IngestedTypes().empty());
  }
}

TEST(ReplayEntry, FileThatCannotBeRead) {
  ReplayModeHarness h;
  h.WriteConfig(R"({"cloud_api_url":")" + h.bff.URL() + R"(","api_key":"k"})");
  base::LogCapture log;
  EXPECT_EQ(h.Run((h.dir / "missing.log").string()), 1);
  // The prefix appears twice because the error returned by the replay already carries it and the
  // entry point logs that error behind its own "replay failed: ".
  EXPECT_TRUE(log.Contains("[replay-mode] replay failed: [replay-mode] log file not accessible: "));
  EXPECT_TRUE(h.IngestedTypes().empty());

  // A directory exists and has a path like a file, so a check for existence alone would let it
  // through.
  ReplayModeHarness dir_case;
  dir_case.WriteConfig(R"({"cloud_api_url":")" + dir_case.bff.URL() + R"(","api_key":"k"})");
  EXPECT_EQ(dir_case.Run(dir_case.dir.path().string()), 1);
  EXPECT_TRUE(dir_case.IngestedTypes().empty());

  if (::geteuid() != 0) {  // root reads a file of mode 0 anyway
    ReplayModeHarness locked;
    locked.WriteConfig(R"({"cloud_api_url":")" + locked.bff.URL() + R"(","api_key":"k"})");
    std::filesystem::permissions(locked.dir / "Player.log", std::filesystem::perms::none);
    EXPECT_EQ(locked.Run(), 1);
    EXPECT_TRUE(locked.IngestedTypes().empty());
  }
}

// A configuration that does not load: one line saying which cloud address
// replay goes on with, and the pairing supplies the key.
TEST(ReplayEntry, ConfigurationThatDoesNotLoadUsesTheFallbackAddress) {
  // One way for the configuration to fail, with the variable that supplies the address and the two
  // ends of the line expected in the log. An unparseable file and a missing one are worded
  // differently.
  struct Row {
    const char* name;
    std::optional<std::string> file;  // daemon.json's text; none: no file
    const char* override_name;        // the variable holding the address; null: none
    std::string line_prefix;          // after "[replay-mode] "
    std::string line_suffix;
  };
  const std::string built_in(kCloudAPIURL);
  const std::vector<Row> rows = {
      {"unparseable, with the override", "{not json", "BRACKFEN_DAEMON_CLOUD_API_URL",
       "config load error: load config file ",
       "; using the cloud address from BRACKFEN_DAEMON_CLOUD_API_URL "},
      {"missing, with the override", std::nullopt, "BRACKFEN_DAEMON_CLOUD_API_URL",
       "no config file at ", ": using the cloud address from BRACKFEN_DAEMON_CLOUD_API_URL "},
      {"missing, with only the earlier name", std::nullopt, "TARNWICK_DAEMON_CLOUD_API_URL",
       "no config file at ", ": using the cloud address from TARNWICK_DAEMON_CLOUD_API_URL "},
      {"missing, built in", std::nullopt, nullptr, "no config file at ",
       ": using the built-in cloud address " + built_in},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReplayModeHarness h;
    if (r.file) {
      h.WriteConfig(*r.file);
    } else {
      std::filesystem::remove(h.dir / "daemon.json");
    }
    h.SetPairingEnv();
    // Gives the fake cloud's address to the variable the row names and no value to the other. The
    // null check comes first because a string_view must not be compared with a null name.
    const auto address_in = [&](std::string_view name) {
      return r.override_name && name == r.override_name ? std::optional(h.bff.URL()) : std::nullopt;
    };
    // Laid over the harness's own hold on the same variable. It is declared after h and so undone
    // before it, which puts the values back in the right order.
    testutil::ScopedEnv cloud("BRACKFEN_DAEMON_CLOUD_API_URL",
                              address_in("BRACKFEN_DAEMON_CLOUD_API_URL"));
    testutil::ScopedEnv earlier("TARNWICK_DAEMON_CLOUD_API_URL",
                                address_in("TARNWICK_DAEMON_CLOUD_API_URL"));
    base::LogCapture log;
    const int code = h.Run();
    std::vector<std::string> said;
    for (const std::string& m : log.Messages()) {
      if (m.starts_with("[replay-mode] config") || m.starts_with("[replay-mode] no config")) {
        said.push_back(m);
      }
      EXPECT_THAT(m, Not(HasSubstr("without authentication")));
      EXPECT_THAT(m, Not(HasSubstr("open: open")));
    }
    // Exactly one line may speak of the configuration; the loop above collects both wordings, so
    // saying it twice fails too.
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(log.Messages());
    EXPECT_THAT(said[0], ::testing::StartsWith("[replay-mode] " + r.line_prefix));
    EXPECT_THAT(said[0], HasSubstr(r.line_suffix));
    // The built-in address is not the fake cloud's, so for that row only the log line is checked,
    // not the exit code or the events.
    if (r.override_name) {
      EXPECT_THAT(said[0], ::testing::EndsWith(h.bff.URL()));
      EXPECT_EQ(code, 0);
      EXPECT_EQ(h.IngestedTypes(),
                (std::vector<std::string>{"replay:started", "replay:completed"}));
    }
  }
}

// What entry handling queued goes out before "replay:completed"; when the
// cloud refuses it, the run fails instead of reporting success.
TEST(ReplayEntry, UndeliveredEventsFailTheRun) {
  for (const int status : {200, 500}) {
    ReplayModeHarness h;
    h.WriteConfig(R"({"cloud_api_url":")" + h.bff.URL() + R"(","api_key":"k"})");
    h.bff.SetIngestStatus(status);
    // The retry waits of a refusing cloud, at about 20x real time; a cloud
    // that takes everything runs on the real clock, so that no driven
    // deadline can end a request in flight on a loaded machine.
    base::FakeClock clock;
    if (status != 200) h.deps.service.clock = &clock;
    // Filled by the built hook, which runs once the service exists, and used by handle_entry for
    // each log entry after that. Both lambdas hold references to locals of this loop pass, which
    // outlive Run.
    daemon::Service* service = nullptr;
    h.deps.built = [&](daemon::Service& s) { service = &s; };
    int n = 0;
    // Stands in for the real entry handling and queues one event per entry. Player.log has two
    // lines, so the events are id-1 and id-2, which gives the two "deck.updated" below and the "2
    // event(s)" of the failing run.
    h.deps.service.seams.handle_entry = [&](const base::Context&, const logreader::LogEntry&) {
      daemon::ServiceTestPeer{*service}.Queue("deck.updated", "id-" + std::to_string(++n));
      return base::Result<void>();
    };
    base::LogCapture log;
    // With the fake clock, retry waits end only when something advances it, so Run has to go
    // through DriveClock or it could wait forever.
    const int code = status == 200
                         ? h.Run()
                         : testutil::DriveClock(
                               clock, [&] { return h.Run(); }, std::chrono::milliseconds(1));
    if (status == 200) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(h.IngestedTypes(), (std::vector<std::string>{"replay:started", "deck.updated",
                                                             "deck.updated", "replay:completed"}));
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_TRUE(log.Contains("[replay-mode] replay failed: 2 event(s) could not be delivered"));
    }
  }
}

}  // namespace
}  // namespace qm::cmd
