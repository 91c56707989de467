// Scrub over 1 MB of log-like text with a secret every few lines, and over
// 1 MB with none; and over 4 MB full of near misses of the daemon's own key
// and the home folder in their written forms: MB/s (bytes_per_second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/api_key.h"
#include "services/daemon/internal/sentryhook/scrub.h"

namespace {

std::string Text(bool with_secrets) {
  const std::string plain =
      "2026/12/15 05:39:02 [dispatch] sent batch of 25 events in 120ms status=200 seq=1042\n";
  const std::string secrets[] = {
      "Authorization: Bearer qm_live_0123456789abcdef\n",
      "callback http://127.0.0.1:51423/oauth/callback?code=abc123&state=xyz\n",
      R"({"access_token":"eyJhbGciOi.eyJzdWIiOi.c2ln","expires_in":3600})"
      "\n",
      "player player.one@example.com id 0f8fad5b-d9cb-469f-a165-70867728950e\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < (1 << 20); ++i) {
    out += plain;
    if (with_secrets && i % 4 == 0) out += secrets[(i / 4) % 4];
  }
  out.resize(1 << 20);
  return out;
}

void BM_Scrub(benchmark::State& state) {
  const std::string text = Text(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(qm::sentryhook::Scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Scrub)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

constexpr char kOwnKey[] = "qm_live_7f3KzQ9w/Lx2+Vb8Nc4Rt6Yh1Mj5Pd0Sa";
constexpr char kHome[] = "/home/player one";

// The home the scrubber reads at its first call.
const bool kHomeSet = [] { return ::setenv("HOME", kHome, 1) == 0; }();

// Lines that nearly hold the key or the home, each form cut short or gone
// astray one character before its end, and escape runs that never end in one.
std::string NearMisses() {
  const std::string key = kOwnKey;
  const std::string near_key = key.substr(0, key.size() - 1);
  const std::vector<std::string> shapes = {
      "POST failed for " + near_key + "x (401)\n",
      "echo %2571%256d%255f%256c%2569%2576%2565%255f%2537%2566%2533 end\n",
      "echo %252571%25256d%25255f%25256c%252569 end\n",
      R"(echo \\u0071\\u006d\\u005f\\u006c\\u0069\\u0076\\u0065\\u005f\\u0037 end)"
      "\n",
      R"(echo \\\\u0071\\\\u006d\\\\u005f\\\\u006c end)"
      "\n",
      "echo %5Cu0071%5Cu006d%5Cu005f%5Cu006c%5Cu0069 end\n",
      "BFF returned 500: " + near_key.substr(0, 20) + "y\u2026[cut: 300 bytes]\n",
      "BFF returned 500: qm_live_7f\u2026[cut: 300 bytes] qm_live_7f\u2026[cut: 9 bytes]\n",
      "open /home/player onex/.config/x: denied\n",
      "open %252Fhome%252Fplayer%2520one2%252Fx: denied\n",
      R"(open \\u002fhome\\u002fplayer\\u0020one_b\\u002fx: denied)"
      "\n",
      "open %2Fhome%2Fplayer+one.bak%2Fx: denied\n",
      std::string(200, '%') + "25\n",
      std::string(200, '\\') + "u00\n",
      "%25%25%25%25%25%25%25%25%25%25%25%25%25%25%25%25%25%25%25%25\n",
      "\u2026[cut: 1 bytes]\u2026[cut: 2 bytes]\u2026[cut: 3 bytes]\n",
      "2026/12/15 05:39:02 [dispatch] sent batch of 25 events in 120ms status=200\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < (4 << 20); ++i) out += shapes[i % shapes.size()];
  out.resize(4 << 20);
  return out;
}

void BM_ScrubNearMisses(benchmark::State& state) {
  auto key = std::make_shared<qm::platform::ApiKey>(kOwnKey);
  qm::sentryhook::WatchOwnKey(key);
  const std::string text = NearMisses();
  for (auto _ : state) benchmark::DoNotOptimize(qm::sentryhook::Scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  qm::sentryhook::WatchOwnKey({});
}
BENCHMARK(BM_ScrubNearMisses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
