/*
 * Drives the draft and hand advice endpoints over HTTP against a started server whose data sources
 * are fakes. The fixture fills those fakes and can play a short draft into a real draft store; a
 * test wires what it needs, sends a request and compares the JSON answer, mostly field by field or
 * as exact text. Expected recommendations and win rates come from calling the same engines
 * directly, so the tests check what the handlers pass in and write out. A server has to be started
 * before it is wired or called, since requests go to its bound port.
 */
#include "services/daemon/internal/localapi/advice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pkg/draftalgo/fake_lookups.h"
#include "pkg/draftalgo/prediction/prediction.h"
#include "pkg/draftalgo/recommend/recommend.h"
#include "services/daemon/internal/localapi/server.h"
#include "services/daemon/internal/localapi/test_client.h"

namespace qm::localapi {
namespace {

using namespace std::chrono_literals;
using base::json::Node;
using draftalgo::CardIdentity;
using draftalgo::CardMeta;
using testing::Answer;
using testing::Call;

// The second part, "ABC", is the set that the fakes below answer for. The format and set have to
// reach the lookups separately for the card details and ratings status to come back.
constexpr std::string_view kPremier = "PremierDraft_ABC_20260301";
constexpr std::string_view kPickTwo = "PickTwoDraft_ABC_20260301";

// Answers for set "ABC" alone, so a handler that passes the wrong set loses the names, images and
// costs that the pack tests expect.
class FakeIdentity final : public draftalgo::CardIdentityLookup {
 public:
  std::map<std::string, CardIdentity> cards;
  std::optional<CardIdentity> CardIdentityByID(const base::Context&, const std::string& set,
                                               const std::string& id) const override {
    auto it = cards.find(id);
    if (set != "ABC" || it == cards.end()) return std::nullopt;
    return it->second;
  }
};

// A wrong set or an empty format yields "unavailable", so an "ok" in an answer shows that both
// were passed. Tests change status between requests.
class FakeStatus final : public draftalgo::RatingsStatusLookup {
 public:
  std::string status = "ok";
  std::string RatingsStatus(const base::Context&, const std::string& set,
                            const std::string& format) const override {
    return set == "ABC" && !format.empty() ? status : "unavailable";
  }
};

// Ignores the format, unlike FakeStatus; another set gets no samples and so no statistics to grade
// against.
class FakeDistribution final : public GIHWRDistributionLookup {
 public:
  std::vector<draftalgo::grading::GradeSample> samples;
  std::vector<draftalgo::grading::GradeSample> SetGIHWRs(const std::string& set,
                                                         const std::string&) const override {
    return set == "ABC" ? samples : std::vector<draftalgo::grading::GradeSample>{};
  }
};

// A store that hands out one session as it is given (shapes the real store
// never holds).
class OneSession final : public DraftStore {
 public:
  // Get ignores the id it is asked for and returns this session, so a test can replace the picks
  // between requests without wiring the store again.
  draftstate::Session session;
  std::optional<draftstate::Session> Get(std::string_view) const override { return session; }
};

// The caller supplies hold because the returned Node reads from it: hold has to outlive the Node
// and whatever is taken from it. A body that does not parse fails the test without stopping it and
// leaves a default value to read.
Node Parsed(const Answer& a, base::json::value& hold) {
  auto v = base::json::Parse(a.body);
  EXPECT_TRUE(v) << a.body;
  hold = v ? *v : base::json::value();
  return Node(hold);
}

class AdviceTest : public ::testing::Test {
 protected:
  // The store takes the clock, so clock has to stay declared before store. The server is declared
  // last and is therefore destroyed first, while the fakes it was given pointers to still exist.
  AdviceTest() : store(clock) {
    // Pack cards 101..115; rated 0.50 + 0.01 * (id - 100) but 113..115.
    for (int id = 101; id <= 115; ++id) {
      const std::string s = std::to_string(id);
      lookups.names[s] = "Card " + s;
      if (id <= 112) lookups.ratings[s] = 0.50 + 0.01 * (id - 100);
      // Odd ids are green and even ids white. Each card gets a meta entry, also 113 to 115, so
      // being unrated is separate from having no metadata.
      lookups.metas[s] = CardMeta{.colors = {id % 2 ? "G" : "W"},
                                  .rarity = id == 112 ? "mythic" : "common",
                                  .alsa = 2.5,
                                  .gih_count = 800};
      identity.cards[s] = {"Card " + s, "https://img.example/" + s + ".jpg", "{1}{G}", 2,
                           "Creature \xe2\x80\x94 Elf"};
    }
    // 110 keeps its rating of 0.60, so an absent grade comes from the tombstone and not from a
    // missing rating.
    lookups.metas["110"].tombstoned = true;
    // The set: mean 0.55 and a spread of 0.05.
    for (double g : {0.50, 0.55, 0.60}) distribution.samples.push_back({g, 900});
    lookups.rated_format = "";
  }

