// FakeLookups: in-memory card lookups for tests of the advice engines and of
// their callers. Fill the maps, then hand the object out as any of the three
// lookups; once filled it is only read, so concurrent calls are safe.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pkg/draftalgo/lookups.h"

namespace qm::draftalgo {

class FakeLookups final : public CardLookup, public RatingsLookup, public CardMetaLookup {
 public:
  std::map<std::string, std::string> names;  // card id -> name
  std::map<std::string, double> ratings;     // card id -> GIHWR
  std::string rated_format;                  // when set, only this format is rated
  std::map<std::string, CardMeta> metas;     // card id -> metadata

  std::string CardName(const std::string& card_id) const override {
    auto it = names.find(card_id);
    return it == names.end() ? std::string() : it->second;
  }
  std::optional<double> GIHWR(const std::string& card_id,
                              const std::string& format) const override {
    if (!rated_format.empty() && format != rated_format) return std::nullopt;
    auto it = ratings.find(card_id);
    return it == ratings.end() ? std::nullopt : std::optional<double>(it->second);
  }
  std::optional<CardMeta> CardMetaByID(const std::string& card_id) const override {
    auto it = metas.find(card_id);
    return it == metas.end() ? std::nullopt : std::optional<CardMeta>(it->second);
  }
};

}  // namespace qm::draftalgo
