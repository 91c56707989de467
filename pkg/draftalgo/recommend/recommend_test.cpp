/*
 * Checks Recommend from the outside, through fake lookups and exact result texts. Draft builds a
 * pool and a pack, and its Run passes one FakeLookups as the ratings, names and metadata lookup at
 * once. All and Ids flatten top and rest back into recommended order, so tests can compare whole
 * rankings. The cases cover stance, order, commitment, splash notes, fallbacks, reasons and bad
 * input. Since reason texts are compared word for word, a change of wording in the reasons code
 * breaks tests here.
 */
#include "pkg/draftalgo/recommend/recommend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pkg/draftalgo/fake_lookups.h"

namespace qm::draftalgo::recommend {
namespace {

constexpr const char* kFormat = "PremierDraft";
// Mean 0.55, SD 0.05, 300 cards: a rating of 0.60 lies one SD above the mean, and one extra colour
// costs 0.67 * 0.05 = 0.0335 in learn mode.
const grading::SetGIHWRStats kStats{0.55, 0.05, 300};

// A settled card of these colours and cost.
CardMeta Meta(std::vector<std::string> colors, std::string cost = "",
              std::optional<int64_t> games = 800) {
  // The default of 800 games is above the 500 needed for a settled rating, so tests meet the
  // low-sample paths only when they pass a smaller count or none.
  CardMeta m{.colors = std::move(colors), .gih_count = games, .mana_cost = cost};
  // Pips are derived from the same cost text, so the two cannot disagree in a test.
  m.pips = Pips(m.mana_cost);
  return m;
}

// Lookups with pool cards "p<i>" added: count cards of each colour.
struct Draft {
  // Serves as all three lookups; a test can change it directly to take away metadata or add an
  // unrated card.
  FakeLookups lookups;
  std::vector<std::string> pool;
  std::vector<std::string> pack;

