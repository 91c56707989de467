// Scrub over 1 MB of log-like text with a secret every few lines, and over
// 1 MB with none: MB/s (bytes_per_second).
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
