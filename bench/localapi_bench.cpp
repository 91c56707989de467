// The local API as the web app meets it: p50 and p99 latency of /health,
// /api/v1/system/status and the current pack (15 cards, 45 picked, the
// ratings and identity clients' caches warm from a local fake cloud), each
// over one kept-alive connection, request sent to answer read.
//
//   build/bench/localapi_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/platform/api_key.h"
#include "pkg/testutil/fake_http.h"
#include "services/daemon/internal/identityclient/client.h"
#include "services/daemon/internal/localapi/server.h"
#include "services/daemon/internal/localapi/test_client.h"
#include "services/daemon/internal/ratingsclient/client.h"

namespace {

using namespace qm;

// Both bodies use ids 1 to this number. The draft below needs ids up to 164, so a smaller value
// could leave its cards without data.
constexpr int kCards = 300;

std::string RatingsBody() {
  std::string body = R"({"set_code":"ABC","draft_format":"PremierDraft","card_ratings":[)";
  // The backslashes stay in the raw strings, so the JSON carries each color as a string that
  // itself holds an array, such as ["W"].
  const char* colors[] = {R"([\"W\"])", R"([\"U\"])", R"([\"B\"])", R"([\"R\"])", R"([\"G\"])"};
  for (int i = 1; i <= kCards; ++i) {
    if (i > 1) body += ",";
    // Doubled braces are fmt's escape for literal ones. Card 1 gets gihwr 0.46, color U, alsa 1.5
    // and gih_count 207; the modulos keep gihwr within 0.45 to 0.64 and alsa within 1 to 7.
    body +=
        fmt::format(R"({{"arena_id":{},"name":"Card {}","gihwr":{},"color":"{}","rarity":"common",)"
                    R"("alsa":{},"mana_cost":"{{1}}{{G}}","cmc":2,"gih_count":{}}})",
                    i, i, 0.45 + (i % 20) * 0.01, colors[i % 5], 1 + (i % 13) * 0.5, 200 + i * 7);
  }
  return body + "]}";
}

std::string SetBody() {
  std::string body = R"({"data":[)";
  for (int i = 1; i <= kCards; ++i) {
    if (i > 1) body += ",";
    // Ids are strings here but numbers in the ratings body; the same card has the same id in both.
    body += fmt::format(
        R"({{"ArenaID":"{}","Name":"Card {}","ManaCost":"{{1}}{{G}}","CMC":2,)"
        R"("Types":["Creature"],"Text":"Trample","ImageURL":"https://img.example/{}.jpg"}})",
        i, i, i);
  }
  return body + "]}";
}

// Member order matters: destruction runs in reverse, so the server goes before the store, clients
// and adapters it was given pointers to, and the fake cloud goes last.
struct Daemon {
  testutil::FakeHttpServer cloud;
  std::unique_ptr<ratingsclient::Client> ratings;
  std::unique_ptr<identityclient::Client> identity;
  std::unique_ptr<localapi::GIHWRDistributionOf> distribution;
  draftstate::Store store;
  localapi::DraftStoreOf draft_api{store};
  std::unique_ptr<localapi::Server> server;

