// The README's draft recipe through the built program and the development
// cloud, so that the README cannot silently go untrue: the 2021 premier
// draft written up to its pack 1, pick 3 (its first seven lines) is graded
// by the local API's current-pack answer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "pkg/base/json.h"
#include "pkg/testutil/keyring.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/cmd/daemon/devcloud_harness_test.h"
#include "services/daemon/cmd/daemon/process_harness_test.h"
#include "services/daemon/internal/keychain/keychain.h"

namespace qm::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using testing::DevCloud;
using testing::LiveConfig;
using namespace std::chrono_literals;

// The first n lines of a file, each with its newline.
std::string HeadLines(const fs::path& file, int n) {
  std::istringstream in(testutil::ReadFile(file));
  std::string out;
  for (std::string line; n > 0 && std::getline(in, line); --n) out += line + "\n";
  return out;
}

// A pack answer graded: its label, its cards, how many carry a rating and a
// grade, how many wait for one, and whether it recommends a card.
struct Graded {
  std::string label;
  size_t cards = 0, rated = 0, pending = 0;
  bool recommends = false;
};

std::optional<Graded> CurrentPack(httplib::Client& api, const std::string& draft) {
  auto res = api.Get("/api/v1/drafts/" + draft + "/current-pack");
  if (!res || res->status != 200) return std::nullopt;
  auto tree = base::json::Parse(res->body);
  if (!tree) return std::nullopt;
  base::json::Node pack(*tree);
  Graded g;
  g.label = pack["pack_label"].Str();
  for (base::json::Node card : pack["cards"].Objects()) {
    ++g.cards;
    const bool graded = RE2::FullMatch(std::string(card["tier"].Str()), "[A-F][+-]?");
    g.rated += card["gihwr"].Num() > 0 && graded;
    g.pending += card["rating_status"].Str() == "pending";
  }
  g.recommends = pack["recommended_card"]["is_recommended"].Bool();
  return g;
}

// As the README says: the daemon follows an empty log against the
// development cloud, the draft's first seven lines are written, and
// current-pack answers "Pack 1, Pick 3" with 12 cards, 11 rated and graded,
// the one the cloud has no rating for pending, and a recommended card. The
// draft's join names its set although the client never wrote pack 1, pick 1.
TEST(DraftRecipe, TheReadmes2021DraftGradesElevenOfItsTwelveCards) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  DevCloud cloud;
  if (!cloud.Start(logs)) GTEST_SKIP() << "no ratings fixture beside " << logs;
  if (::testing::Test::HasFatalFailure()) return;

  const fs::path fixture = logs / "draft-2021-12-premier.log";
  std::string draft;
  ASSERT_TRUE(RE2::PartialMatch(testutil::ReadFile(fixture), R"re("draftId":"([^"]*)")re", &draft));

  Daemon d;
  const fs::path log = d.dir / "Player.log";
  testutil::WriteFile(log, "");
  d.WriteConfig(LiveConfig(cloud.URL(), log));
  d.Start({});
  ASSERT_TRUE(testutil::WaitFor([&] { return d.StderrHas("[daemon] started"); }, 60s))
      << testutil::ReadFile(d.dir / "stderr");
  testutil::AppendFile(log, HeadLines(fixture, 7));

  httplib::Client api("127.0.0.1", 9001);
  api.set_connection_timeout(1, 0);
  std::optional<Graded> got;
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        got = CurrentPack(api, draft);
        return got && got->cards == 12 && got->rated == 11;
      },
      60s))
      << testutil::ReadFile(d.dir / "stderr");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->label, "Pack 1, Pick 3");
  EXPECT_EQ(got->cards, 12u);
  EXPECT_EQ(got->rated, 11u);
  EXPECT_EQ(got->pending, 1u);
  EXPECT_TRUE(got->recommends);

  d.Signal(SIGTERM);
  testing::Outcome o = d.Wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  static_cast<void>(
      keychain::DeleteForService(base::Context::Background(), "com.quivermoss.daemon"));
}

}  // namespace
}  // namespace qm::cmd

int main(int argc, char** argv) { return qm::testutil::KeyringTestMain(argc, argv); }
