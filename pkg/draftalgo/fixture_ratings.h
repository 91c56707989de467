// The real ratings of one set (the shared fixture folder's ratings/), as
// FakeLookups, for tests and benchmarks that want a realistic distribution.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/draftalgo/fake_lookups.h"
#include "pkg/draftalgo/pips.h"

namespace qm::draftalgo {

struct FixtureRatings {
  FakeLookups lookups;
  std::vector<std::string> card_ids;  // in file order
};

// Reads a set-ratings file: card_ratings keyed by arena id, each with name,
// mana_cost, cmc, types, rarity, colors and deck_colors["All Decks"] with
// gihwr in percent (0 where no games), gih, alsa and ata. A card with a
// GIHWR of 0 is unrated. Empty when the file is missing or unreadable.
inline FixtureRatings LoadFixtureRatings(const std::filesystem::path& path) {
  FixtureRatings out;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tree = base::json::Parse(text);
  if (!tree) return out;
  base::json::Node(*tree)["card_ratings"].EachMember([&](std::string_view id, base::json::Node c) {
    const std::string card_id(id);
    out.card_ids.push_back(card_id);
    out.lookups.names[card_id] = std::string(c["name"].Str());
    base::json::Node all = c["deck_colors"]["All Decks"];
    CardMeta meta;
    for (std::string_view colour : c["colors"].Strs()) meta.colors.emplace_back(colour);
    meta.rarity = std::string(c["rarity"].Str());
    meta.alsa = all["alsa"].Num();
    meta.ata = all["ata"].Num();
    if (all["gih"].IsNumber()) meta.gih_count = all["gih"].Int();
    meta.mana_cost = std::string(c["mana_cost"].Str());
    meta.cmc = c["cmc"].Num();
    meta.pips = Pips(meta.mana_cost);
    for (std::string_view type : c["types"].Strs()) meta.is_land = meta.is_land || type == "Land";
    if (double gihwr = all["gihwr"].Num(); gihwr > 0) out.lookups.ratings[card_id] = gihwr / 100;
    out.lookups.metas[card_id] = std::move(meta);
  });
  return out;
}

// The fixture folder's one set; QM_FIXTURES_DIR is defined for test and bench targets.
inline std::filesystem::path FixtureRatingsPath() {
  return std::filesystem::path(QM_FIXTURES_DIR) / "ratings" / "set-ratings-2024-05-premier.json";
}

}  // namespace qm::draftalgo
