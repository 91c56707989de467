// The local API runs recommendations from several request tasks at once over
// one set of lookups.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/draftalgo/fake_lookups.h"
#include "pkg/draftalgo/recommend/recommend.h"

namespace qm::draftalgo::recommend {
namespace {

// Flattens a result into one list of texts, so that two results compare with a single ==: pool
// colours, then the texts of top and rest in order, then the stance mode.
std::vector<std::string> Texts(const RecommendResult& r) {
  std::vector<std::string> texts = r.pool_colors;
  for (const auto* list : {&r.top, &r.rest}) {
    for (const Recommendation& rec : *list) {
      texts.insert(texts.end(), {rec.card_id, rec.reason, rec.why_not_top_reason, rec.archetype,
                                 rec.splash_framing});
    }
  }
  texts.push_back(r.stance.mode);
  return texts;
}

TEST(Recommend, ConcurrentCallsAgree) {
  FakeLookups lookups;
  std::vector<std::string> pool, pack;
  const char* colours[] = {"W", "U", "B", "R", "G"};
  for (int i = 0; i < 45; ++i) {
    std::string id = "p" + std::to_string(i);
    // Colours alternate between W and U, giving 23 and 22 cards: enough of each for a committed
    // pair.
    lookups.metas[id] = {.colors = {colours[i % 2]}, .gih_count = 900};
    lookups.ratings[id] = 0.5 + i / 1000.0;
    pool.push_back(id);
  }
  for (int i = 0; i < 15; ++i) {
    std::string id = std::to_string(i);
    // Game counts run from 0 to 1400, so the pack mixes thin samples with well-played cards.
    lookups.metas[id] = {.colors = {colours[i % 5]}, .gih_count = 100 * i, .mana_cost = "{1}{R}"};
    lookups.metas[id].pips = Pips(lookups.metas[id].mana_cost);
    lookups.ratings[id] = 0.52 + i / 100.0;
    pack.push_back(id);
  }
  const std::vector<Option> options = {WithGradeStats({0.55, 0.04, 300}), WithStance("learn_mode")};
  const std::vector<std::string> want =
      Texts(Recommend("PremierDraft", pool, pack, &lookups, &lookups, &lookups, options));
  // Sized before the threads start: each thread writes its own element, and the vector never
  // reallocates under them.
  std::vector<std::vector<std::string>> got(4);
  {
    // The inner block ends the jthreads' lifetime, which joins them, so got is complete before it
    // is compared.
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          out = Texts(Recommend("PremierDraft", pool, pack, &lookups, &lookups, &lookups, options));
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace qm::draftalgo::recommend
