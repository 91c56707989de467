/*
 * Pins the exact English of the rationale builders, from the joining of phrases up to whole
 * sentences. Each table row holds plain inputs and the full expected text, so the wording can be
 * tested without scoring a hand or building a deck. The rows cover the branches on verdict, paid
 * mulligans, missing needs and play or draw, including those that return an empty string.
 */
#include "services/daemon/internal/mulligan/rationale.h"

#include <gtest/gtest.h>

namespace qm::mulligan::detail {
namespace {

// The sizes 0, 1, 2 and 3 take different branches; 4 shows that the loop for longer lists repeats
// its comma.
TEST(Rationale, JoinParts) {
  EXPECT_EQ(JoinParts({}), "");
  EXPECT_EQ(JoinParts({"a"}), "a");
  EXPECT_EQ(JoinParts({"a", "b"}), "a and b");
  EXPECT_EQ(JoinParts({"a", "b", "c"}), "a, b, and c");
  EXPECT_EQ(JoinParts({"a", "b", "c", "d"}), "a, b, c, and d");
}

// The phrase depends on the guard number first. The play count matters for guard 1 and the flooded
// flag for guard 2.
TEST(Rationale, GuardClause) {
  struct Case {
    int guard;
    int64_t plays;
    bool flooded;
    const char* want;
  };
  // Guard 2 is listed with and without flooding, because a flooded hand already gets a phrase
  // about too many lands and would otherwise say it twice.
  const Case cases[] = {
      {1, 0, false, "you have no play by turn 3"},
      {1, 1, false, "you have only one play by turn 3"},
      {2, 0, false, "you have too many lands and almost nothing to cast"},
      {2, 0, true, ""},
      {0, 0, false, ""},
  };
  for (const Case& c : cases) {
    // The fields left out keep their defaults. Designated initializers must follow the order of
    // declaration in HandScoring, so moving a member there can stop this line from compiling.
    HandScoring s{.flooded = c.flooded, .plays_by_turn3 = c.plays, .guard = c.guard};
    // The guard, the play count and the flag are printed without separators: "110" means guard 1,
    // one play, not flooded.
    EXPECT_EQ(s.GuardClause(), c.want) << c.guard << c.plays << c.flooded;
  }
}

TEST(Rationale, Sentences) {
  struct Case {
    const char* name;
    // Filled while the table is built, so all the sentences are made before the first comparison.
    // An exception in one builder would end the test with no row compared.
    std::string got;
    const char* want;
  };
  // The paid count is tested at 0, 1 and 6. With 1 paid the next hand has 6 - 1 = 5 cards and the
  // sentence names it; with 6 paid it has none, so the verdict is worded as if nothing had been
  // paid. The flooded row takes its guard phrase from GuardClause to show that the two fit
  // together. The last rows cover the short-land sentences, where "play" and "plays" follow the
  // count and two inputs give no sentence.
  const Case cases[] = {
      {"keep, 3 lands", BuildRationale("keep", 3, 0, 0, true, false, "", 0),
       "Keep — 3 lands, curves out turns 1-3."},
      {"keep, 1 land", BuildRationale("keep", 1, 2, 0, true, false, "", 0),
       "Keep — 1 land, curves out turns 1-3."},
      {"keep after a mulligan", BuildRationale("keep", 4, 0, 0, true, false, "", 1),
       "Keep — 4 lands, good enough after a mulligan."},
      {"close, no phrase", BuildRationale("close", 3, 0, 0, true, false, "", 0),
       "Close — 3 lands, your call."},
      {"close, two phrases", BuildRationale("close", 3, 0, 'G', false, false, "", 0),
       "Close — 3 lands, but you need a green source and you need a 2-drop, your call."},
      {"close after a paid mulligan", BuildRationale("close", 3, 0, 'G', false, false, "", 1),
       "Close — 3 lands, but you need a green source and you need a 2-drop; going down to 5 cards "
       "is the alternative, your call."},
      {"close after six paid mulligans", BuildRationale("close", 3, 0, 'U', true, false, "", 6),
       "Close — 3 lands, but you need a blue source, your call."},
      {"flooded guard 2: flood phrase, no guard phrase",
       BuildRationale("mulligan", 6, 0, 0, true, true,
                      HandScoring{.flooded = true, .guard = 2}.GuardClause(), 0),
       "Mulligan — you have too many lands for this curve."},
      {"mulligan, three phrases, one paid",
       BuildRationale("mulligan", 1, 2, 'R', false, false, "you have no play by turn 3", 1),
       "Mulligan — you have no play by turn 3, you need a 3rd land by turn 3 to stay on curve, you "
       "need a red source, and you need a 2-drop, even at the cost of going down to 5 cards."},
      {"mulligan, no phrase", BuildRationale("mulligan", 3, 0, 0, true, false, "", 0),
       "Mulligan — hand doesn't set up a strong curve."},
      {"mulligan, no phrase, six paid", BuildRationale("mulligan", 3, 0, 0, true, false, "", 6),
       "Mulligan — hand doesn't set up a strong curve."},
      {"unknown letter written as itself", BuildRationale("close", 3, 0, 'X', true, false, "", 0),
       "Close — 3 lands, but you need a X source, your call."},
      {"short land on the play", ShortLandKeepRationale(2, 2, true),
       "Keep — 2 lands and 2 cheap plays to play while you find a 3rd land."},
      {"short land on the draw", ShortLandKeepRationale(2, 1, false),
       "Keep — 2 lands and 1 cheap play; the extra draw helps find a 3rd land."},
      {"short land on the draw, no cheap play", ShortLandKeepRationale(1, 0, false),
       "Keep — 1 land; the extra draw helps find a 3rd land."},
      {"short land on the play, no cheap play", ShortLandKeepRationale(2, 0, true), ""},
      {"depth, no cheap play", ShortLandDepthKeepRationale(2, 0, 1),
       "Keep — 2 lands; going down to 5 cards costs more than waiting on a 3rd land."},
      {"depth, cheap plays", ShortLandDepthKeepRationale(2, 3, 2),
       "Keep — 2 lands and 3 cheap plays; going down to 4 cards costs more than waiting on a 3rd "
       "land."},
      {"depth, six paid", ShortLandDepthKeepRationale(2, 3, 6), ""},
  };
  // EXPECT_EQ carries on after a mismatch, so one run shows each sentence that changed, labelled
  // with its name.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace qm::mulligan::detail
