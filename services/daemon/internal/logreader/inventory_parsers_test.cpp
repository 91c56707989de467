/*
 * Checks the account-state parsers and recognisers against tables of literal log lines. A line
 * goes through EntryFromLine first, and the resulting entry is handed to the function under test,
 * so picking the JSON out of the line is exercised along with the parsing. Parse results are
 * compared as a payload written in JSON or as a failure text, while recognisers and the small
 * extractors are compared by value. The tables are local constants and no row depends on another,
 * so rows can be added or reordered freely.
 */
#include "services/daemon/internal/logreader/inventory_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/testutil/result.h"

namespace qm::logreader {
namespace {

using testutil::FailsWith;
using testutil::HoldsJson;

// Row shape for the parsers that take nothing but the entry. One matcher covers both outcomes, so
// successes and failures can sit in the same table.
struct ParseCase {
  std::string name;
  std::string line;
  testutil::ResultMatch want;
};

TEST(InventoryParsers, ParseInventoryEntry) {
  // The full row packs many rules into one line. TotalVaultProgress 12.9 becomes 12, and uncommons
  // come from "WildCardUnCommons" (8), not from the other spelling (99). A booster is dropped only
  // when its set code is empty and its count is 0: id 5 goes, id 6 stays for its count and id 7
  // for its set code. Decks without an id, or with an empty one, are left out. For d3 the first
  // "Format" attribute decides although its value is a number, so the format is empty and
  // "Historic" is not used.
  const std::vector<ParseCase> cases = {
      {"full inventory",
       R"([UnityCrossThreadLogger]<== StartHook(1) {"InventoryInfo":{"SeqId":7,"Gems":1200,)"
       R"("Gold":3450,"TotalVaultProgress":12.9,"WildCardCommons":10,"WildCardUnCommons":8,)"
       R"("WildCardRares":3,"WildCardMythics":1,"WildCardUncommons":99,)"
       R"("Boosters":[{"CollationId":100026,"SetCode":"VOW","Count":4},)"
       R"({"CollationId":5,"SetCode":"","Count":0},{"CollationId":6,"SetCode":"","Count":2},)"
       R"({"CollationId":7,"SetCode":"MID","Count":0},"junk"],)"
       R"("MasteryPass":{"CurrentLevel":12,"PassType":"Premium","MaxLevel":80}},)"
       R"("DeckSummaries":[{"DeckId":"d1","Name":"Mono Red","Attributes":[)"
       R"({"name":"Version","value":"3"},{"name":"Format","value":"Standard"}]},)"
       R"({"DeckId":"d2","Name":"?=?Loc/Decks/Precon/Precon_Red"},)"
       R"({"Name":"no id"},{"DeckId":"","Name":"empty id"},)"
       R"({"DeckId":"d3","Name":"?=?Loc/Decks/Starter/Mono_Red_Aggro","Attributes":[)"
       R"({"name":"Format","value":7},{"name":"Format","value":"Historic"}]},)"
       R"({"DeckId":"d4","Attributes":[{"name":"Format","value":""}]}]})",
       HoldsJson(R"({"gems":1200,"gold":3450,"total_vault_progress":12,"wild_card_commons":10,)"
                 R"("wild_card_uncommons":8,"wild_card_rares":3,"wild_card_mythics":1,)"
                 R"("boosters":[{"collation_id":100026,"set_code":"VOW","count":4},)"
                 R"({"collation_id":6,"set_code":"","count":2},{"collation_id":7,"set_code":"MID",)"
                 R"("count":0}],)"
                 R"("decks":[{"deck_id":"d1","name":"Mono Red","format":"Standard"},)"
                 R"({"deck_id":"d3","name":"?=?Loc/Decks/Starter/Mono_Red_Aggro","format":""},)"
                 R"({"deck_id":"d4","name":"","format":""}],)"
                 R"("mastery":{"level":12,"pass_type":"Premium","max":80}})")},
      {"bare inventory: null boosters, no decks, no mastery", R"({"InventoryInfo":{}})",
       HoldsJson(R"({"gems":0,"gold":0,"total_vault_progress":0,"wild_card_commons":0,)"
                 R"("wild_card_uncommons":0,"wild_card_rares":0,"wild_card_mythics":0,)"
                 R"("boosters":null})")},
      {"wrong kinds inside are zero values",
       R"({"InventoryInfo":{"Gems":"12","Boosters":{"SetCode":"X"},"MasteryPass":[1]},)"
       R"("DeckSummaries":{"DeckId":"d"}})",
       HoldsJson(R"({"gems":0,"gold":0,"total_vault_progress":0,"wild_card_commons":0,)"
                 R"("wild_card_uncommons":0,"wild_card_rares":0,"wild_card_mythics":0,)"
                 R"("boosters":null})")},
      {"only precon decks leave decks out",
       R"({"InventoryInfo":{"MasteryPass":{}},"DeckSummaries":[)"
       R"({"DeckId":"p","Name":"?=?Loc/Decks/Precon/X"}]})",
       HoldsJson(R"({"gems":0,"gold":0,"total_vault_progress":0,"wild_card_commons":0,)"
                 R"("wild_card_uncommons":0,"wild_card_rares":0,"wild_card_mythics":0,)"
                 R"("boosters":null,)"
                 R"("mastery":{"level":0,"pass_type":"","max":0}})")},
      {"DeckSummaries inside InventoryInfo are not read",
       R"({"InventoryInfo":{"DeckSummaries":[{"DeckId":"d","Name":"n"}]}})",
       HoldsJson(R"({"gems":0,"gold":0,"total_vault_progress":0,"wild_card_commons":0,)"
                 R"("wild_card_uncommons":0,"wild_card_rares":0,"wild_card_mythics":0,)"
                 R"("boosters":null})")},
      {"not JSON", "<== StartHook(1)", FailsWith("entry is not JSON")},
      {"no InventoryInfo", R"({"DTO_InventoryInfo":{"Gems":1}})",
       FailsWith("entry does not contain InventoryInfo key")},
      {"InventoryInfo null", R"({"InventoryInfo":null})",
       FailsWith("InventoryInfo is not a JSON object")},
  };
  // EXPECT_THAT lets the remaining rows run after a mismatch, and the row's name in the message
  // tells which one failed.
  for (const auto& c : cases) {
    EXPECT_THAT(ParseInventoryEntry(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// The two functions are tested on the same lines because they answer different questions: the
// recogniser looks only for the key, whereas the sequence id also needs an object with a numeric
// "SeqId" inside.
TEST(InventoryParsers, InventorySeqIDAndRecogniser) {
  struct Case {
    std::string name;
    std::string line;
    bool is_inventory;
    // Optional, so that a missing id stays distinct from a real id of 0.
    std::optional<int64_t> seq;
  };
  // 42.8 is cut to 42, but the text "42" is not converted and gives no id. A null InventoryInfo is
  // still recognised as an inventory, which is why ParseInventoryEntry needs its own failure for a
  // value that is not an object.
  const std::vector<Case> cases = {
      {"number", R"({"InventoryInfo":{"SeqId":42.8}})", true, 42},
      {"text", R"({"InventoryInfo":{"SeqId":"42"}})", true, std::nullopt},
      {"missing", R"({"InventoryInfo":{}})", true, std::nullopt},
      {"InventoryInfo null still is an inventory", R"({"InventoryInfo":null})", true, std::nullopt},
      {"no InventoryInfo", R"({"SeqId":1})", false, std::nullopt},
      {"not JSON", "InventoryInfo", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Two expectations follow for one row; the trace puts the row's name on a failure of either.
    SCOPED_TRACE(c.name);
    LogEntry e = EntryFromLine(c.line);
    EXPECT_EQ(IsInventoryEntry(e), c.is_inventory);
    EXPECT_EQ(InventorySeqID(e), c.seq);
  }
}

// A NodeStates object of levels 1..n with the given statuses.
std::string Levels(const std::vector<std::string>& statuses, std::string extra = "") {
  // Each status is pasted in as raw JSON, not quoted as text, so a caller can pass an object or a
  // bare value such as 3 and must itself supply valid JSON.
  std::string out = R"({"NodeStates":{)";
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (i) out += ",";
    // Numbering starts at 1: the status at index 0 becomes the value of "LevelTrack_Level_1".
    out += "\"LevelTrack_Level_" + std::to_string(i + 1) + "\":" + statuses[i];
  }
  // The extra members land inside NodeStates, after the level nodes. The comma in front relies on
  // at least one status having been written.
  if (!extra.empty()) out += "," + extra;
  // The two braces close NodeStates and then the outer object.
  return out + "}}";
}

// The level is a count, not the highest number seen: completed level nodes, plus one when a level
// is available. Ten completed and one available give 11, two completed and none available give 2,
// and a lone completed "LevelTrack_Level_2" gives 1.
TEST(InventoryParsers, ParseBattlePassGraphStateEntry) {
  const std::string done = R"({"Status":"Completed"})";
  const std::string locked = R"({"Status":"Locked"})";
  // Builds sixteen levels: ten completed, the eleventh available with progress 250.7, then five
  // locked. The expected record is level 11 with the progress cut to 250; the locked levels add
  // nothing.
  std::vector<std::string> eleven(10, done);
  eleven.push_back(R"({"Status":"Available","ProgressNodeState":{"CurrentProgress":250.7}})");
  eleven.insert(eleven.end(), 5, locked);

  struct Case {
    std::string name;
    std::string line;
    // Handed to the parser as its second argument; it affects only the expected maximum, never the
    // level or the pass type.
    std::string graph_id;
    testutil::ResultMatch want;
  };
  // The pass type is settled in steps. A completed RewardTierUpgrade means Premium, even beside a
  // "depths" reward. Otherwise "premium" in any letter case wins, also when it comes second in a
  // list. Failing that, the first non-empty tier in document order is used, re-cased from "dEPTHS"
  // to "Depths", and with no tier at all the result is Basic. Progress comes from the last
  // available level whose value is a number: after 5, 9 and "x" it is 9.
  const std::vector<Case> cases = {
      {"ten completed, eleventh available", Levels(eleven), "BattlePass_MSH",
       HoldsJson(R"({"level":11,"pass_type":"Basic","max":45,"current_progress":250})")},
      {"all locked", Levels({locked, locked}), "",
       HoldsJson(R"({"level":0,"pass_type":"Basic","max":90,"current_progress":0})")},
      {"completed without available", Levels({done, done, locked}), "BattlePass_SOS",
       HoldsJson(R"({"level":2,"pass_type":"Basic","max":33,"current_progress":0})")},
      {"last available with a progress number decides",
       Levels({R"({"Status":"Available","ProgressNodeState":{"CurrentProgress":5}})",
               R"({"Status":"Available","ProgressNodeState":{"CurrentProgress":9}})",
               R"({"Status":"Available","ProgressNodeState":{"CurrentProgress":"x"}})"}),
       "", HoldsJson(R"({"level":1,"pass_type":"Basic","max":90,"current_progress":9})")},
      {"non-object and status-less level nodes still count as level nodes",
       Levels({"3", R"({"Status":1})"}), "",
       HoldsJson(R"({"level":0,"pass_type":"Basic","max":90,"current_progress":0})")},
      {"upgrade completed is premium whatever the reward nodes say",
       Levels({done}, R"("RewardTierUpgrade":{"Status":"Completed"},)"
                      R"("L1_Reward":{"TierRewardNodeState":{"CurrentTiers":["depths"]}})"),
       "BattlePass_XYZ",
       HoldsJson(R"({"level":1,"pass_type":"Premium","max":90,"current_progress":0})")},
      {"a premium tier in any case",
       Levels({done}, R"("L1_Reward":{"TierRewardNodeState":{"CurrentTiers":["PREMIUM"]}})"),
       "battlepass_MSH",
       HoldsJson(R"({"level":1,"pass_type":"Premium","max":90,"current_progress":0})")},
      {"premium later in the list wins over a first tier",
       Levels({done},
              R"("L1_Reward":{"TierRewardNodeState":{"CurrentTiers":["basic","Premium"]}})"),
       "", HoldsJson(R"({"level":1,"pass_type":"Premium","max":90,"current_progress":0})")},
      {"first tier text is re-cased",
       Levels({done}, R"("L1_Reward":{"TierRewardNodeState":{"CurrentTiers":["dEPTHS"]}})"), "",
       HoldsJson(R"({"level":1,"pass_type":"Depths","max":90,"current_progress":0})")},
      {"reward nodes in document order; empty ones are passed over",
       Levels({done}, R"("A_Reward":{"TierRewardNodeState":{"CurrentTiers":[]}},)"
                      R"("B_Reward":{"TierRewardNodeState":{"CurrentTiers":[""]}},)"
                      R"("C_Reward":{"TierRewardNodeState":{"CurrentTiers":["gold"]}},)"
                      R"("D_Reward":{"TierRewardNodeState":{"CurrentTiers":["silver"]}})"),
       "", HoldsJson(R"({"level":1,"pass_type":"Gold","max":90,"current_progress":0})")},
      {"keys not ending in _Reward are ignored",
       Levels({done}, R"("L1_RewardX":{"TierRewardNodeState":{"CurrentTiers":["gold"]}})"), "",
       HoldsJson(R"({"level":1,"pass_type":"Basic","max":90,"current_progress":0})")},
      {"level number beyond int64 is not a level node",
       R"({"NodeStates":{"LevelTrack_Level_99999999999999999999":{"Status":"Completed"},)"
       R"("LevelTrack_Level_2":{"Status":"Completed"}}})",
       "", HoldsJson(R"({"level":1,"pass_type":"Basic","max":90,"current_progress":0})")},
      {"not JSON", "NodeStates", "", FailsWith("mastery: entry is not JSON")},
      {"NodeStates missing", R"({"Nodes":{}})", "",
       FailsWith("mastery: NodeStates not found or wrong type")},
      {"NodeStates a list", R"({"NodeStates":[]})", "",
       FailsWith("mastery: NodeStates not found or wrong type")},
      {"only unanchored keys",
       R"({"NodeStates":{"LevelTrack_Level_x":{"Status":"Completed"},"Level_3":{},)"
       R"("LevelTrack_Level_3a":{},"xLevelTrack_Level_3":{}}})",
       "", FailsWith("mastery: no anchored LevelTrack_Level_N keys found in NodeStates")},
      {"only an out-of-range level",
       R"({"NodeStates":{"LevelTrack_Level_99999999999999999999":{}}})", "",
       FailsWith("mastery: no anchored LevelTrack_Level_N keys found in NodeStates")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ParseBattlePassGraphStateEntry(EntryFromLine(c.line), c.graph_id), c.want)
        << c.name;
  }
}

// The recogniser checks only the form of the keys, so it is looser than the parser: a level number
// too large for int64 is accepted here, while the parser fails when that is the only level key.
TEST(InventoryParsers, IsBattlePassGraphStateEntry) {
  struct Case {
    std::string name;
    std::string line;
    bool want;
  };
  const std::vector<Case> cases = {
      {"level key", R"({"NodeStates":{"Other":1,"LevelTrack_Level_7":null}})", true},
      {"level key beyond int64 still looks like one",
       R"({"NodeStates":{"LevelTrack_Level_99999999999999999999":{}}})", true},
      {"unanchored keys only", R"({"NodeStates":{"LevelTrack_Level_x":{},"Level_3":{}}})", false},
      {"non-ASCII digits", R"({"NodeStates":{"LevelTrack_Level_\u0663":{}}})", false},
      {"empty NodeStates", R"({"NodeStates":{}})", false},
      {"NodeStates a string", R"({"NodeStates":"LevelTrack_Level_1"})", false},
      {"not JSON", "LevelTrack_Level_1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBattlePassGraphStateEntry(EntryFromLine(c.line)), c.want);
  }
}

// The request is JSON held as text inside JSON, so it is decoded twice: once with the log line and
// once from the string itself.
TEST(InventoryParsers, ExtractBattlePassGraphID) {
  struct Case {
    std::string name;
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exact key",
       R"(==> Graph_GetGraphState {"id":"1","request":"{\"GraphId\":\"BattlePass_MSH\",\"x\":1}"})",
       "BattlePass_MSH"},
      {"key in another case", R"({"request":"{\"graphid\":\"BattlePass_SOS\"}"})",
       "BattlePass_SOS"},
      {"escaped key", R"({"request":"{\"Graph\\u0049d\":\"BattlePass_E\"}"})", "BattlePass_E"},
      {"no GraphId", R"({"request":"{\"Other\":\"BattlePass_MSH\"}"})", ""},
      {"GraphId not a string", R"({"request":"{\"GraphId\":5}"})", ""},
      {"request not JSON", R"({"request":"GraphId BattlePass_MSH"})", ""},
      {"request a list", R"({"request":"[{\"GraphId\":\"BattlePass_MSH\"}]"})", ""},
      {"request an object, not a string", R"({"request":{"GraphId":"BattlePass_MSH"}})", ""},
      {"request with trailing text", R"({"request":"{\"GraphId\":\"B\"} x"})", ""},
      {"not JSON", "GraphId", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractBattlePassGraphID(EntryFromLine(c.line)), c.want);
  }
}

TEST(InventoryParsers, MasteryMaxFollowsTheGraphID) {
  // Both the prefix and the set code must match in full and in case. "BattlePass_msh",
  // "battlepass_MSH" and "BattlePass_MSHX" all fall back to 90 where "BattlePass_MSH" gives 45.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"BattlePass_MSH", 45},
      {"BattlePass_SOS", 33},
      {"BattlePass_XYZ", 90},
      {"BattlePass_msh", 90},
      {"battlepass_MSH", 90},
      {"BattlePass_", 90},
      {"BattlePass_MSHX", 90},
      {"MSH", 90},
      {"", 90},
  };
  // One entry serves all rows, so the graph id is the only thing that varies between them. The
  // single available level is there because the parser fails on a graph without a level key.
  const LogEntry graph =
      EntryFromLine(R"({"NodeStates":{"LevelTrack_Level_1":{"Status":"Available"}}})");
  for (const auto& [graph_id, max] : cases) {
    SCOPED_TRACE(graph_id);
    auto got = ParseBattlePassGraphStateEntry(graph, graph_id);
    // Must be an ASSERT: the next line reads through the result, which holds no payload after a
    // failure. It ends the whole test, so later rows are then not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->max, max);
  }
}

TEST(InventoryParsers, ParsePeriodicEntry) {
  // Presence of either key is what makes the entry valid, not the kind of its value: a null daily
  // id still parses, with both counters at 0. A counter whose key is absent is 0 too, and 14.9 is
  // cut to 14.
  const std::vector<ParseCase> cases = {
      {"both", R"({"_dailyRewardSequenceId":2,"_weeklyRewardSequenceId":14.9})",
       HoldsJson(R"({"daily_wins":2,"weekly_wins":14})")},
      {"weekly only", R"({"_weeklyRewardSequenceId":3})",
       HoldsJson(R"({"daily_wins":0,"weekly_wins":3})")},
      {"daily null", R"({"_dailyRewardSequenceId":null})",
       HoldsJson(R"({"daily_wins":0,"weekly_wins":0})")},
      {"not JSON", "_dailyRewardSequenceId", FailsWith("entry is not JSON")},
      {"neither key", R"({"dailyRewardSequenceId":1})",
       FailsWith("entry does not contain _dailyRewardSequenceId or _weeklyRewardSequenceId")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ParsePeriodicEntry(EntryFromLine(c.line)), c.want) << c.name;
  }
  // A text value is enough for the recogniser, in line with the parser accepting null.
  EXPECT_TRUE(IsPeriodicEntry(EntryFromLine(R"({"_weeklyRewardSequenceId":"x"})")));
  EXPECT_FALSE(IsPeriodicEntry(EntryFromLine(R"({"weekly":1})")));
}

TEST(InventoryParsers, ParseCollectionEntry) {
  // Card 678 comes before 123 because the order of the document is kept, not sorted. Keys and
  // values are judged differently: one key that is not a card id ("canSwap") rejects the whole
  // entry, while a value that is not a number drops just that card. If all are dropped, the result
  // is an empty list and not a failure.
  const std::vector<ParseCase> cases = {
      {"two cards in document order", R"({"678":4,"123":1})",
       HoldsJson(R"({"cards":[{"arena_id":678,"count":4},{"arena_id":123,"count":1}],)"
                 R"("is_delta":false})")},
      {"counts truncated, zero and negative kept, non-numbers skipped",
       R"({"1":2.9,"2":0,"3":-1,"4":"5","5":null,"+6":1})",
       HoldsJson(R"({"cards":[{"arena_id":1,"count":2},{"arena_id":2,"count":0},{"arena_id":3,)"
                 R"("count":-1},)"
                 R"({"arena_id":6,"count":1}],"is_delta":false})")},
      {"no numeric values gives an empty array", R"({"7":"x"})",
       HoldsJson(R"({"cards":[],"is_delta":false})")},
      {"not JSON", "678 4", FailsWith("entry is not JSON")},
      {"excluded key", R"({"678":4,"canSwap":true})",
       FailsWith("entry is not a collection snapshot")},
      {"empty object", "{}", FailsWith("entry is not a collection snapshot")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ParseCollectionEntry(EntryFromLine(c.line)), c.want) << c.name;
  }
}

// Guards the key rule that tells a collection from other JSON objects. A single bad key is enough
// to refuse, so the rows for key 0, negative keys and letters put it beside a good one.
TEST(InventoryParsers, IsCollectionEntry) {
  struct Case {
    std::string name;
    std::string line;
    bool want;
  };
  // The two long ids stand on either side of the int64 limit: the largest value passes and one
  // more is refused. A leading plus and leading zeros are allowed ("+5", "007"), but a sign needs
  // digits after it and a blank in front is not skipped.
  const std::vector<Case> cases = {
      {"card ids", R"({"678":4,"123":1})", true},
      {"plus sign and leading zeros", R"({"+5":1,"007":2})", true},
      {"largest int64 id", R"({"9223372036854775807":1})", true},
      {"id beyond int64", R"({"9223372036854775808":1})", false},
      {"key 0", R"({"678":4,"0":1})", false},
      {"negative key", R"({"678":4,"-5":1})", false},
      {"letters", R"({"678":4,"abc":1})", false},
      {"blank inside", R"({" 5":1})", false},
      {"sign only", R"({"+":1})", false},
      {"InventoryInfo", R"({"InventoryInfo":{}})", false},
      {"empty object", "{}", false},
      {"not JSON", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCollectionEntry(EntryFromLine(c.line)), c.want);
  }
}

}  // namespace
}  // namespace qm::logreader