  void AddPool(int count, std::vector<std::string> colors, double gihwr = 0.55) {
    for (int i = 0; i < count; ++i) {
      // Numbered by the current pool size, so ids stay unique over several AddPool and
      // AddPoolSource calls.
      std::string id = "p" + std::to_string(pool.size());
      lookups.metas[id] = Meta(colors);
      lookups.ratings[id] = gihwr;
      pool.push_back(id);
    }
  }
  void AddPoolSource(std::string colour) {
    std::string id = "p" + std::to_string(pool.size());
    // The land has no colors and no rating, so it adds a splash source without moving the colour
    // counts that decide the commitment.
    lookups.metas[id] = CardMeta{.gih_count = 800, .is_land = true, .produces_colors = {colour}};
    pool.push_back(id);
  }
  // Pack order is the order of these calls; the tests choose ratings, not call order, to set the
  // expected ranking.
  void AddPack(std::string id, double gihwr, CardMeta meta) {
    lookups.ratings[id] = gihwr;
    lookups.names[id] = "Card " + id;
    lookups.metas[id] = std::move(meta);
    pack.push_back(id);
  }
  // By default statistics are given but no stance, which means rank mode.
  RecommendResult Run(const std::vector<Option>& options = {WithGradeStats(kStats)}) const {
    return Recommend(kFormat, pool, pack, &lookups, &lookups, &lookups, options);
  }
};

// Top comes before rest, so index i holds the card of rank i + 1.
std::vector<Recommendation> All(const RecommendResult& r) {
  std::vector<Recommendation> all = r.top;
  all.insert(all.end(), r.rest.begin(), r.rest.end());
  return all;
}

std::vector<std::string> Ids(const RecommendResult& r) {
  std::vector<std::string> ids;
  for (const Recommendation& rec : All(r)) ids.push_back(rec.card_id);
  return ids;
}

// Learn mode needs the exact text and usable statistics together; every other combination must
// come out as rank mode. The cases with two options of one kind show that the last one wins.
TEST(Recommend, Stance) {
  Draft d;
  d.AddPack("1", 0.6, Meta({"W"}));
  struct Case {
    const char* name;
    std::vector<Option> options;
    const char* want_mode;
  };
  const Case cases[] = {
      {"learn mode with statistics",
       {WithStance("learn_mode"), WithGradeStats(kStats)},
       "learn_mode"},
      {"learn mode without statistics", {WithStance("learn_mode")}, "rank_mode"},
      {"learn mode with N 0",
       {WithStance("learn_mode"), WithGradeStats({0.55, 0.05, 0})},
       "rank_mode"},
      {"learn mode with SD 0",
       {WithStance("learn_mode"), WithGradeStats({0.55, 0, 10})},
       "rank_mode"},
      {"rank mode", {WithStance("rank_mode"), WithGradeStats(kStats)}, "rank_mode"},
      {"no stance", {WithGradeStats(kStats)}, "rank_mode"},
      {"any other text", {WithStance("LEARN_MODE"), WithGradeStats(kStats)}, "rank_mode"},
      {"a later option overwrites",
       {WithStance("learn_mode"), WithGradeStats(kStats), WithStance("rank_mode")},
       "rank_mode"},
      {"a later option overwrites statistics",
       {WithStance("learn_mode"), WithGradeStats(kStats), WithGradeStats({})},
       "rank_mode"},
      {"no options", {}, "rank_mode"},
  };
  for (const Case& c : cases) {
    RecommendResult r = d.Run(c.options);
    EXPECT_EQ(r.stance.mode, c.want_mode) << c.name;
    // Compares the whole stance, not just its mode. The std::string makes this a comparison of
    // texts rather than of pointers.
    EXPECT_EQ(r.stance,
              c.want_mode == std::string("learn_mode") ? LearnModeStance() : RankModeStance())
        << c.name;
  }
}

// The pool would commit to white and blue, yet pool_colors stays empty: an empty pack returns
// before the pool is read, with the stance already set.
TEST(Recommend, EmptyPackKeepsTheStance) {
  Draft d;
  d.AddPool(5, {"W"});
  d.AddPool(5, {"U"});
  RecommendResult r = d.Run({WithStance("learn_mode"), WithGradeStats(kStats)});
  EXPECT_TRUE(r.top.empty());
  EXPECT_TRUE(r.rest.empty());
  EXPECT_TRUE(r.pool_colors.empty());
  EXPECT_EQ(r.stance, LearnModeStance());
}

TEST(Recommend, TopThreeRestAndPriorities) {
  Draft d;
  // Ratings fall from 0.69 to 0.55 in steps of 0.01, so the id equals the expected rank.
  for (int i = 1; i <= 15; ++i) d.AddPack(std::to_string(i), 0.70 - i / 100.0, Meta({"W"}));
  RecommendResult r = d.Run();
  ASSERT_EQ(r.top.size(), 3u);
  ASSERT_EQ(r.rest.size(), 12u);
  // Covers both sides of each priority boundary: ranks 1 and 2, 3 and 4, 5 and 6, 8 and 9.
  const int want[] = {5, 4, 4, 3, 3, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1};
  std::vector<Recommendation> all = All(r);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].card_id, std::to_string(i + 1));
    EXPECT_EQ(all[i].priority, want[i]) << "position " << i;
  }

  Draft five;
  for (int i = 1; i <= 5; ++i) five.AddPack(std::to_string(i), 0.60 - i / 100.0, Meta({"W"}));
  RecommendResult small = five.Run();
  ASSERT_EQ(small.top.size(), 3u);
  ASSERT_EQ(small.rest.size(), 2u);
  // The fifth and last card still gets 3: priority depends on the rank, not on the size of the
  // pack.
  EXPECT_EQ(small.rest[1].priority, 3);

  // With fewer cards than top places, all go to top and rest stays empty.
  Draft two;
  two.AddPack("1", 0.6, Meta({"W"}));
  two.AddPack("2", 0.5, Meta({"W"}));
  EXPECT_EQ(two.Run().top.size(), 2u);
  EXPECT_TRUE(two.Run().rest.empty());
}

