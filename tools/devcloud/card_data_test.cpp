// The development cloud's card data over the real ratings file: the
// answers the daemon's card clients read, for rated, borrowed and basic
// cards, and the 404s of what it does not have.
#include "tools/devcloud/card_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/base/json.h"
#include "pkg/testutil/testutil.h"

namespace qm::devcloud {
namespace {

namespace fs = std::filesystem;

// QM_FIXTURES_DIR has to be defined by the build as a string literal.
const fs::path kRatings =
    fs::path(QM_FIXTURES_DIR) / "ratings" / "set-ratings-2024-05-premier.json";

// A body that does not parse fails the test and gives a null value, on which the callers'
// as_object() then throws.
base::json::value Body(const Answer& a) {
  auto tree = base::json::Parse(a.body);
  EXPECT_TRUE(tree.has_value()) << a.body;
  return tree ? *tree : base::json::value();
}

// Loads a fresh catalogue for each test. Without the ratings file the tests are skipped rather
// than failed; a file that is there but does not load is a failure, and the test's body does not
// run.
class CardDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kRatings)) GTEST_SKIP() << "no ratings fixture at " << kRatings;
    auto loaded = CardData::Load(kRatings.string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    cards_ = std::move(*loaded);
  }
  CardData cards_;
};

// One row for each way a card gets into the catalogue: rated, borrowed by the session deck,
// built-in basic land, and borrowed by the draft's range.
TEST_F(CardDataTest, SingleCards) {
  struct Row {
    const char* name;
    const char* arena_id;
    std::string want;  // the whole body of a 200
  };
  const Row rows[] = {
      {"a rated card as it is", "89000",
       R"({"data":{"ArenaID":"89000","Name":"Festerleech","ManaCost":"{B}","CMC":1,)"
       R"("Types":["Creature"],"ImageURL":"https://cards.scryfall.io/large/front/)"},
      {"a session deck card borrows one of its kind", "69644",
       R"({"data":{"ArenaID":"69644","Name":"Rune-Brand Juggler","ManaCost":"{B}{R}")"},
      {"a basic land of the session deck", "70503",
       R"({"data":{"ArenaID":"70503","Name":"Swamp","ManaCost":"","CMC":0,)"
       R"x("Types":["Basic","Land","Swamp"],"ImageURL":"","Text":"({T}: Add {B}.)"}})x"},
      {"a dual land's text names what it adds", "69393",
       R"({"data":{"ArenaID":"69393","Name":"Raucous Theater","ManaCost":"","CMC":0,)"
       R"("Types":["Land"],"ImageURL":"https://)"},
      {"the draft's first card borrows the first rated spell", "78776",
       R"({"data":{"ArenaID":"78776","Name":")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Answer a = cards_.Card(r.arena_id);
    EXPECT_EQ(a.status, 200);
    // Compared as a prefix, so a row can stop where the rest depends on the ratings file, such as
    // an image's path or the first spell's name.
    EXPECT_TRUE(a.body.starts_with(r.want)) << a.body;
  }
  // The text comes after the image URL in the body, out of reach of the row's prefix, so it is
  // searched for separately.
  EXPECT_NE(cards_.Card("69393").body.find(R"("Text":"{T}: Add {B} or {R}.")"), std::string::npos)
      << cards_.Card("69393").body;
  // Not one of the cards: the cloud's own miss, which the daemon caches.
  for (const char* unknown : {"1", "79088", "78775", "", "abc"}) {
    // 78775 and 79088 lie just outside the draft's range, so a bound wrong by one at either end
    // shows here.
    SCOPED_TRACE(unknown);
    const Answer a = cards_.Card(unknown);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, R"({"error":"card not found"})");
  }
}

TEST_F(CardDataTest, SetsAndRatings) {
  // Any letter case; the draft's range whole, each card once.
  const Answer set = cards_.SetCards("vow");
  ASSERT_EQ(set.status, 200);
  const base::json::value sets = Body(set);
  const auto& list = sets.as_object().at("data").as_array();
  // Both ends count, which makes 312 cards.
  EXPECT_EQ(list.size(), 79087u - 78776u + 1);

  const Answer ratings = cards_.Ratings("VOW");
  ASSERT_EQ(ratings.status, 200);
  const base::json::value body = Body(ratings);
  const auto& rated = body.as_object().at("card_ratings").as_array();
  // Ratings and identities are made from the same records, so the two lists must be equally long.
  EXPECT_EQ(rated.size(), list.size());
  int with_rate = 0;
  for (const auto& v : rated) {
    const auto& card = v.as_object();
    EXPECT_TRUE(card.at("arena_id").is_int64());
    EXPECT_TRUE(card.at("color").is_string());  // a JSON list in a text
    // The range borrows from non-land cards alone.
    EXPECT_EQ(card.at("is_land"), false);
    // A card without games has no gihwr member at all, so its absence is no error by itself.
    if (const auto* rate = card.if_contains("gihwr")) {
      ++with_rate;
      // The bounds catch a percentage passed on undivided: 58 would fail where 0.58 passes.
      EXPECT_GT(rate->to_number<double>(), 0.3);
      EXPECT_LT(rate->to_number<double>(), 0.8);
    }
  }
  // Guards the loop above, which would also pass if no card had a rate.
  EXPECT_GT(with_rate, 250);

  // The rated set's lands: no colour of their own, but what they produce.
  const base::json::value mkm = Body(cards_.Ratings("MKM"));
  bool found = false;
  for (const auto& v : mkm.as_object().at("card_ratings").as_array()) {
    const auto& card = v.as_object();
    // A number, as Rating writes the id; in the identities it is a text.
    if (card.at("arena_id") != 91179) continue;
    found = true;
    EXPECT_EQ(card.at("name"), "Raucous Theater");
    EXPECT_EQ(card.at("color"), "[]");
    EXPECT_EQ(base::json::WriteValue(card.at("produces_colors")), R"(["B","R"])");
    EXPECT_EQ(card.at("is_land"), true);
  }
  // Without this the checks in the loop could be passed over unnoticed if the land were not in the
  // list.
  EXPECT_TRUE(found);

  // The empty name matters because the session deck's cards have an empty set and must not be
  // listed by it.
  for (const char* unknown : {"XYZ", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(cards_.SetCards(unknown).status, 404);
    EXPECT_EQ(cards_.Ratings(unknown).status, 404);
  }
}

// Each way Load can reject a file before it reads a card: one that cannot be opened, one without
// cards and one that does not parse.
TEST(CardData, FilesThatCannotServe) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "empty.json", R"({"card_ratings":{}})");
  testutil::WriteFile(dir / "broken.json", "{");
  struct Row {
    fs::path path;
    std::string want;
  };
  // missing.json is deliberately not written above.
  const Row rows[] = {
      {dir / "missing.json", "cannot read " + (dir / "missing.json").string()},
      {dir / "empty.json", (dir / "empty.json").string() + " has no card_ratings"},
      {dir / "broken.json", (dir / "broken.json").string() + " is not JSON"},
  };
  for (const Row& r : rows) {
    auto loaded = CardData::Load(r.path.string());
    ASSERT_FALSE(loaded.has_value()) << r.path;
    // Only the start is compared, since the parser's own message is joined to the one for broken
    // JSON.
    EXPECT_TRUE(loaded.error().message().starts_with(r.want)) << loaded.error().message();
  }
}

}  // namespace
}  // namespace qm::devcloud
