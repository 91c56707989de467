/*
 * Keeps each advisor framing in a function-local static, built on the first call to its function
 * and then handed out by const reference, so callers share one object and construction is
 * thread-safe.
 */
#include "pkg/draftalgo/stance.h"

namespace qm::draftalgo {

const AdvisorStance& LearnModeStance() {
  static const AdvisorStance stance{
      "learn_mode",
      "Staying open \u2014 until you settle into two colors, gold cards rank lower, since they "
      "only "
      "make your deck in that exact pair. Once you're set, it ranks the same as the default "
      "advisor."};
  return stance;
}

const AdvisorStance& RankModeStance() {
  static const AdvisorStance stance{
      "rank_mode",
      "Optimizing to win this event \u2014 recommendations favor the strongest available pick over "
      "the widest range of options."};
  return stance;
}

}  // namespace qm::draftalgo