// The three-colour case tells two orders apart. All counts are 6, so pool_colors follows the GIHWR
// sums, 3.60 for black, 3.36 for blue and 3.30 for white, while the pair is chosen in WUBRG order
// and gives white and blue. The gold case reaches 5 in both colours with just five cards.
TEST(Recommend, PoolColorsAndCommitment) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int, std::vector<std::string>, double>> pool;
    std::vector<std::string> want_colors;
    std::string want_archetype;
  };
  const Case cases[] = {
      {"W 5, U 5 commits to Azorius", {{5, {"W"}, 0.55}, {5, {"U"}, 0.55}}, {"W", "U"}, "Azorius"},
      {"W 5, U 4 is not committed", {{5, {"W"}, 0.55}, {4, {"U"}, 0.55}}, {"W", "U"}, ""},
      {"pool colours by GIHWR sum, the pair by WUBRG",
       {{6, {"W"}, 0.55}, {6, {"U"}, 0.56}, {6, {"B"}, 0.60}},
       {"B", "U", "W"},
       "Azorius"},
      {"gold cards count for both", {{5, {"R", "G"}, 0.55}}, {"R", "G"}, "Gruul"},
      {"empty pool", {}, {}, ""},
  };
  for (const Case& c : cases) {
    Draft d;
    for (const auto& [count, colors, gihwr] : c.pool) d.AddPool(count, colors, gihwr);
    d.AddPack("1", 0.60, Meta({"W"}));
    d.AddPack("2", 0.58, Meta({"B"}));
    RecommendResult r = d.Run();
    EXPECT_EQ(r.pool_colors, c.want_colors) << c.name;
    for (const Recommendation& rec : All(r)) EXPECT_EQ(rec.archetype, c.want_archetype) << c.name;
  }
}

TEST(Recommend, PoolCardsWithoutMetadataGiveNoColours) {
  Draft d;
  // Twelve cards would be enough to commit, but without metadata none of them has a colour to
  // count.
  for (int i = 0; i < 12; ++i) d.pool.push_back("unknown" + std::to_string(i));
  d.AddPack("1", 0.60, Meta({"W"}));
  RecommendResult r = d.Run();
  EXPECT_TRUE(r.pool_colors.empty());
  EXPECT_EQ(r.top[0].archetype, "");
  // No metadata lookup at all: the same.
  r = Recommend(kFormat, d.pool, d.pack, &d.lookups, &d.lookups, nullptr, {});
  EXPECT_TRUE(r.pool_colors.empty());
}

// Four cards in rank-mode order gold, land, hybrid, mono. Just the gold card is penalised: the
// land is exempt and the hybrid card can be cast with one colour.
TEST(Recommend, LearnMode) {
  auto draft = [](bool committed) {
    // Five red and five green cards commit the pool, which switches the learn-mode order off.
    Draft d;
    if (committed) {
      d.AddPool(5, {"R"});
      d.AddPool(5, {"G"});
    }
    d.AddPack("gold", 0.60, Meta({"W", "U"}, "{1}{W}{U}"));
    d.AddPack("mono", 0.57, Meta({"B"}, "{2}{B}"));
    d.AddPack("hybrid", 0.58, Meta({"W", "U"}, "{W/U}{W/U}"));
    d.AddPack("land", 0.59, CardMeta{.colors = {"W", "U"}, .gih_count = 800, .is_land = true});
    return d;
  };
  const std::vector<Option> learn = {WithStance("learn_mode"), WithGradeStats(kStats)};
  // The gold card scores 0.60 - 0.67 * 0.05 = 0.5665: behind 0.57 and 0.58.
  RecommendResult r = draft(false).Run(learn);
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"land", "hybrid", "mono", "gold"}));
  EXPECT_EQ(r.rest[0].gihwr, 0.60);  // the real rating, not the score
  EXPECT_EQ(r.rest[0].priority, 3);  // rank 4 in the new order
  EXPECT_EQ(r.top[0].reason, "Best pick in the pack");

  // Committed: learn mode ranks as rank mode.
  r = draft(true).Run(learn);
  // The stance still says learn mode: commitment changes the order, not the stance reported.
  EXPECT_EQ(r.stance, LearnModeStance());
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"gold", "land", "hybrid", "mono"}));
  // Rank mode with an empty pool gives the same order, so the committed learn-mode run applied no
  // penalty.
  EXPECT_EQ(Ids(draft(false).Run()), Ids(r));
}

