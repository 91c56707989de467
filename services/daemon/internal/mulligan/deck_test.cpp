/*
 * Checks deck resolution against a table-driven lookup, and the store's rules on which result may
 * be kept. The resolution tests feed small decks through ResolveDeck and compare totals, colours
 * and names. The store tests mostly hand in ready-made results; the concurrent one runs two real
 * resolutions, held back by gates so that their finishing order is fixed.
 */
#include "services/daemon/internal/mulligan/deck.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace qm::mulligan {
namespace {

using draftalgo::ArenaLookupResult;
using draftalgo::CardIdentity;
using draftalgo::IdentityLookup;
using enum draftalgo::ArenaLookupResult;

// The two result codes are separate so that a card can be identified while its rules text fails.
// Both default to found.
struct FakeCard {
  CardIdentity identity{};
  ArenaLookupResult found = ArenaLookupFound;
  std::string oracle{};
  ArenaLookupResult oracle_found = ArenaLookupFound;
};

// Answers from a table; when a gate is set, every identity lookup first waits
// for it, so the test decides when a resolution finishes.
class FakeLookup : public IdentityLookup {
 public:
  std::map<std::string, FakeCard> cards;
  std::shared_future<void> gate;

  std::pair<CardIdentity, ArenaLookupResult> CardIdentityByArenaID(const base::Context&,
                                                                   const std::string& id) override {
    // A default-constructed shared_future is not valid and must not be waited on, so lookups
    // without a gate answer at once.
    if (gate.valid()) gate.wait();
    auto it = cards.find(id);
    if (it == cards.end()) return {{}, ArenaLookupMiss};
    return {it->second.identity, it->second.found};
  }
  std::pair<std::string, ArenaLookupResult> OracleTextByArenaID(const base::Context&,
                                                                const std::string& id) override {
    auto it = cards.find(id);
    if (it == cards.end()) return {"", ArenaLookupMiss};
    return {it->second.oracle, it->second.oracle_found};
  }
};

// The mana cost stays empty, so the green in the results can only come from the rules text.
FakeCard Forest() {
  return {.identity = {.name = "Forest", .type_line = "Basic Land Forest"},
          .oracle = "({T}: Add {G}.)"};
}
FakeCard Bear(std::string cost = "{1}{G}", double cmc = 2) {
  return {
      .identity = {
          .name = "Bear", .mana_cost = std::move(cost), .cmc = cmc, .type_line = "Creature Bear"}};
}

// Totals count copies, not lines: 24 + 20 + 16 gives 60 cards, of which the 24 Forests are lands.
// "{3}{G}{G}" still gives a single "G".
TEST(ResolveDeck, GreenDeckOfSixty) {
  FakeLookup lookup;
  lookup.cards["1"] = Forest();
  lookup.cards["2"] = Bear();
  lookup.cards["3"] = Bear("{3}{G}{G}", 5);
  auto r =
      ResolveDeck(base::Context::Background(), lookup, "Standard", {{1, 24}, {2, 20}, {3, 16}});
  ASSERT_TRUE(r.params);
  EXPECT_EQ(r.params->format, "Standard");
  EXPECT_EQ(r.params->deck_size, 60);
  EXPECT_EQ(r.params->land_count, 24);
  EXPECT_EQ(r.params->cards,
            (std::vector<DeckCardParam>{
                {1, 24, true, "G", 0}, {2, 20, false, "G", 2}, {3, 16, false, "G", 5}}));
  EXPECT_EQ(*r.names, (CardNames{{1, "Forest"}, {2, "Bear"}, {3, "Bear"}}));
}

// Each case breaks one lookup in a two-line deck. The parameters must vanish, while the name of
// every card that was identified remains.
TEST(ResolveDeck, IncompleteResolutionsKeepTheNamesFound) {
  struct Case {
    const char* name;
    FakeCard land;
    bool miss_second;
  };
  // The identity is still found here, so the name "Forest" must survive although the rules text
  // does not.
  FakeCard failing_text = Forest();
  failing_text.oracle_found = ArenaLookupError;
  FakeCard erroring = Forest();
  erroring.found = ArenaLookupError;
  const Case cases[] = {
      {"a card missing from the catalogue", Forest(), true},
      {"a land whose rules text fails", failing_text, false},
      {"an identity lookup that errs", erroring, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLookup lookup;
    lookup.cards["1"] = c.land;
    if (!c.miss_second) lookup.cards["2"] = Bear();
    auto r = ResolveDeck(base::Context::Background(), lookup, "Standard", {{1, 17}, {2, 23}});
    EXPECT_FALSE(r.params);
    ASSERT_TRUE(r.names);
    // Only the failed identity lookup loses the first name; the second card's name must be there
    // even when the first line failed.
    EXPECT_EQ(r.names->count(1), c.land.found == ArenaLookupFound ? 1u : 0u);
    EXPECT_EQ(r.names->count(2), c.miss_second ? 0u : 1u);
  }
}

// The first card is both land and creature: it counts as a land, its colours come from the text
// and not from "{G}", and 2.5 is cut to 2. The second shows that the type match is case-sensitive,
// as "land" in lower case does not make a land.
TEST(ResolveDeck, LandFlagAndMutedValues) {
  FakeLookup lookup;
  lookup.cards["1"] = {.identity = {.name = "Dryad",
                                    .mana_cost = "{G}",
                                    .cmc = 2.5,
                                    .type_line = "Land Creature Dryad"},
                       .oracle = "Add one mana of any color."};
  lookup.cards["2"] = {
      .identity = {
          .name = "Odd", .mana_cost = "{1}", .cmc = 1, .type_line = "Creature land spirit"}};
  auto r = ResolveDeck(base::Context::Background(), lookup, "Standard", {{1, 1}, {2, 1}});
  ASSERT_TRUE(r.params);
  EXPECT_EQ(r.params->cards[0], (DeckCardParam{1, 1, true, "WUBRG", 2}));
  EXPECT_EQ(r.params->cards[1], (DeckCardParam{2, 1, false, "", 1}));
  EXPECT_EQ(r.params->land_count, 1);
}

// Every input goes through both functions, which shows where they differ. "{g}" is no colour in a
// cost but is one in rules text; "{W/U}" gives two colours in a cost and none in rules text.
TEST(Colors, FromManaCostAndOracleText) {
  struct Case {
    const char* in;
    const char* cost;
    const char* oracle;
  };
  const Case cases[] = {
      {"{2}{W/U}{G}", "WUG", "G"},
      {"{g}", "", "G"},
      {"{G/P}{X}{C}", "G", ""},
      {"G{}W", "", ""},
      {"{T}: Add {G} or {U}.", "UG", "UG"},
      {"Adds mana Of Any Color", "", "WUBRG"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::ColorsFromManaCost(c.in), c.cost) << c.in;
    EXPECT_EQ(detail::ColorsFromOracleText(c.in), c.oracle) << c.in;
  }
}

// Two resolutions of one deck overlap, and the older one finishes last. The gates make that order
// certain, with no sleeping.
TEST(DeckParamsStore, OnlyTheLatestResolutionStores) {
  DeckParamsStore store;
  FakeLookup first, second;
  first.cards["1"] = Forest();
  second.cards["1"] = Forest();
  second.cards["1"].identity.name = "Forest (new)";
  std::promise<void> release_first, release_second;
  // An unset promise blocks the lookup, so neither task can reach Complete before its release.
  first.gate = release_first.get_future().share();
  second.gate = release_second.get_future().share();

  auto [seq1, ctx1] = store.BeginResolution(base::Context::Background(), "deck");
  // The sequence and context are copied into the task; the store and the lookup are shared by
  // reference, and both outlive it.
  std::future<bool> done1 = std::async(std::launch::async, [&, seq = seq1, ctx = ctx1] {
    return store.Complete("deck", seq, ResolveDeck(ctx, first, "Standard", {{1, 40}}));
  });
  auto [seq2, ctx2] = store.BeginResolution(base::Context::Background(), "deck");
  // Beginning again ends the first context, yet the first task still runs to its end because the
  // fake ignores the context. Its result is therefore refused by sequence number alone.
  EXPECT_TRUE(ctx1.Done());
  EXPECT_FALSE(ctx2.Done());
  std::future<bool> done2 = std::async(std::launch::async, [&, seq = seq2, ctx = ctx2] {
    return store.Complete("deck", seq, ResolveDeck(ctx, second, "Standard", {{1, 40}}));
  });

  // The newer one finishes first; the older one's late result is refused.
  release_second.set_value();
  // Waiting for this result before releasing the first task is what fixes the order.
  EXPECT_TRUE(done2.get());
  release_first.set_value();
  EXPECT_FALSE(done1.get());
  auto got = store.Peek("deck");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->names->at(1), "Forest (new)");
  EXPECT_TRUE(got->params);
}

// One deck is taken through a completed resolution, a retry, a fresh beginning and another retry,
// checking what stays visible after each.
TEST(DeckParamsStore, RetryKeepsNamesBeginForgetsThem) {
  DeckParamsStore store;
  auto names = std::make_shared<const CardNames>(CardNames{{1, "Forest"}});
  auto params = std::make_shared<const DeckParams>(DeckParams{.format = "Standard"});
  auto [seq, ctx] = store.BeginResolution(base::Context::Background(), "deck");
  EXPECT_EQ(seq, 1u);
  EXPECT_FALSE(store.Peek("deck"));
  ASSERT_TRUE(store.Complete("deck", seq, {names, params}));

  auto [retry_seq, retry_ctx] = store.RetryResolution(base::Context::Background(), "deck");
  EXPECT_EQ(retry_seq, 2u);
  // The first resolution had already completed, but its context is still ended by the retry.
  EXPECT_TRUE(ctx.Done());
  auto during = store.Peek("deck");
  ASSERT_TRUE(during);
  // Compares pointers, not contents: the retry keeps the very same names object.
  EXPECT_EQ(during->names, names);
  EXPECT_FALSE(during->params);
  // Sequence 1 was accepted before, but the deck is now at 2, so storing under it again is
  // refused.
  EXPECT_FALSE(store.Complete("deck", seq, {names, params}));

  // A plain beginning also drops the names the retry had kept, which leaves nothing for the next
  // retry to carry over.
  store.BeginResolution(base::Context::Background(), "deck");
  EXPECT_FALSE(store.Peek("deck"));
  // A retry with nothing known stores nothing.
  store.RetryResolution(base::Context::Background(), "deck");
  EXPECT_FALSE(store.Peek("deck"));
}

// The counter belongs to the store, not to a deck: an unknown deck takes it to 1, a deck with
// names only takes it to 2, and a full one leaves it there.
TEST(DeckParamsStore, ForWindowOpenCountsIncompleteOpenings) {
  DeckParamsStore store;
  auto names = std::make_shared<const CardNames>(CardNames{{1, "Forest"}});
  auto params = std::make_shared<const DeckParams>(DeckParams{.format = "Standard"});
  EXPECT_FALSE(store.ForWindowOpen("never"));
  EXPECT_EQ(store.IncompleteWindowOpens(), 1);

  auto [seq_a, ctx_a] = store.BeginResolution(base::Context::Background(), "names-only");
  ASSERT_TRUE(store.Complete("names-only", seq_a, {names, nullptr}));
  // A result is returned although the parameters are null, so callers must check params as well as
  // the optional.
  EXPECT_TRUE(store.ForWindowOpen("names-only"));
  EXPECT_EQ(store.IncompleteWindowOpens(), 2);

  auto [seq_b, ctx_b] = store.BeginResolution(base::Context::Background(), "full");
  ASSERT_TRUE(store.Complete("full", seq_b, {names, params}));
  EXPECT_TRUE(store.ForWindowOpen("full"));
  EXPECT_EQ(store.IncompleteWindowOpens(), 2);
  EXPECT_EQ(NewDeckParamsStore()->IncompleteWindowOpens(), 0);
}

}  // namespace
}  // namespace qm::mulligan
