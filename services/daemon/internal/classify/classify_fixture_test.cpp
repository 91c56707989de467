// Classifies every line of the shared real game logs and runs the parser of
// each class, as the service core does: nothing may crash or throw, and the
// class counts must match an independent count made once over the same files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/log.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/classify/classify.h"
#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/inventory_parsers.h"
#include "services/daemon/internal/logreader/match_parsers.h"
#include "services/daemon/internal/logreader/quest_parsers.h"

namespace qm::classify {
namespace {

using logreader::LogEntry;

struct Counts {
  int lines = 0;
  int json = 0;
  int parsed = 0;  // entries whose class has a parser and that parsed
  std::map<std::string, int> classes;
};

// Runs the parser that the service core would run for this class; returns
// whether it gave a record (false also for classes without a parser).
bool ParseAsClassified(std::string_view cls, const LogEntry& e) {
  using namespace logreader;
  if (cls == "draft.pack") {
    return e.Json()["draftId"].Exists() ? ParsePremierDraftNotify(e).has_value()
                                        : ParseBotDraftStatusPack(e).has_value();
  }
  if (cls == "draft.pick") {
    return IsPremierPickRequest(e) ? ParsePremierDraftMakePick(e).has_value()
                                   : ParseBotDraftPick(e).has_value();
  }
  if (cls == "match.completed") return ParseMatchCompletedEntry(e, "").has_value();
  if (cls == "mastery.updated") {
    return ParseBattlePassGraphStateEntry(e, ExtractBattlePassGraphID(e)).has_value();
  }
  if (cls == "inventory.updated") return ParseInventoryEntry(e).has_value();
  if (cls == "quest.completed") return ParseQuestCompletedEntry(e).has_value();
  if (cls == "quest.progress") return ParseQuestProgressEntry(e).has_value();
  if (cls == "collection.updated") return ParseCollectionEntry(e).has_value();
  if (cls == "deck.updated") return ParseDeckEntry(e).has_value();
  if (cls == "course.deck_submitted") {
    return ParseCourseDeckEntry(e).has_value() && ParseCourseDeckCards(e).has_value();
  }
  if (cls == "periodic.updated") return ParsePeriodicEntry(e).has_value();
  return false;
}

Counts ClassifyFile(const std::filesystem::path& path) {
  Counts counts;
  const std::string data = testutil::ReadFile(path);
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++counts.lines;

    LogEntry e;
    e.raw = std::string(line);
    logreader::ParseJSON(e);
    if (!e.is_json) {
      EXPECT_EQ(ClassifyEntry(e), "");
      continue;
    }
    ++counts.json;
    std::string_view cls = ClassifyEntry(e);
    ++counts.classes[std::string(cls)];
    counts.parsed += ParseAsClassified(cls, e);
  }
  return counts;
}

TEST(ClassifyFixtures, RealLogsClassifyWithoutFaults) {
  QM_SKIP_WITHOUT_FIXTURES(logs);
  base::LogCapture quiet;  // parser warnings would print real player data
  struct Want {
    std::string file;
    int lines;
    int json;
    int parsed;
    std::map<std::string, int> classes;
  };
  // Counted once with an independent script over the same files.
  const std::vector<Want> wants = {
      {"session-2020-07-match.log",
       8582,
       345,
       1,
       {{"", 212}, {"greToClientEvent", 131}, {"match.completed", 1}, {"player.authenticated", 1}}},
      // The picks of both drafts are wrapped in a "Payload" text.
      {"draft-2021-12-premier.log", 168, 84, 83, {{"", 1}, {"draft.pack", 41}, {"draft.pick", 42}}},
      {"draft-2022-07-bot.log",
       172,
       86,
       42,
       {{"", 43}, {"draft.completed", 1}, {"draft.pick", 42}}},
  };
  for (const auto& want : wants) {
    SCOPED_TRACE(want.file);
    Counts got;
    ASSERT_NO_THROW(got = ClassifyFile(logs / want.file));
    EXPECT_EQ(got.lines, want.lines);
    EXPECT_EQ(got.json, want.json);
    EXPECT_EQ(got.classes, want.classes);
    EXPECT_EQ(got.parsed, want.parsed);
  }
}

}  // namespace
}  // namespace qm::classify
