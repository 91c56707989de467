// Cost of one opening-hand evaluation: a 60-card deck and a 7-card hand, on
// the draw, with no bottoming, and after one paid mulligan (seven bottoming
// choices). It runs while the player looks at the hand.
//
//   build/bench/mulligan_bench
#include <benchmark/benchmark.h>

#include <vector>

#include "services/daemon/internal/mulligan/evaluate.h"

namespace {

using qm::mulligan::DeckParams;

// 24 lands of two colours and 36 spells over 15 distinct cards.
DeckParams Deck60() {
  DeckParams d{.format = "Standard", .deck_size = 60, .land_count = 24};
  d.cards = {{1, 10, true, "W", 0},   {2, 10, true, "U", 0},   {3, 4, true, "WU", 0},
             {10, 4, false, "W", 1},  {11, 4, false, "U", 2},  {12, 3, false, "W", 2},
             {13, 3, false, "WU", 2}, {14, 4, false, "U", 3},  {15, 3, false, "W", 3},
             {16, 3, false, "WU", 4}, {17, 3, false, "U", 4},  {18, 2, false, "W", 5},
             {19, 3, false, "U", 5},  {20, 2, false, "WU", 6}, {21, 2, false, "", 3}};
  return d;
}

void BM_Evaluate(benchmark::State& state) {
  const DeckParams deck = Deck60();
  const std::vector<int64_t> hand = {1, 2, 11, 14, 16, 19, 20};
  const int64_t mulligans = state.range(0);
  for (auto _ : state) {
    auto e = qm::mulligan::Evaluate(hand, false, true, mulligans, 0, deck);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Evaluate)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