  // ASSERT_TRUE leaves this helper and not the calling test, so after a failed start the test
  // still runs on and reports further failures.
  void StartFull() {
    ServerOptions options;
    options.clock = &clock;
    server = New(0, State{}, options);
    ASSERT_TRUE(server->Start());
  }
  // Hands over addresses and not copies, so later changes to the fakes show in the next answer.
  // The one lookups object serves as two lookups of the draft and again as the card metadata.
  // Tests that need a source missing skip this call and wire single parts.
  void WireAll() {
    server->SetDraftStore(&draft_api);
    server->SetHandState(&hand_api);
    server->SetDraftLookups(&lookups, &lookups);
    server->SetCardMeta(&lookups);
    server->SetCardIdentity(&identity);
    server->SetRatingsStatus(&status);
    server->SetGIHWRDistribution(&distribution);
  }
  // A draft of course id "course-1" on screen at pick `pick` of pack 1,
  // with one card picked at each earlier pick.
  void Draft(std::string_view event, int64_t pick, std::vector<int64_t> pack = {}) {
    // The course id comes first so that the packs and picks that follow belong to "course-1". The
    // results of the store's handlers are dropped; a draft that was not recorded shows up in the
    // answers checked later.
    static_cast<void>(store.HandleCourseId("course-1", event));
    // Round i offers 201 + 2i and 202 + 2i and takes the first. With pick = 2 the packs are {201,
    // 202} and {203, 204}, which leaves the pool 201, 203.
    for (int64_t i = 0; i < pick; ++i) {
      logreader::DraftPackPayload p;
      p.course_name = event;
      // The pack payload counts picks from 1 while the pick payload below counts them from 0. Both
      // describe round i, so the two numbers have to stay one apart.
      p.draft_pack = {{201 + 2 * i, 202 + 2 * i}, i + 1};
      static_cast<void>(store.HandlePack(p));
      logreader::DraftPickPayload k;
      k.course_name = event;
      k.pack_number = 0;
      k.pick_number = i;
      k.picked_cards = std::vector<int64_t>{201 + 2 * i};
      static_cast<void>(store.HandlePick(k));
    }
    // This last pack gets no pick, which leaves it on screen. An empty pack argument stands for
    // the full 101 to 115.
    logreader::DraftPackPayload p;
    p.course_name = event;
    if (pack.empty()) {
      for (int id = 101; id <= 115; ++id) pack.push_back(id);
    }
    p.draft_pack = {pack, pick + 1};
    static_cast<void>(store.HandlePack(p));
  }
  Answer Pack(std::string_view target = "/api/v1/drafts/current/current-pack") {
    return Call(server->BoundPort(), "GET", target);
  }
  Answer Post(std::string_view path, std::string_view body) {
    return Call(server->BoundPort(), "POST", path, {{"Content-Type", "application/json"}}, body);
  }