// The five-colour card scores 0.30 - 0.67 * 0.2 * 4 = -0.236, below the 0 of the unrated card, and
// must still stay ahead of it because rated cards sort first.
TEST(Recommend, LearnModeNeverLiftsAnUnratedCard) {
  Draft d;
  d.AddPack("five-colour", 0.30, Meta({"W", "U", "B", "R", "G"}, "{W}{U}{B}{R}{G}"));
  d.pack.push_back("unrated");
  d.lookups.metas["unrated"] = Meta({"W"});
  RecommendResult r = d.Run({WithStance("learn_mode"), WithGradeStats({0.55, 0.2, 300})});
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"five-colour", "unrated"}));
  // This text is about the one card, as another card in the pack is rated; a pack with no ratings
  // at all gets a different one.
  EXPECT_EQ(r.top[1].reason, "No rating data for this card");
}

// The pool is committed to white and blue and the splash colour is red. Each case without a note
// fails a different condition: two pips, a rating below 0.66, a slash in the cost, a second off
// colour, or fewer than 500 games. The two-pip case has no note but still names the colour in its
// reason.
TEST(Recommend, Splash) {
  const char* kNote2 =
      "Splash: 3 red sources needed, out of a typical 17 lands; 2 red sources in your pool so far.";
  struct Case {
    const char* name;
    double gihwr;
    CardMeta meta;
    int red_sources;
    std::string want_note;
    std::string want_reason;
  };
  const Case cases[] = {
      {"one red pip, two sources", 0.70, Meta({"R"}, "{2}{R}"), 2, kNote2,
       "Off-color, but top-tier for this set"},
      {"on colour with one red pip", 0.70, Meta({"U", "R"}, "{1}{U}{R}"), 2, kNote2,
       "Best pick in the pack \u2014 needs a red splash"},
      {"one red pip, one source", 0.70, Meta({"R"}, "{2}{R}"), 1,
       "Splash: 3 red sources needed, out of a typical 17 lands; 1 red source in your pool so far.",
       "Off-color, but top-tier for this set"},
      {"one red pip, no source", 0.70, Meta({"R"}, "{2}{R}"), 0,
       "Splash: 3 red sources needed, out of a typical 17 lands.",
       "Off-color, but top-tier for this set"},
      {"two red pips", 0.70, Meta({"R"}, "{1}{R}{R}"), 2, "",
       "Off-color, but top-tier for this set; too many red pips to splash"},
      {"GIHWR 0.65", 0.65, Meta({"R"}, "{2}{R}"), 2, "", "Off-color, but top-tier for this set"},
      {"hybrid cost", 0.70, Meta({"R"}, "{2}{R/G}"), 2, "",
       "Off-color but a strong splash consideration"},
      {"two off colours", 0.70, Meta({"R", "B"}, "{R}{B}"), 2, "",
       "Off-color but a strong splash consideration"},
      {"low sample", 0.70, Meta({"R"}, "{2}{R}", 300), 2, "",
       "Best pick in the pack \u2014 small sample, treat it as a signal"},
      {"a two-faced cost holds a slash: no splash analysis", 0.70, Meta({"R"}, "{R} // {1}{R}"), 0,
       "", "Off-color but a strong splash consideration"},
  };
  for (const Case& c : cases) {
    Draft d;
    d.AddPool(5, {"W"});
    d.AddPool(5, {"U"});
    // Sources are lands without colours, so the committed pair stays white and blue however many
    // are added.
    for (int i = 0; i < c.red_sources; ++i) d.AddPoolSource("R");
    d.AddPack("splash", c.gihwr, c.meta);
    // Rated well below every splash card, so the card under test is the top pick and its reason is
    // that of a first card.
    d.AddPack("other", 0.50, Meta({"W"}));
    RecommendResult r = d.Run();
    ASSERT_EQ(r.top[0].card_id, "splash") << c.name;
    EXPECT_EQ(r.top[0].splash_framing, c.want_note) << c.name;
    EXPECT_EQ(r.top[0].reason, c.want_reason) << c.name;
  }
}

