// The API key has one holder that every client sending it shares: the
// dispatcher, the ratings and identity clients and the handshake. A key set
// once, or refreshed by the dispatcher after a 401, is what the next request
// of each of them carries.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/platform/api_key.h"
#include "pkg/platform/http_client.h"
#include "pkg/testutil/drive_clock.h"
#include "pkg/testutil/fake_http.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/handshake/handshake.h"
#include "services/daemon/internal/identityclient/client.h"
#include "services/daemon/internal/ratingsclient/client.h"

namespace qm::dispatch {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// A fake cloud API with the four endpoints, keeping the Authorization header
// each one was last sent. The ingest endpoint refuses the key "old" with 401.
class Cloud {
 public:
  Cloud() {
    auto record = [this](const std::string& what, const httplib::Request& req) {
      std::lock_guard lock(mu_);
      seen_[what].push_back(req.get_header_value("Authorization"));
    };
    fake_.server().Post(
        "/api/v1/ingest/events", [record](const httplib::Request& req, httplib::Response& res) {
          record("ingest", req);
          res.status = req.get_header_value("Authorization") == "Bearer old" ? 401 : 200;
        });
    fake_.server().Get(R"(/api/v1/draft-ratings/.*)",
                       [record](const httplib::Request& req, httplib::Response& res) {
                         record("ratings", req);
                         res.set_content(R"({"card_ratings":[]})", "application/json");
                       });
    fake_.server().Get(R"(/api/v1/cards/sets/.*)",
                       [record](const httplib::Request& req, httplib::Response& res) {
                         record("identity", req);
                         res.set_content(R"({"data":[]})", "application/json");
                       });
    fake_.server().Post("/api/v1/daemon/handshake",
                        [record](const httplib::Request& req, httplib::Response& res) {
                          record("handshake", req);
                          res.set_content(R"({"skew_action":"OK"})", "application/json");
                        });
    fake_.Start();
  }
  std::string URL() const { return fake_.URL("/api/v1"); }
  // The Authorization header of the last request to what ("" when none came).
  std::string LastKey(const std::string& what) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(what);
    return it == seen_.end() || it->second.empty() ? "" : it->second.back();
  }
  size_t Count(const std::string& what) {
    std::lock_guard lock(mu_);
    return seen_[what].size();
  }

 private:
  testutil::FakeHttpServer fake_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> seen_;
};

// The four users of one key holder, as the service wires them.
struct Clients {
  Clients(std::string url, std::shared_ptr<platform::ApiKey> key, base::FakeClock& clock)
      : url(std::move(url)),
        key(std::move(key)),
        clock(clock),
        dispatcher(this->url, "/ingest/events", this->key, http, clock),
        ratings(this->url, this->key, {.http = http}),
        identity(this->url, this->key, {.http = http}) {}

  void SendEvent() {
    contract::DaemonEvent e;
    e.type = "daemon.heartbeat";
    e.payload.text = "{}";
    EXPECT_TRUE(testutil::DriveClock(clock, [&] { return dispatcher.Send(kBg, e); }));
  }
  // One request of each other client; a new set code misses their caches.
  void AskTheOthers(const std::string& set_code) {
    EXPECT_EQ(ratings.RatingsStatus(kBg, set_code, "PremierDraft"), draftalgo::kRatingsPending);
    EXPECT_EQ(identity.CardIdentityByID(kBg, set_code, "1"), std::nullopt);
    EXPECT_TRUE(handshake::Send(kBg, url, "1.2.0", "dev-1", *key, *http).has_value());
  }

  const std::string url;
  std::shared_ptr<platform::HttpClient> http = platform::NewHttpClient();
  std::shared_ptr<platform::ApiKey> key;
  base::FakeClock& clock;
  Dispatcher dispatcher;
  ratingsclient::Client ratings;
  identityclient::Client identity;
};

const char* const kUsers[] = {"ingest", "ratings", "identity", "handshake"};

TEST(SharedApiKey, OneSetReachesEveryClient) {
  base::FakeClock clock;
  Cloud cloud;
  Clients c(cloud.URL(), std::make_shared<platform::ApiKey>("first"), clock);
  c.SendEvent();
  c.AskTheOthers("ABC");
  for (const char* what : kUsers) EXPECT_EQ(cloud.LastKey(what), "Bearer first") << what;

  c.key->Set("second");  // a sign-in, say
  c.SendEvent();
  c.AskTheOthers("DEF");
  for (const char* what : kUsers) {
    EXPECT_EQ(cloud.LastKey(what), "Bearer second") << what;
    EXPECT_EQ(cloud.Count(what), 2u) << what;
  }
}

// Gives a new key when asked, as a refresher that can refresh does.
class NewKey final : public Refresher {
 public:
  base::Result<std::string> Refresh(const base::Context&) override { return std::string("new"); }
};

TEST(SharedApiKey, ARefreshAfter401ReachesEveryClient) {
  base::FakeClock clock;
  Cloud cloud;
  Clients c(cloud.URL(), std::make_shared<platform::ApiKey>("old"), clock);
  c.dispatcher.WithRefresher(std::make_shared<NewKey>());
  c.AskTheOthers("ABC");
  for (const char* what : {"ratings", "identity", "handshake"}) {
    EXPECT_EQ(cloud.LastKey(what), "Bearer old") << what;
  }

  c.SendEvent();  // refused with 401, refreshed, sent again
  EXPECT_EQ(cloud.Count("ingest"), 2u);
  EXPECT_EQ(c.dispatcher.Token(), "new");
  c.AskTheOthers("DEF");
  for (const char* what : kUsers) EXPECT_EQ(cloud.LastKey(what), "Bearer new") << what;
}

}  // namespace
}  // namespace qm::dispatch