  base::FakeClock clock;
  draftstate::Store store;
  DraftStoreOf draft_api{store};
  handstate::Tracker hands;
  HandStateOf hand_api{hands};
  draftalgo::FakeLookups lookups;
  FakeIdentity identity;
  FakeStatus status;
  FakeDistribution distribution;
  std::unique_ptr<Server> server;
};

// ---- current-pack ----------------------------------------------------------------

TEST_F(AdviceTest, PremierDraftPack) {
  StartFull();
  WireAll();
  // Two earlier picks make the pool size 2 and the shown pick 3, one more than the store's own
  // index of 2.
  Draft(kPremier, 2);
  base::json::value hold;
  Answer a = Pack();
  ASSERT_EQ(a.status, 200) << a.body;
  Node j = Parsed(a, hold);
  EXPECT_EQ(j["session_id"].Str(), "course-1");
  EXPECT_EQ(j["pack_number"].Int(), 1);
  EXPECT_EQ(j["pick_number"].Int(), 3);
  EXPECT_EQ(j["pack_label"].Str(), "Pack 1, Pick 3");
  EXPECT_EQ(j["pool_size"].Int(), 2);
  EXPECT_EQ(j["stance"]["mode"].Str(), "rank_mode");
  // The plural list belongs to formats that take two cards at a time; here the key has to be
  // absent, not empty.
  EXPECT_FALSE(j["recommended_cards"].Exists());

  // The engine's own verdict, over what the handler hands it.
  std::vector<std::string> pack, pool = {"201", "203"};
  for (int id = 101; id <= 115; ++id) pack.push_back(std::to_string(id));
  // Takes the format, the pool, the pack and the grade statistics that the handler should derive
  // from the session and the fakes. The samples lie -0.05, 0 and 0.05 from their mean: the squares
  // add up to 0.005, divided by n - 1 = 2 that is 0.0025, and the root is 0.05.
  const auto want = draftalgo::recommend::Recommend(
      "PremierDraft", pool, pack, &lookups, &lookups, &lookups,
      {draftalgo::recommend::WithGradeStats(
          draftalgo::grading::ComputeSettledSetGIHWRStats(distribution.samples))});
  // The verdict splits the pack into top and rest, so both are merged to look up a priority by id.
  // A card in neither makes at() throw below.
  std::map<std::string, int> priority;
  for (const auto& r : want.top) priority[r.card_id] = r.priority;
  for (const auto& r : want.rest) priority[r.card_id] = r.priority;

  const auto cards = j["cards"].Objects();
  ASSERT_EQ(cards.size(), 15u);
  int recommended = 0;
  // The answer keeps the pack's order and does not sort by rank, which is why the index alone
  // gives the id.
  for (size_t i = 0; i < cards.size(); ++i) {
    const Node c = cards[i];
    const std::string id = std::to_string(101 + i);
    SCOPED_TRACE(id);
    EXPECT_EQ(c["arena_id"].Str(), id);
    EXPECT_EQ(c["name"].Str(), "Card " + id);
    EXPECT_EQ(c["image_url"].Str(), "https://img.example/" + id + ".jpg");
    EXPECT_EQ(c["mana_cost"].Str(), "{1}{G}");
    EXPECT_EQ(c["cmc"].Num(), 2);
    EXPECT_EQ(c["type_line"].Str(), "Creature \xe2\x80\x94 Elf");
    EXPECT_EQ(c["rarity"].Str(), id == "112" ? "mythic" : "common");
    EXPECT_EQ(c["colors"].Size(), 1u);
    EXPECT_EQ(c["alsa"].Num(), 2.5);
    // The score scales the priority to a fraction of 5: priority 5 gives 1, priority 3 gives 0.6.
    EXPECT_EQ(c["score"].Num(), priority.at(id) / 5.0);
    recommended += c["is_recommended"].Bool();
    const bool rated = 101 + i <= 112;
    // The sum has the same form as the one in the fixture, so the exact comparison holds: i = 0 is
    // card 101 at 0.51. Cards without a rating answer 0, and rating_status is what tells that from
    // a real value.
    EXPECT_EQ(c["gihwr"].Num(), rated ? 0.50 + 0.01 * static_cast<double>(1 + i) : 0);
    EXPECT_EQ(c["rating_status"].Str(), rated ? "ok" : "pending");
  }
  EXPECT_EQ(recommended, 1);
  EXPECT_EQ(j["recommended_card"]["arena_id"].Str(), want.top[0].card_id);
  EXPECT_TRUE(j["recommended_card"]["is_recommended"].Bool());
  EXPECT_EQ(j["recommended_card"]["score"].Num(), 1);
  // Grades against mean 0.55, SD 0.05: z 1.2 is "A", 0 "C", -0.8 "D";
  // tombstoned and unrated cards have none.
  EXPECT_EQ(cards[10]["tier"].Str(), "A");  // 111: 0.61
  EXPECT_EQ(cards[4]["tier"].Str(), "C");   // 105: 0.55
  EXPECT_EQ(cards[0]["tier"].Str(), "D");   // 101: 0.51
  EXPECT_EQ(cards[9]["tier"].Str(), "");    // 110: tombstoned
  EXPECT_TRUE(cards[9]["tombstoned"].Bool());
  // The key is left out when the card is not tombstoned, so a client has to read a missing key as
  // false.
  EXPECT_FALSE(cards[0]["tombstoned"].Exists());
  EXPECT_EQ(cards[13]["tier"].Str(), "");  // 114: unrated
}

TEST_F(AdviceTest, PickTwoDraftRecommendsTwo) {
  StartFull();
  WireAll();
  Draft(kPickTwo, 0);
  base::json::value hold;
  Node j = Parsed(Pack(), hold);
  // Both cards come back as a list in order of preference, and the single recommended_card repeats
  // the first for clients that read one card.
  const auto listed = j["recommended_cards"].Objects();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(j["recommended_card"]["arena_id"].Str(), listed[0]["arena_id"].Str());
  std::set<std::string> marked;
  // A multiset, because the cards come in pack order and equal scores repeat. The 15 cards split
  // as 1 + 2 + 2 + 3 + 7 over the five priorities.
  std::multiset<double> scores;
  for (const Node c : j["cards"].Objects()) {
    if (c["is_recommended"].Bool()) marked.insert(std::string(c["arena_id"].Str()));
    scores.insert(c["score"].Num());
  }
  EXPECT_EQ(marked, (std::set<std::string>{std::string(listed[0]["arena_id"].Str()),
                                           std::string(listed[1]["arena_id"].Str())}));
  // Priorities 5 (rank 1), 4 (2-3), 3 (4-5), 2 (6-8), 1 below.
  EXPECT_EQ(scores, (std::multiset<double>{1, 0.8, 0.8, 0.6, 0.6, 0.4, 0.4, 0.4, 0.2, 0.2, 0.2, 0.2,
                                           0.2, 0.2, 0.2}));
}

TEST_F(AdviceTest, RatingStatusOfEachCard) {
  StartFull();
  WireAll();
  // One rated card and one without a rating, to see how the status of the set and that of the card
  // combine.
  Draft(kPremier, 0, {105, 114});
  for (const std::string set_status : {"ok", "stale", "pending", "unavailable"}) {
    SCOPED_TRACE(set_status);
    status.status = set_status;
    base::json::value hold;
    const auto cards = Parsed(Pack(), hold)["cards"].Objects();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]["rating_status"].Str(), set_status);
    // "pending" replaces the set's status only where that is "ok": the set is loaded but this card
    // has no rating yet. In the other cases the set's own status explains the gap and passes
    // through unchanged.
    EXPECT_EQ(cards[1]["rating_status"].Str(), set_status == "ok" ? "pending" : set_status);
  }
}

