// AdvisorStance: how the pick advisor is framed to the player. Exactly two
// values exist, built once and shared read-only.
#pragma once

#include <string>
#include <tuple>

#include "pkg/base/json.h"

namespace qm::draftalgo {

struct AdvisorStance {
  std::string mode;
  std::string framing;

  bool operator==(const AdvisorStance&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("mode", &AdvisorStance::mode),
                      Field("framing", &AdvisorStance::framing)};
  }
};

// Mode "learn_mode": stays open until the pool settles into two colours.
const AdvisorStance& LearnModeStance();
// Mode "rank_mode": the strongest pick first.
const AdvisorStance& RankModeStance();

}  // namespace qm::draftalgo
