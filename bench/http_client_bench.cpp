// HTTP client: requests a second over one kept-alive connection to a local
// fake server, with small POST bodies (an event batch's size), with and
// without a per-request deadline, beside bare curl_easy_perform on one
// handle (what the multi handle, the wake-up and the pool cost on top).
//
//   build/bench/http_client_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <string>
#include <tuple>

#include "pkg/base/context.h"
#include "pkg/platform/http_client.h"
#include "pkg/testutil/fake_http.h"

namespace {

using namespace std::chrono_literals;
using qm::platform::HttpRequest;

// Shared body of the two client benchmarks. Server, client and request are made once, and requests
// go out one after another, so a single connection can serve the whole run.
void PostKeptAlive(benchmark::State& state, bool with_deadline) {
  qm::testutil::FakeHttpServer fake;
  // Raises the server's limit of requests per connection to 1,073,741,824, so that reconnects do
  // not enter the timing.
  fake.server().set_keep_alive_max_count(1u << 30);
  fake.server().Post("/v1/ingest", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"accepted":1})", "application/json");
  });
  fake.Start();
  auto client = qm::platform::NewHttpClient();
  HttpRequest req{.method = "POST", .url = fake.URL("/v1/ingest"), .bearer_token = "key"};
  req.headers.Set("Content-Type", "application/json");
  req.body = std::string(R"([{"event_type":"daemon.heartbeat","payload":{"uptime_s":30}}])");
  for (auto _ : state) {
    // The context is made anew for each request: one 10 s deadline set before the loop would run
    // out during a longer run. Without a deadline, cancel stays empty.
    auto ctx = qm::base::Context::Background();
    qm::base::CancelFunc cancel;
    if (with_deadline) std::tie(ctx, cancel) = qm::base::WithTimeout(ctx, 10s);
    auto r = client->Do(ctx, req);
    if (!r || r->status != 200) {
      state.SkipWithError(r ? "unexpected status" : r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CurlEasyBaseline(benchmark::State& state) {
  qm::testutil::FakeHttpServer fake;
  fake.server().set_keep_alive_max_count(1u << 30);
  fake.server().Post("/v1/ingest", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"accepted":1})", "application/json");
  });
  fake.Start();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  const std::string url = fake.URL("/v1/ingest");
  const std::string body = R"([{"event_type":"daemon.heartbeat","payload":{"uptime_s":30}}])";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer key");
  std::string answer;
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything other than size * n would make curl abort the
  // transfer.
  auto write = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Also makes the request a POST. curl keeps only the pointer, so body must live until the last
  // transfer is done.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    // Without this the answers of all iterations would pile up in one string.
    answer.clear();
    if (curl_easy_perform(easy) != CURLE_OK) {
      state.SkipWithError("curl_easy_perform failed");
      break;
    }
  }
  // The handle goes first, because it still refers to the header list freed next.
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}
// Rates use wall time, since waiting for the server's answer costs this thread almost no CPU time.
BENCHMARK(BM_CurlEasyBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PostKeptAlive(benchmark::State& state) { PostKeptAlive(state, false); }
void BM_PostKeptAliveWithDeadline(benchmark::State& state) { PostKeptAlive(state, true); }
BENCHMARK(BM_PostKeptAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PostKeptAliveWithDeadline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