TEST_F(AdviceTest, NothingWiredButTheStore) {
  StartFull();
  // The ratings, metadata, identity and status sources stay unwired. The pack still has to be
  // answered with 200, with zeros, empty text and "unavailable" in place of an error.
  server->SetDraftStore(&draft_api);
  Draft(kPremier, 1, {105, 114});
  Answer a = Pack();
  ASSERT_EQ(a.status, 200);
  base::json::value hold;
  Node j = Parsed(a, hold);
  for (const Node c : j["cards"].Objects()) {
    EXPECT_EQ(c["rating_status"].Str(), "unavailable");
    EXPECT_EQ(c["tier"].Str(), "");
    EXPECT_EQ(c["gihwr"].Num(), 0);
    EXPECT_EQ(c["name"].Str(), "");
    // Without metadata the colors still have to be an array and not null, so that a client can
    // loop over them unchecked.
    EXPECT_TRUE(c["colors"].IsArray());
  }
  EXPECT_TRUE(j["pool_colors"].IsArray());
  EXPECT_EQ(j["stance"]["mode"].Str(), "rank_mode");
  EXPECT_EQ(j["stance"]["framing"].Str(), draftalgo::RankModeStance().framing);
}

TEST_F(AdviceTest, TwoCopiesOfACardShareTheirEntry) {
  StartFull();
  WireAll();
  // Card 107 is at positions 0 and 2 with another card between them, so the match cannot come from
  // neighbouring entries.
  Draft(kPremier, 0, {107, 111, 107});
  base::json::value hold;
  const std::string body = Pack().body;
  auto v = base::json::Parse(body);
  ASSERT_TRUE(v);
  const auto cards = Node(*v)["cards"].Objects();
  ASSERT_EQ(cards.size(), 3u);
  // Comparing the written text covers the whole entry, including score and is_recommended.
  EXPECT_EQ(base::json::WriteValue(*cards[0].Raw()), base::json::WriteValue(*cards[2].Raw()));
}

