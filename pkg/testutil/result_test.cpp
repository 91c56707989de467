/*
 * Checks the matchers that let a test say what a base::Result holds, and the text gtest shows when
 * one does not match. Two constants, one holding a value and one an error, feed tables that pair
 * them with a matcher. The first table checks the bare verdict and the second the description and
 * explanation, while the last test covers how results with other value types print and match.
 */
#include "pkg/testutil/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qm::testutil {
namespace {

// JsonFields gives Deck its JSON form. Its order, id before cards, is the key order that the
// expected texts below spell out byte for byte.
struct Deck {
  std::string id;
  int cards = 0;
  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("id", &Deck::id), base::json::Field("cards", &Deck::cards)};
  }
};

const base::Result<Deck> kDeck = Deck{"d1", 3};
const base::Result<Deck> kFailed = base::Fail(base::Error("parse deck: entry is not JSON"));

TEST(ResultMatchers, MatchOnlyWhatTheySay) {
  struct Case {
    const char* name;
    const base::Result<Deck>& got;
    ResultMatch matcher;
    bool want;
  };
  const Case cases[] = {
      {"same JSON", kDeck, HoldsJson(R"({"id":"d1","cards":3})"), true},
      {"other JSON", kDeck, HoldsJson(R"({"id":"d1","cards":4})"), false},
      {"JSON against an error", kFailed, HoldsJson(R"({"id":"","cards":0})"), false},
      {"same message", kFailed, FailsWith("parse deck: entry is not JSON"), true},
      {"message is only a prefix", kFailed, FailsWith("parse deck: "), false},
      {"message longer", kFailed, FailsWith("parse deck: entry is not JSON!"), false},
      {"message against a value", kDeck, FailsWith(""), false},
      {"prefix", kFailed, FailsWithPrefix("parse deck: "), true},
      {"empty prefix", kFailed, FailsWithPrefix(""), true},
      {"the whole message as a prefix", kFailed, FailsWithPrefix("parse deck: entry is not JSON"),
       true},
      {"other prefix", kFailed, FailsWithPrefix("parse card: "), false},
      {"prefix against a value", kDeck, FailsWithPrefix(""), false},
  };
  for (const Case& c : cases) {
    // Matches turns the matcher into a plain predicate, so rows that must not match are checked
    // the same way as rows that must.
    EXPECT_EQ(::testing::Matches(c.matcher)(c.got), c.want) << c.name;
  }
}

TEST(ResultMatchers, FailureShowsTheActualResult) {
  struct Case {
    const char* name;
    const base::Result<Deck>& got;
    ResultMatch matcher;
    const char* description;
    const char* explanation;
  };
  // Byte positions count from zero in the encoded value. In {"id":"d1","cards":3} the 1 of d1 is
  // byte 8, the text up to the first comma takes 10 bytes and the whole takes 21, which gives the
  // three positions below. Rows with an error expect no explanation, since the printed result
  // already shows the message.
  const Case cases[] = {
      {"value, other JSON", kDeck, HoldsJson(R"({"id":"d2","cards":3})"),
       R"(holds a value whose JSON form is {"id":"d2","cards":3})",
       R"(which first differs at byte 8: "1\",\"cards\":3}" where "2\",\"cards\":3}" was expected)"},
      {"value, JSON cut short", kDeck, HoldsJson(R"({"id":"d1","cards":3}})"),
       R"(holds a value whose JSON form is {"id":"d1","cards":3}})",
       "which is the expected JSON cut short at byte 21"},
      {"value, JSON longer", kDeck, HoldsJson(R"({"id":"d1")"),
       R"(holds a value whose JSON form is {"id":"d1")",
       "which has more than the expected JSON from byte 10"},
      {"error, JSON wanted", kFailed, HoldsJson("{}"), "holds a value whose JSON form is {}", ""},
      {"error, other message", kFailed, FailsWith("parse card"), R"(fails with "parse card")", ""},
      {"error, other prefix", kFailed, FailsWithPrefix("card"),
       R"(fails with an error starting with "card")", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(::testing::DescribeMatcher<const base::Result<Deck>&>(c.matcher), c.description)
        << c.name;
    ::testing::StringMatchResultListener listener;
    // This call is what fills the listener, so it has to run before the listener's text is
    // compared.
    EXPECT_FALSE(::testing::ExplainMatchResult(c.matcher, c.got, &listener)) << c.name;
    EXPECT_EQ(listener.str(), c.explanation) << c.name;
  }
  // The second argument asks for the negated description, the one shown when a matcher wrapped in
  // Not fails.
  EXPECT_EQ(::testing::DescribeMatcher<const base::Result<Deck>&>(FailsWith("x"), true),
            R"(does not fail with "x")");
}

TEST(ResultMatchers, ResultsPrintAsTheirValueOrError) {
  EXPECT_EQ(::testing::PrintToString(kDeck), R"(holds {"id":"d1","cards":3})");
  EXPECT_EQ(::testing::PrintToString(kFailed), R"(fails with "parse deck: entry is not JSON")");
  EXPECT_EQ(::testing::PrintToString(base::Result<std::optional<Deck>>(std::nullopt)),
            "holds null");
  EXPECT_EQ(::testing::PrintToString(base::Result<std::pair<int, int>>(std::pair(1, 2))),
            "holds (1, 2)");
  EXPECT_EQ(::testing::PrintToString(base::Result<void>()), "holds no value (success)");
  EXPECT_THAT(base::Result<void>(base::Fail(base::Error("closed"))), FailsWith("closed"));
  EXPECT_THAT(base::Result<void>(), testing::Not(HoldsJson("")));
  // A pair has no JsonFields, yet HoldsJson must still compile for such a result and report no
  // match.
  const base::Result<std::pair<int, int>> no_json_form = std::pair(1, 2);
  EXPECT_THAT(no_json_form, testing::Not(HoldsJson("")));
}

}  // namespace
}  // namespace qm::testutil
