// One pick recommendation over a 15-card pack and a 45-card pool of the real
// set ratings, as the local API computes it while the player waits.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/draftalgo/fixture_ratings.h"
#include "pkg/draftalgo/grading/grading.h"
#include "pkg/draftalgo/recommend/recommend.h"

namespace qm::bench {
namespace {

using namespace qm::draftalgo;

constexpr const char* kFormat = "PremierDraft";

struct Setup {
  FixtureRatings set = LoadFixtureRatings(FixtureRatingsPath());
  grading::SetGIHWRStats stats;
  std::vector<std::string> pool, pack;

  Setup() {
    // Takes one sample per card of the whole set, pairing its win rate in kFormat with its game
    // count, so the grade statistics describe the set and not just the cards drawn below.
    std::vector<grading::GradeSample> samples;
    for (const std::string& id : set.card_ids) {
      samples.push_back({set.lookups.GIHWR(id, kFormat), set.lookups.metas.at(id).gih_count});
    }
    stats = grading::ComputeSettledSetGIHWRStats(samples);
    // The fixed seed makes each run of the same build draw the same cards, which keeps timings
    // comparable.
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> card(0, set.card_ids.size() - 1);
    // Cards are drawn with replacement, so duplicates can occur. The pool takes the first 45 draws
    // and the pack the next 15, so changing the pool's size also changes the pack.
    for (int i = 0; i < 45; ++i) pool.push_back(set.card_ids[card(rng)]);
    for (int i = 0; i < 15; ++i) pack.push_back(set.card_ids[card(rng)]);
  }
};

// Built on the first call and then shared, so loading the ratings stays outside the timed loops.
const Setup& Data() {
  static const Setup setup;
  return setup;
}

void BM_Recommend(benchmark::State& state, const char* stance) {
  const Setup& d = Data();
  if (d.set.card_ids.empty()) {
    state.SkipWithError("no ratings fixture");
    return;
  }
  const std::vector<recommend::Option> options = {recommend::WithGradeStats(d.stats),
                                                  recommend::WithStance(stance)};
  for (auto _ : state) {
    recommend::RecommendResult r = recommend::Recommend(kFormat, d.pool, d.pack, &d.set.lookups,
                                                        &d.set.lookups, &d.set.lookups, options);
    benchmark::DoNotOptimize(r);
  }
}
// Both registrations use the same pool, pack and statistics; only the stance differs.
BENCHMARK_CAPTURE(BM_Recommend, rank_mode, "rank_mode")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Recommend, learn_mode, "learn_mode")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm::bench

BENCHMARK_MAIN();