TEST_F(AdviceTest, StanceQuery) {
  StartFull();
  WireAll();
  Draft(kPremier, 1);
  // The match is exact and case-sensitive: "LEARN_MODE" is no error but falls back to rank_mode,
  // as does a missing query.
  for (const auto& [query, mode] :
       {std::pair{"?stance=learn_mode", "learn_mode"}, std::pair{"?stance=rank_mode", "rank_mode"},
        std::pair{"?stance=LEARN_MODE", "rank_mode"}, std::pair{"", "rank_mode"}}) {
    SCOPED_TRACE(query);
    base::json::value hold;
    EXPECT_EQ(Parsed(Pack(std::string("/api/v1/drafts/current/current-pack") + query),
                     hold)["stance"]["mode"]
                  .Str(),
              mode);
  }
}

TEST_F(AdviceTest, WhichSessionAnswers) {
  StartFull();
  // No store is wired yet. The answer is the same 404 as for a wired store without a draft, so a
  // client cannot tell the two apart.
  Answer a = Pack();
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"no active draft session\"}\n");
  WireAll();
  EXPECT_EQ(Pack("/api/v1/drafts/course-1/current-pack").body,
            "{\"error\":\"no active draft session\"}\n");
  Draft(kPremier, 0, {105});
  // The id in the path does not choose the session: even an unknown one answers with the draft in
  // progress, and session_id tells the client which that is.
  for (const char* target :
       {"/api/v1/drafts/current/current-pack", "/api/v1/drafts/course-1/current-pack",
        "/api/v1/drafts/no-such-draft/current-pack"}) {
    SCOPED_TRACE(target);
    base::json::value hold;
    EXPECT_EQ(Parsed(Pack(target), hold)["session_id"].Str(), "course-1");
  }
}

// current-pack counts picks from 1, grade-pick from 0: echoing one into the
// other grades the next pick.
TEST_F(AdviceTest, PickNumbersOfCurrentPackAndGradePick) {
  StartFull();
  WireAll();
  Draft(kPremier, 2);  // picks 0 and 1 made; pick 2 on screen
  base::json::value hold;
  const int64_t shown = Parsed(Pack(), hold)["pick_number"].Int();
  EXPECT_EQ(shown, 3);
  // Index 1 is the second pick, 203 out of {203, 204}. Neither card has a rating in the fixture,
  // and the grade is still answered with 200.
  Answer graded = Post("/api/v1/drafts/grade-pick",
                       R"({"session_id":"course-1","pack_number":0,"pick_number":1})");
  EXPECT_EQ(graded.status, 200) << graded.body;
  // The shown 3 names the pick with index 2. Sent back unchanged it asks for index 3, which the
  // store does not have, hence the 409.
  Answer echoed =
      Post("/api/v1/drafts/grade-pick",
           fmt::format(R"({{"session_id":"course-1","pack_number":0,"pick_number":{}}})", shown));
  EXPECT_EQ(echoed.status, 409);
}

// ---- grade-pick ---------------------------------------------------------------------