// The off colour is judged against the committed pair, not against the pool's colours: the one
// black card puts black among the pool colours, yet the note still appears. That card produces no
// mana, so no source is reported.
TEST(Recommend, SplashOnAPoolColour) {
  // Black is in the pool but outside the committed pair.
  Draft d;
  d.AddPool(6, {"W"});
  d.AddPool(5, {"U"});
  d.AddPool(1, {"B"});
  d.AddPack("1", 0.70, Meta({"W", "B"}, "{1}{W}{B}"));
  RecommendResult r = d.Run();
  EXPECT_EQ(r.top[0].splash_framing, "Splash: 3 black sources needed, out of a typical 17 lands.");
  EXPECT_EQ(r.top[0].reason, "Best pick in the pack \u2014 needs a black splash");
}

// An early grade or tier is used while the sample is small or its size unknown. At exactly 500
// games the rating counts as settled and the stored grade is ignored; a withdrawn rating shows no
// grade even though one is stored.
TEST(Recommend, Fallbacks) {
  struct Case {
    const char* name;
    CardMeta meta;
    bool want_fallback;
    std::string want_grade, want_tier;
    bool want_tombstoned;
    std::string want_reason;
  };
  // With both present at 120 games, the tier is used and the grade left empty.
  CardMeta both = Meta({"W"}, "{W}", 120);
  both.fallback_grade = "A";
  both.fallback_archetype_tier = "Tier 1";
  CardMeta settled = Meta({"W"}, "{W}", 500);
  settled.fallback_grade = "F";
  CardMeta grade = Meta({"W"}, "{W}", std::nullopt);
  grade.fallback_grade = "F";
  CardMeta withdrawn = Meta({"W"}, "{W}", 900);
  withdrawn.tombstoned = true;
  withdrawn.fallback_grade = "A";
  const Case cases[] = {
      {"grade and tier with few games: the tier", both, true, "", "Tier 1", false,
       "Early read for this set \u2014 best pick per early archetype guidance (Tier 1)"},
      {"500 games never falls back", settled, false, "", "", false, "Best pick in the pack"},
      {"no games count falls back", grade, true, "F", "", false,
       "Early read for this set \u2014 best pick per early grading, but a low-rated card (sample "
       "still forming)"},
      {"tombstoned", withdrawn, false, "", "", true,
       "Grade withdrawn \u2014 no rating available for this card"},
  };
  for (const Case& c : cases) {
    Draft d;
    d.AddPack("1", 0.60, c.meta);
    Recommendation rec = d.Run().top[0];
    EXPECT_EQ(rec.is_fallback_grade, c.want_fallback) << c.name;
    EXPECT_EQ(rec.fallback_grade, c.want_grade) << c.name;
    EXPECT_EQ(rec.fallback_archetype_tier, c.want_tier) << c.name;
    EXPECT_EQ(rec.tombstoned, c.want_tombstoned) << c.name;
    EXPECT_EQ(rec.reason, c.want_reason) << c.name;
  }
}

