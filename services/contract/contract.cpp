/*
 * Formats event times and decides whether a finished game's record names its match and game,
 * marking it partial when it does not.
 */
#include "pkg/base/text.h"
#include "services/contract/event.h"
#include "services/contract/payloads.h"

namespace qm::contract {

std::string FormatOccurredAt(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339UTC(t);
}

std::vector<std::string> GamePlayPayload::GameEndFinalityMissing() const {
  std::vector<std::string> missing;
  if (match_id.empty()) missing.emplace_back("match_id");
  if (game_number <= 0) missing.emplace_back("game_number");
  return missing;
}

std::vector<std::string> GamePlayPayload::FinalizeGameEnd() {
  // A record already partial returns an empty list too, so callers must read partial to tell it
  // from a complete one.
  if (partial) return {};
  std::vector<std::string> missing = GameEndFinalityMissing();
  if (!missing.empty()) partial = true;
  return missing;
}

}  // namespace qm::contract