TEST_F(AdviceTest, GradePick) {
  StartFull();
  struct Row {
    std::string name;
    bool wired;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string ellipsis =
      " (the pack may still be on screen \xe2\x80\x94 there is nothing to grade until the player "
      "picks)";
  // The first row needs no store, since the request carries both the pick and the pack. A
  // picked_card_id of 0 counts as no pick, so the handler turns to the recorded one and answers
  // 503 without a store. In the graded rows 201 at 0.6 ranks second behind 202 at 0.7, and 202 is
  // listed as the better alternative.
  const Row rows[] = {
      {"the pack in the request, no store", false,
       R"({"session_id":"x","picked_card_id":201,"available_card_ids":[202,201]})", 200,
       R"({"grade":"A","rank":2,"pack_best_gihwr":0.7,"picked_card_gihwr":0.6,)"
       R"("alternatives":[{"card_id":"202","card_name":"Card 202","gihwr":0.7,"rank":1}]})"},
      {"no pick to fall back on without a store", false,
       R"({"session_id":"course-1","picked_card_id":0,"available_card_ids":[202,201]})", 503,
       "{\"error\":\"draft state unavailable \xe2\x80\x94 daemon not fully initialised\","
       "\"reason\":\"draft_state_unavailable\"}"},
      {"the recorded pick", true, R"({"session_id":"course-1","pack_number":0,"pick_number":0})",
       200,
       R"({"grade":"A","rank":2,"pack_best_gihwr":0.7,"picked_card_gihwr":0.6,)"
       R"("alternatives":[{"card_id":"202","card_name":"Card 202","gihwr":0.7,"rank":1}]})"},
      {"no recorded pick there", true,
       R"({"session_id":"course-1","pack_number":1,"pick_number":0})", 409,
       "{\"error\":\"no recorded pick: session \\\"course-1\\\" has no recorded pick at pack 1 "
       "pick 0" +
           ellipsis + "\",\"reason\":\"no_recorded_pick\"}"},
      {"the picked card is not in the pack", true,
       R"({"session_id":"course-1","picked_card_id":999,"available_card_ids":[202,201]})", 400,
       R"({"error":"picked card \"999\" not found in pack"})"},
      {"empty body", true, "", 400, R"({"error":"invalid request body"})"},
      {"not JSON", true, "{", 400, R"({"error":"invalid request body"})"},
      {"not an object", true, "[1]", 400, R"({"error":"invalid request body"})"},
      {"a wrongly typed field", true, R"({"pick_number":"1"})", 400,
       R"({"error":"invalid request body"})"},
      {"a fraction for an integer", true, R"({"pick_number":1.5})", 400,
       R"({"error":"invalid request body"})"},
      {"too deep", true, std::string(5000, '[') + std::string(5000, ']'), 400,
       R"({"error":"invalid request body"})"},
  };
  // These two ratings decide the rank and the alternatives. Only 202 needs a name, because the
  // picked card is not named in the answer.
  lookups.ratings["201"] = 0.6;
  lookups.ratings["202"] = 0.7;
  lookups.names["202"] = "Card 202";
  server->SetDraftLookups(&lookups, &lookups);
  // Records 201 out of {201, 202} at pack 0, pick 0, the same choice as in the first row, so both
  // ways to the grade must give the same answer.
  Draft(kPremier, 1, {105});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Wires or unwires the store for each row on the running server; a null pointer puts it back
    // to the state without a store.
    server->SetDraftStore(r.wired ? &draft_api : nullptr);
    Answer a = Post("/api/v1/drafts/grade-pick", r.body);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body, r.answer + "\n");
  }
}

TEST_F(AdviceTest, GradePickOfAPackNotYetPickedFrom) {
  StartFull();
  OneSession one;
  one.session.id = "s-1";
  // A pick here is the pack index, pick index, offered cards and picked cards. This one was
  // offered but nothing was taken, which gets its own message so that the player knows to pick
  // first.
  one.session.picks = {{0, 4, {301, 302}, {}}};
  server->SetDraftStore(&one);
  EXPECT_EQ(
      Post("/api/v1/drafts/grade-pick", R"({"session_id":"s-1","pack_number":0,"pick_number":4})")
          .body,
      "{\"error\":\"no recorded pick: session \\\"s-1\\\" pack 0 pick 4 was offered but not "
      "yet picked\",\"reason\":\"no_recorded_pick\"}\n");
  // A matching pick without offered cards is passed over.
  one.session.picks = {{0, 4, {}, {301}}};
  // The record now has a picked card but no offered ones. Without a pack there is nothing to rank
  // against, so it counts as no recorded pick.
  EXPECT_THAT(
      Post("/api/v1/drafts/grade-pick", R"({"session_id":"s-1","pack_number":0,"pick_number":4})")
          .body,
      ::testing::HasSubstr("has no recorded pick at pack 0 pick 4"));
  // With no session at all.
  server->SetDraftStore(&draft_api);
  // The real store has seen no draft here. This failure carries no reason key, unlike the two
  // above.
  EXPECT_EQ(Post("/api/v1/drafts/grade-pick", R"({"session_id":"gone"})").body,
            "{\"error\":\"session \\\"gone\\\" not found\"}\n");
}

// ---- win-probability ------------------------------------------------------------------

