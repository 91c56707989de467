// The pre-run /health: what it serves before sign-in, how PublishAuth
// swaps its status, and a port that is taken.
#include "services/daemon/internal/daemon/pre_run_health.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/platform/http_client.h"
#include "pkg/testutil/result.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

// Fails the calling test on a refused request, a status other than 200 or a body that is not JSON,
// yet still returns: a default value where there is no tree, which Field then reads as "<absent>".
// The 5 s deadline keeps a server that does not answer from hanging the test.
base::json::value GetHealth(int port) {
  auto client = platform::NewHttpClient();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto resp = client->Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
  cancel();
  EXPECT_TRUE(resp.has_value());
  if (!resp) return {};
  EXPECT_EQ(resp->status, 200);
  auto tree = base::json::Parse(resp->body);
  EXPECT_TRUE(tree.has_value()) << resp->body;
  return tree ? *tree : base::json::value{};
}

// A missing key, a value that is no string and a tree that is no object give the same "<absent>",
// so a mismatch shows up in EXPECT_EQ instead of as an exception.
std::string Field(const base::json::value& v, const char* key) {
  const auto* p = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return p && p->is_string() ? std::string(p->as_string()) : std::string("<absent>");
}

TEST(PreRunHealth, ServesHealthAndPublishesEachSignInStatus) {
  auto health = StartPreRunHealth(0, "v0.7.0", "live-1234", "setup_required");
  ASSERT_TRUE(health.has_value()) << health.error().message();
  // Port 0 left the choice to the system, so the requests need the port that was bound.
  const int port = health->srv->BoundPort();
  auto first = GetHealth(port);
  EXPECT_EQ(Field(first, "status"), "not_ready");
  EXPECT_EQ(Field(first, "version"), "v0.7.0");
  EXPECT_EQ(Field(first, "session_id"), "live-1234");
  EXPECT_EQ(Field(first, "auth_status"), "setup_required");

  struct Case {
    const char* name;
    bool keychain;
    const char* account;
    bool credential_error;
    bool paused;
    const char* want;
  };
  // The rows go down the order of precedence: paused beats a credential error, which beats a key
  // with an account. "authenticated" needs both keychain and account_id, so dropping either gives
  // "setup_required".
  const Case cases[] = {
      {"paused wins over a credential error", true, "acct", true, true, "auth_paused"},
      {"credential error", true, "acct", true, false, "keychain_error"},
      {"key in the store and an account", true, "acct", false, false, "authenticated"},
      {"key in the store, no account", true, "", false, false, "setup_required"},
      {"account without the store", false, "acct", false, false, "setup_required"},
  };
  for (const Case& c : cases) {
    config::Settings s;
    s.keychain = c.keychain;
    s.account_id = c.account;
    config::Config cfg(s);
    std::optional<base::Error> err;
    // Just the presence of the error reaches the rule; its text plays no part.
    if (c.credential_error) err = base::Error("credstore: credential access denied");
    PublishAuth(&*health, cfg, err, c.paused);
    auto got = GetHealth(port);
    EXPECT_EQ(Field(got, "auth_status"), c.want) << c.name;
    EXPECT_EQ(Field(got, "session_id"), "live-1234") << c.name;
    EXPECT_EQ(Field(got, "version"), "v0.7.0") << c.name;
  }
  PublishAuth(nullptr, config::Config(), std::nullopt, true);  // no server: nothing happens
  static_cast<void>(health->srv->Stop());
}

TEST(PreRunHealth, TakenPortFailsAndLeavesNothing) {
  auto first = StartPreRunHealth(0, "v1", "live-a", "setup_required");
  ASSERT_TRUE(first.has_value());
  // The first server still holds this port, so the second one fails in StartPreRun.
  auto second = StartPreRunHealth(first->srv->BoundPort(), "v1", "live-b", "setup_required");
  EXPECT_THAT(second, testutil::FailsWithPrefix("localapi: listen 127.0.0.1:"));
  static_cast<void>(first->srv->Stop());
}

}  // namespace
}  // namespace qm::daemon