// One pack covers the reasons for the lower places: off colour, few games, and a rating far below
// the top card's. The second card is on colour and only 0.03 behind, so nothing is said against
// it.
TEST(Recommend, TiersAndWhyNotTop) {
  Draft d;
  d.AddPool(5, {"W"});
  d.AddPool(5, {"U"});
  d.AddPack("top", 0.66, Meta({"W"}));
  d.AddPack("close", 0.63, Meta({"U"}));
  d.AddPack("off", 0.61, Meta({"G"}));
  d.AddPack("far", 0.50, Meta({"W"}));
  d.AddPack("thin", 0.58, Meta({"W"}, "", 40));
  RecommendResult r = d.Run();
  std::vector<Recommendation> all = All(r);
  // The thin card ranks by its 0.58 above the 0.50 card: few games change its reason, not its
  // place.
  ASSERT_EQ(Ids(r), (std::vector<std::string>{"top", "close", "off", "thin", "far"}));
  EXPECT_EQ(all[0].reason, "Best pick in the pack \u2014 fits your colors");
  EXPECT_EQ(all[0].why_not_top_reason, "");
  EXPECT_EQ(all[1].reason, "On-color for your pool \u2014 strong pick");  // z 1.6: "A"
  EXPECT_EQ(all[1].why_not_top_reason, "");
  EXPECT_EQ(all[2].reason, "Not your colors");
  EXPECT_EQ(all[2].why_not_top_reason, "Off-color vs. the top pick");
  EXPECT_EQ(all[3].reason, "Solid pick \u2014 small sample size, treat as a signal");
  EXPECT_EQ(all[3].why_not_top_reason, "Top pick has more rating data");
  EXPECT_TRUE(all[3].low_confidence);
  EXPECT_EQ(all[4].reason, "On-color for your pool");
  EXPECT_EQ(all[4].why_not_top_reason, "Lower win rate than the top pick");

  // Without the top card's metadata no card gets a why-not-top text.
  d.lookups.metas.erase("top");
  for (const Recommendation& rec : All(d.Run())) EXPECT_EQ(rec.why_not_top_reason, "");
}

TEST(Recommend, EmDashIsUtf8) {
  Draft d;
  d.AddPack("1", 0.60, Meta({"W"}, "", 10));
  EXPECT_EQ(d.Run().top[0].reason,
            "Best pick in the pack \xE2\x80\x94 small sample, treat it as a signal");
}

// NaN, infinite, negative and missing ratings together with NaN statistics must still give one
// usable recommendation for each pack id.
TEST(Recommend, BadInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  FakeLookups bad;
  bad.ratings = {
      {"nan", nan}, {"neg", -0.3}, {"inf", std::numeric_limits<double>::infinity()}, {"ok", 0.55}};
  bad.metas["nan"] = Meta({"W"});
  bad.metas["ok"] = Meta({"W"});
  bad.metas["neg"] = Meta({"W"});
  // A hundred pool cards with a NaN rating count for white but must not spoil its rating sum.
  std::vector<std::string> pool(100, "nan");
  pool.insert(pool.end(), 5, "ok");

  RecommendResult r = Recommend(kFormat, pool, {"nan", "neg", "missing", "inf", "ok"}, &bad, &bad,
                                &bad, {WithGradeStats({nan, nan, 3}), WithStance("learn_mode")});
  std::vector<Recommendation> all = All(r);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].card_id, "ok");
  EXPECT_EQ(all.back().card_id, "neg");  // rated below 0: below the unrated cards
  for (const Recommendation& rec : all) {
    EXPECT_FALSE(std::isnan(rec.gihwr)) << rec.card_id;
    EXPECT_FALSE(rec.reason.empty()) << rec.card_id;
  }
  EXPECT_EQ(r.pool_colors, std::vector<std::string>{"W"});
  // Learn mode was asked for with n = 3, but a NaN sd is not above 0.
  EXPECT_EQ(r.stance, RankModeStance());

  // A pack of unknown cards, and no lookups at all.
  for (const RecommendResult& unknown :
       {Recommend(kFormat, {}, {"7", "8"}, &bad, &bad, &bad, {}),
        Recommend(kFormat, {"1"}, {"7", "8"}, nullptr, nullptr, nullptr, {})}) {
    std::vector<Recommendation> recs = All(unknown);
    ASSERT_EQ(recs.size(), 2u);
    for (const Recommendation& rec : recs) {
      EXPECT_EQ(rec.card_name, "Unknown Card");
      EXPECT_EQ(rec.reason, "No rating data available for this set");
      EXPECT_TRUE(rec.low_confidence);
      EXPECT_FALSE(rec.has_gihwr);
    }
  }
}

}  // namespace
}  // namespace qm::draftalgo::recommend