TEST_F(AdviceTest, WinProbability) {
  StartFull();
  const std::string path = "/api/v1/drafts/win-probability";
  // The requests from here on go through the failures one by one: no store, a bad body, no
  // session, no picks, and picks without cards. The three 409 answers differ in their reason,
  // which is what a client can branch on.
  Answer a = Post(path, R"({"session_id":"course-1"})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body,
            "{\"error\":\"draft state unavailable \xe2\x80\x94 daemon not fully initialised\","
            "\"reason\":\"draft_state_unavailable\"}\n");
  WireAll();
  EXPECT_EQ(Post(path, "nope").body, "{\"error\":\"invalid request body\"}\n");
  a = Post(path, R"({"session_id":"course-1"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body,
            "{\"error\":\"session \\\"course-1\\\" not found \xe2\x80\x94 no draft to predict "
            "from\",\"reason\":\"no_draft_session\"}\n");
  // A pack on screen makes a session exist but adds no pick, which moves the answer from
  // "no_draft_session" to "no_picks".
  Draft(kPremier, 0, {105});
  a = Post(path, R"({"session_id":"course-1"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body,
            "{\"error\":\"session \\\"course-1\\\" has no recorded picks \xe2\x80\x94 nothing to "
            "predict from yet\",\"reason\":\"no_picks\"}\n");

  OneSession one;
  one.session.id = "s-1";
  // The session has a pick entry whose list of picked cards is empty, so the count of picks is not
  // zero but the pool is.
  one.session.picks = {{0, 0, {301}, {}}};
  server->SetDraftStore(&one);
  a = Post(path, R"({"session_id":"s-1"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body,
            "{\"error\":\"session \\\"s-1\\\" has picks but no resolvable cards \xe2\x80\x94 "
            "nothing to predict from\",\"reason\":\"no_picked_cards\"}\n");

  one.session.format = "PremierDraft";
  // The second pick takes two cards, as in a format with double picks. The pool has to be
  // flattened over the picks: 101, 111 and 112.
  one.session.picks = {{0, 0, {101, 102}, {101}}, {0, 1, {111, 112}, {111, 112}}};
  server->SetDraftLookups(&lookups, &lookups);
  a = Post(path, R"({"session_id":"s-1"})");
  ASSERT_EQ(a.status, 200);
  base::json::value hold;
  const double p = Parsed(a, hold)["probability"].Num();
  EXPECT_GE(p, 0.3);
  EXPECT_LE(p, 0.7);
  // The expected rate is built from names and ratings alone, though the metadata also holds
  // colors. The exact comparison in the end ties the handler to that input.
  auto want = draftalgo::prediction::PredictWinRate(
      {{"Card 101", 0, "", 0.51, ""}, {"Card 111", 0, "", 0.61, ""}, {"Card 112", 0, "", 0.62, ""}},
      clock);
  ASSERT_TRUE(want);
  EXPECT_EQ(p, want->predicted_win_rate);
}

// ---- current-hand ---------------------------------------------------------------------

