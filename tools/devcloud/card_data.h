// The development cloud's card data: ratings and identities for the cards
// of the fixture logs, so that a daemon replaying them shows draft and
// mulligan advice.
//
// The ratings file (../shared/fixtures/ratings/) rates one set's cards,
// keyed by arena id; the fixture logs are of other sets. So each fixture
// card borrows a rated card's ratings and identity (name, mana cost, types)
// under its own arena id: the session log's deck card by card, one of the
// same types and colours (its basic lands are built in), and the 2021
// premier draft's cards one after another in arena-id order. The rated
// set's own cards are served as they are. A land's rules text is made from
// the colours it produces.
//
//   auto cards = CardData::Load(path);  // fails when the file is unreadable
//   Answer a = cards->Card("70503");    // 200 {"data":{...}} or 404 "card not found"
#pragma once

#include <boost/json/array.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace qm::devcloud {

// One HTTP answer: status and JSON body.
struct Answer {
  int status = 200;
  std::string body;
};

class CardData {
 public:
  // The catalogue from the ratings file at ratings_path; an error names the
  // path and what is wrong with it.
  static base::Result<CardData> Load(const std::string& ratings_path);

  // GET /draft-ratings/{set}/{format}: every rated card of the set, in any
  // format (the file has one); 404 for a set it does not have.
  Answer Ratings(std::string_view set) const;
  // GET /cards/sets/{set}/cards: every card of the set; 404 for another set.
  Answer SetCards(std::string_view set) const;
  // GET /cards/{arenaId}: one card, or 404 with the cloud's "card not found".
  Answer Card(std::string_view arena_id) const;

  size_t Size() const { return cards_.size(); }

  struct Rec {
    std::string arena_id;
    std::string set;  // upper case; empty: served only by arena id
    std::string name;
    std::string mana_cost;
    double cmc = 0;
    std::vector<std::string> types;
    std::vector<std::string> colors;  // of the cost; a land's: what it produces
    std::string rarity;
    std::string image_url;
    std::string text;             // rules text (lands only)
    std::optional<double> gihwr;  // a fraction; absent without games
    std::optional<int64_t> gih_count;
    double alsa = 0;
    double ata = 0;
    bool IsLand() const;
  };

 private:
  // write(card) of every card of set (any letter case), in arena-id text order.
  template <class Write>
  boost::json::array OfSet(std::string_view set, Write write) const;

  std::map<std::string, Rec, std::less<>> cards_;  // by arena id
};

}  // namespace qm::devcloud