  Daemon() {
    cloud.server().Get(R"(/draft-ratings/.*)",
                       [body = RatingsBody()](const httplib::Request&, httplib::Response& res) {
                         res.set_content(body, "application/json");
                       });
    cloud.server().Get(R"(/cards/sets/.*)",
                       [body = SetBody()](const httplib::Request&, httplib::Response& res) {
                         res.set_content(body, "application/json");
                       });
    cloud.Start();
    ratings = std::make_unique<ratingsclient::Client>(cloud.URL(),
                                                      std::make_shared<platform::ApiKey>("key"));
    identity = std::make_unique<identityclient::Client>(cloud.URL(),
                                                        std::make_shared<platform::ApiKey>("key"));
    distribution = std::make_unique<localapi::GIHWRDistributionOf>(*ratings);

    // 45 picks, then a pack of 15 on screen.
    const std::string event = "PremierDraft_ABC_20260301";
    static_cast<void>(store.HandleCourseId("course-1", event));
    // Offers three new cards each round and picks the first, using ids 1 to 135 in all.
    for (int64_t n = 0; n < 45; ++n) {
      logreader::DraftPackPayload pack;
      pack.course_name = event;
      // self_pick runs from 1 across the whole draft, while pack_number and pick_number below
      // count from 0. At n = 16 the offer is cards 49, 50 and 51 with self_pick 17, and the pick
      // is card 49 in pack 1, pick 1.
      pack.draft_pack = {{1 + n * 3, 2 + n * 3, 3 + n * 3}, n + 1};
      static_cast<void>(store.HandlePack(pack));
      logreader::DraftPickPayload pick;
      pick.course_name = event;
      pick.pack_number = n / 15;
      pick.pick_number = n % 15;
      pick.picked_cards = std::vector<int64_t>{1 + n * 3};
      static_cast<void>(store.HandlePick(pick));
    }
    logreader::DraftPackPayload pack;
    pack.course_name = event;
    // Ids 150 to 164, none of them offered earlier. No pick follows, so this pack stays open.
    for (int64_t id = 150; id < 165; ++id) pack.draft_pack.pack_cards.push_back(id);
    pack.draft_pack.self_pick = 46;
    static_cast<void>(store.HandlePack(pack));

    localapi::State state;
    state.version = "1.4.2";
    state.session_id = "live-bench";
    state.started_at = std::chrono::system_clock::now();
    state.cloud_api_url = cloud.URL();
    state.auth_status = "authenticated";
    state.bff_reachable = true;
    server = localapi::New(0, state);
    server->SetDraftStore(&draft_api);
    server->SetDraftLookups(ratings.get(), ratings.get());
    server->SetCardMeta(ratings.get());
    server->SetCardIdentity(identity.get());
    server->SetRatingsStatus(ratings.get());
    server->SetGIHWRDistribution(distribution.get());
    // A null server is how BM_Request learns that the start failed.
    if (!server->Start()) server.reset();
  }
};

// Built on the first call and then shared by the three benchmarks, so the draft and the warm
// caches carry over between them.
Daemon& TheDaemon() {
  static Daemon daemon;
  return daemon;
}

void BM_Request(benchmark::State& state, const char* path) {
  Daemon& d = TheDaemon();
  if (!d.server) return state.SkipWithError("the local API did not start");
  const int port = d.server->BoundPort();
  localapi::testing::Connection c(port);
  const std::string request =
      localapi::testing::RequestText("GET", path, port, {{"Origin", "https://app.quivermoss.com"}});
  // Warm: the first current-pack fetches the set's ratings and cards.
  c.Send(request);
  // Reading this answer also clears it from the connection; otherwise the first timed read would
  // receive it in place of its own.
  if (auto a = c.Read(); a.status != 200) return state.SkipWithError("not answered 200");
  std::vector<double> micros;
  // Room for each sample up front, so no reallocation lands inside the loop.
  micros.reserve(state.max_iterations);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    c.Send(request);
    auto a = c.Read();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (a.status != 200) return state.SkipWithError("not answered 200");
    bytes = a.body.size();
  }
  std::sort(micros.begin(), micros.end());
  // The index is rounded down: for 5000 samples p50 is index 2499 and p99 index 4949. The fixed
  // iteration counts below mean the list is not empty here.
  auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
// Wall time is used because the answer is produced outside this thread, whose CPU time would leave
// out the wait.
BENCHMARK_CAPTURE(BM_Request, health, "/health")->Iterations(5000)->UseRealTime();
BENCHMARK_CAPTURE(BM_Request, status, "/api/v1/system/status")->Iterations(5000)->UseRealTime();
BENCHMARK_CAPTURE(BM_Request, current_pack, "/api/v1/drafts/current/current-pack")
    ->Iterations(2000)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