TEST_F(AdviceTest, CurrentHand) {
  StartFull();
  const std::string closed =
      "{\"in_mulligan_window\":false,\"hand\":[],\"on_play\":null,\"on_draw\":null,"
      "\"mulligan_count\":0,\"evaluation\":null}\n";
  // Asked before a hand state is wired and again after WireAll: both have to give the closed
  // answer with 200-style content, never an error text.
  EXPECT_EQ(Call(server->BoundPort(), "GET", "/api/v1/game/current-hand").body, closed);
  WireAll();
  EXPECT_EQ(Call(server->BoundPort(), "GET", "/api/v1/game/current-hand").body, closed);

  // play_draw_known is not set, so on_play and on_draw both have to be null and not false.
  mulligan::Decision unknown_play{.decision_seat_id = 1,
                                  .mulligan_count = 1,
                                  .mulligan_count_known = true,
                                  .opening_hand_arena_ids = {1001, 2001}};
  auto names = std::make_shared<const handstate::CardNames>(handstate::CardNames{{1001, "Forest"}});
  // The null parameters leave no deck to judge the hand by, so the evaluation is null and the
  // cards carry just id and name. Card 2001 is missing from names and is still listed.
  hands.OpenForDeck(&unknown_play, "deck", names, nullptr);
  EXPECT_EQ(Call(server->BoundPort(), "GET", "/api/v1/game/current-hand").body,
            "{\"in_mulligan_window\":true,\"hand\":[{\"arena_id\":1001,\"name\":\"Forest\"},"
            "{\"arena_id\":2001,\"name\":\"\"}],\"on_play\":null,\"on_draw\":null,"
            "\"mulligan_count\":1,\"evaluation\":null}\n");

  // Seven cards, three lands and four spells, now with play or draw known: on_draw is then
  // answered as the opposite of on_play.
  mulligan::Decision on_play = unknown_play;
  on_play.opening_hand_arena_ids = {1001, 1001, 1001, 2001, 2001, 2001, 2001};
  on_play.mulligan_count = 0;
  on_play.on_play = true;
  on_play.play_draw_known = true;
  auto params = std::make_shared<const mulligan::DeckParams>(
      mulligan::DeckParams{.format = "PremierDraft",
                           .deck_size = 40,
                           .land_count = 17,
                           .cards = {{1001, 17, true, "G", 0}, {2001, 23, false, "G", 2}}});
  // Opening again without closing replaces the hand shown before. The deck adds up, 17 lands and
  // 23 spells to 40 cards, and its entries supply is_land and cmc in the answer.
  hands.OpenForDeck(&on_play, "deck", names, params);
  const auto [hand, open] = hands.Current();
  ASSERT_TRUE(open && hand.evaluation);
  // The expected text is built from the tracker's own evaluation, so this test fixes the JSON form
  // and not which hands are kept.
  const mulligan::Evaluation& e = *hand.evaluation;
  std::string margin;
  // Uses the JSON number writer, because another way of formatting the double could differ in its
  // digits and break the text comparison.
  base::json::AppendDouble(margin, e.margin);
  std::string cards;
  for (int i = 0; i < 7; ++i) {
    cards += i ? "," : "";
    cards += i < 3 ? R"({"arena_id":1001,"name":"Forest","is_land":true,"cmc":0})"
                   : R"({"arena_id":2001,"name":"","is_land":false,"cmc":2})";
  }
  std::string bottom;
  // The key is present only when there are cards to put on the bottom; an empty list is left out.
  if (!e.bottom_arena_ids.empty())
    bottom = ",\"bottom_arena_ids\":" + base::json::Encode(e.bottom_arena_ids);
  EXPECT_EQ(Call(server->BoundPort(), "GET", "/api/v1/game/current-hand").body,
            "{\"in_mulligan_window\":true,\"hand\":[" + cards +
                "],\"on_play\":true,\"on_draw\":false,\"mulligan_count\":0,\"evaluation\":{"
                "\"recommendation\":\"" +
                e.recommendation + "\",\"margin\":" + margin +
                ",\"rationale\":" + base::json::Encode(e.rationale) +
                ",\"land_count\":" + std::to_string(e.land_count) + bottom +
                ",\"params\":{\"deck_size\":40,\"deck_land_count\":17,"
                "\"format\":\"PremierDraft\"}}}\n");
  // Closing has to clear the hand, the play or draw flags and the evaluation together, which the
  // full closed text checks.
  hands.Close();
  EXPECT_EQ(Call(server->BoundPort(), "GET", "/api/v1/game/current-hand").body, closed);
}

TEST(PackTier, SevenValuesOverTheGradingFive) {
  struct Row {
    std::string name;
    bool has;
    std::optional<int64_t> games;
    bool tombstoned;
    int n;
    double rating;
    std::string want;
  };
  // With mean 0.55 and SD 0.05, a rating of 0.65 is z = 2 and gives "A+". An unknown game count
  // still grades, but a known count of 0 does not. Each row without a grade changes one input of
  // the first row, so the cause is clear.
  const Row rows[] = {
      {"two SDs above", true, 800, false, 30, 0.65, "A+"},
      {"at the mean", true, std::nullopt, false, 30, 0.55, "C"},
      {"no rating", false, 800, false, 30, 0.65, ""},
      {"tombstoned", true, 800, true, 30, 0.65, ""},
      {"no games", true, 0, false, 30, 0.65, ""},
      {"no set statistics", true, 800, false, 0, 0.65, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(detail::PackTier(r.has, r.games, r.tombstoned, r.n, r.rating, 0.55, 0.05), r.want)
        << r.name;
  }
}

}  // namespace
}  // namespace qm::localapi
