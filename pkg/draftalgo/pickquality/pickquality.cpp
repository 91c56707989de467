/*
 * Grades one pick against the pack it was taken from. Analyze has rank::ByGIHWR order the pack,
 * looks the picked card up in that order, turns its rank into a letter and copies out the best of
 * the other cards. Grade, ratings and alternatives all come from that one ranked list, so they
 * agree with each other.
 */
#include "pkg/draftalgo/pickquality/pickquality.h"

#include <algorithm>

#include "pkg/base/text.h"
#include "pkg/draftalgo/rank/rank.h"

namespace qm::draftalgo::pickquality {
namespace {

constexpr size_t kMaxAlternatives = 5;

struct RankGrade {
  int max_rank;
  const char* grade;
};
// Upper bounds in ascending order, because the first row that fits wins: rank 4 is past 1 and 3
// and stops at 5, a "B".
constexpr RankGrade kRankGrades[] = {{1, "A+"}, {3, "A"}, {5, "B"}, {8, "C"}, {10, "D"}};

std::string CalculateGrade(const std::vector<rank::Card>& ranked, int picked_rank) {
  bool any_rated =
      std::any_of(ranked.begin(), ranked.end(), [](const rank::Card& c) { return c.has_gihwr; });
  // One rated card is enough for a letter. With none, the rank is only the input position and says
  // nothing about quality.
  if (!any_rated) return "N/A";
  for (const RankGrade& g : kRankGrades) {
    if (picked_rank <= g.max_rank) return g.grade;
  }
  return "F";
}

}  // namespace

base::Result<PickQuality> Analyze(const std::string& format,
                                  const std::vector<std::string>& pack_ids,
                                  const std::string& picked_id, const RatingsLookup* ratings,
                                  const CardLookup* names) {
  if (pack_ids.empty()) return base::Fail(base::Error("no cards in pack"));
  std::vector<rank::Card> ranked = rank::ByGIHWR(format, pack_ids, ratings, names);
  auto picked = std::find_if(ranked.begin(), ranked.end(),
                             [&](const rank::Card& c) { return c.card_id == picked_id; });
  if (picked == ranked.end()) {
    return base::Fail(base::Errorf("picked card {} not found in pack", base::Quote(picked_id)));
  }
  PickQuality q;
  q.grade = CalculateGrade(ranked, picked->rank);
  q.rank = picked->rank;
  // The pick was found, so ranked has a front.
  q.pack_best_gihwr = ranked.front().gihwr;
  q.picked_card_gihwr = picked->gihwr;
  q.alternatives.reserve(kMaxAlternatives);
  for (const rank::Card& c : ranked) {
    // Skipped copies of the pick use up no slot, since only pushed cards count.
    if (q.alternatives.size() == kMaxAlternatives) break;
    if (c.card_id == picked_id) continue;
    q.alternatives.push_back({c.card_id, c.card_name, c.gihwr, c.rank});
  }
  return q;
}

}  // namespace qm::draftalgo::pickquality
