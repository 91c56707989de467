/*
 * Turns a ratings file into an in-memory catalogue and answers card and set requests from it as an
 * HTTP status with JSON text. Load does the work that can fail: it parses the file, makes a record
 * of each rated card, then copies some of those records under other arena ids. The answering
 * methods after it only read the map, finding records by id or by set, and write each one either
 * as an identity or as a rating. A record with an empty set name is reachable by id alone.
 */
#include "tools/devcloud/card_data.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>

#include "pkg/base/json.h"

namespace qm::devcloud {

namespace {

namespace json = base::json;

// The rated set, as the daemon names a set in its requests.
constexpr char kRatedSet[] = "MKM";

// The session log's deck: each card and the rated card (or basic land) it
// borrows, one of the same types and colours.
struct Borrowed {
  const char* arena_id;
  // Either a key of the ratings file or a name in kBasics; Load tries it as a key first.
  const char* from;
};
constexpr Borrowed kSessionDeck[] = {
    {"70228", "89000"},                         // black creature
    {"69644", "89142"},                         // black-red creature
    {"69653", "86441"},                         // black-red creature
    {"71908", "89007"},                         // black instant
    {"69211", "89001"},                         // black creature
    {"70285", "89042"},                         // red creature
    {"70634", "89002"},                         // black creature
    {"71145", "88999"},                         // black sorcery
    {"70265", "89200"},                         // red sorcery
    {"70384", "89173"},                         // artifact
    {"69393", "91179"},                         // black-red land
    {"70388", "42294"},                         // colourless land
    {"70391", "89188"},                         // black-red land
    {"71293", "89147"},                         // white-black creature
    {"70504", "Mountain"},                      // basic lands
    {"70503", "Swamp"},    {"71870", "89006"},  // black creature
};

// The 2021 premier draft's cards: every arena id of this range, one rated
// non-land card after another.
struct BorrowedRange {
  // Must be upper case, because OfSet compares it with an upper-cased request.
  const char* set;
  int first;
  // Inclusive: 78776 to 79087 makes 312 cards.
  int last;
};
constexpr BorrowedRange kDraftRanges[] = {{"VOW", 78776, 79087}};

struct Basic {
  const char* name;
  const char* color;
};
constexpr Basic kBasics[] = {
    {"Plains", "W"}, {"Island", "U"}, {"Swamp", "B"}, {"Mountain", "R"}, {"Forest", "G"}};

// Text that does not start with a number, or one too large for 64 bits, gives 0, since from_chars
// then leaves n as it was.
int64_t IdNumber(std::string_view id) {
  int64_t n = 0;
  std::from_chars(id.data(), id.data() + id.size(), n);
  return n;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, so a char goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The last colour is joined with "or" and those before it with commas: W, U, B gives "{T}: Add
// {W}, {U} or {B}." No colours means the land adds colourless mana.
std::string LandText(const std::vector<std::string>& colors) {
  if (colors.empty()) return "{T}: Add {C}.";
  std::string text = "{T}: Add ";
  for (size_t i = 0; i < colors.size(); ++i) {
    if (i > 0) text += i + 1 == colors.size() ? " or " : ", ";
    text += "{" + colors[i] + "}";
  }
  return text + ".";
}

std::vector<std::string> Texts(json::Node list) {
  std::vector<std::string> out;
  // Copies the texts, so that a record outlives the JSON tree, which is local to Load.
  for (std::string_view t : list.Strs()) out.emplace_back(t);
  return out;
}

CardData::Rec FromRating(const std::string& arena_id, json::Node card) {
  CardData::Rec r;
  r.arena_id = arena_id;
  r.set = kRatedSet;
  r.name = std::string(card["name"].Str());
  r.mana_cost = std::string(card["mana_cost"].Str());
  r.cmc = card["cmc"].Num();
  r.types = Texts(card["types"]);
  r.colors = Texts(card["colors"]);
  r.rarity = std::string(card["rarity"].Str());
  // Just the first image is used; without one that is a string, image_url stays empty.
  if (const json::array* images = card["image"].Arr(); images && !images->empty()) {
    if ((*images)[0].is_string()) r.image_url = std::string((*images)[0].as_string());
  }
  json::Node all = card["deck_colors"]["All Decks"];
  // A win rate of 0 is the file's "no games".
  if (const double gihwr = all["gihwr"].Num(); gihwr > 0) r.gihwr = gihwr / 100;
  // Unlike the win rate, a count of 0 is kept; the field is absent when the file has no number
  // there.
  if (all["gih"].IsNumber()) r.gih_count = all["gih"].Int();
  r.alsa = all["alsa"].Num();
  r.ata = all["ata"].Num();
  // Needs types and colors filled in above: the one decides whether there is a text, the other
  // what it says.
  if (r.IsLand()) r.text = LandText(r.colors);
  return r;
}

// Leaves arena_id for Load to set; cost, image and rates keep their empty defaults.
CardData::Rec BasicLand(const Basic& b) {
  CardData::Rec r;
  r.name = b.name;
  r.types = {"Basic", "Land", b.name};
  r.colors = {b.color};
  r.rarity = "basic";
  r.text = "({T}: Add {" + std::string(b.color) + "}.)";
  return r;
}

// Boost.JSON keeps members in this order, and the tests compare the start of the body as text, so
// a reordering breaks them.
json::value Identity(const CardData::Rec& r) {
  json::array types;
  for (const std::string& t : r.types) types.emplace_back(t);
  return json::object{{"ArenaID", r.arena_id},
                      {"Name", r.name},
                      {"ManaCost", r.mana_cost},
                      {"CMC", r.cmc},
                      {"Types", std::move(types)},
                      {"ImageURL", r.image_url},
                      {"Text", r.text}};
}

// The arena id is a number here but a text in Identity. Rates a card lacks are left out rather
// than written as 0. A land's colours go to produces_colors, and its color is the text "[]".
json::value Rating(const CardData::Rec& r) {
  json::object o{{"arena_id", IdNumber(r.arena_id)}, {"name", r.name}};
  if (r.gihwr) o["gihwr"] = *r.gihwr;
  json::array colors;
  for (const std::string& c : r.colors) colors.emplace_back(c);
  const bool land = r.IsLand();
  // A colour list in a text, as the ratings service writes it.
  o["color"] = json::WriteValue(land ? json::array{} : colors);
  o["rarity"] = r.rarity;
  o["alsa"] = r.alsa;
  o["ata"] = r.ata;
  if (r.gih_count) o["gih_count"] = *r.gih_count;
  o["mana_cost"] = r.mana_cost;
  o["cmc"] = r.cmc;
  if (land) o["produces_colors"] = std::move(colors);
  o["is_land"] = land;
  return o;
}

Answer NotFound(const char* what) { return {404, json::WriteValue(json::object{{"error", what}})}; }

}  // namespace

bool CardData::Rec::IsLand() const {
  return std::find(types.begin(), types.end(), "Land") != types.end();
}

base::Result<CardData> CardData::Load(const std::string& ratings_path) {
  std::ifstream in(ratings_path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("cannot read {}", ratings_path));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tree = json::Parse(text);
  if (!tree) {
    return base::Fail(base::Wrapf(tree.error(), "{} is not JSON", ratings_path));
  }
  const json::object* rated = json::Node(*tree)["card_ratings"].Obj();
  if (rated == nullptr || rated->empty()) {
    return base::Fail(base::Errorf("{} has no card_ratings", ratings_path));
  }
  CardData data;
  for (const auto& [id, card] : *rated) {
    std::string arena_id(id);
    data.cards_.emplace(arena_id, FromRating(arena_id, json::Node(card)));
  }
  std::vector<const Rec*> spells;  // in arena-id order (the map's is by text)
  for (const auto& [id, r] : data.cards_) {
    if (!r.IsLand()) spells.push_back(&r);
  }
  // By number, since text order would put "100000" before "89000".
  std::stable_sort(spells.begin(), spells.end(), [](const Rec* a, const Rec* b) {
    return IdNumber(a->arena_id) < IdNumber(b->arena_id);
  });

  // Collected apart and added at the end: spells points into cards_, and a borrowed id equal to a
  // rated one would otherwise change a card that later entries still copy from.
  std::vector<Rec> borrowed;
  for (const BorrowedRange& range : kDraftRanges) {
    for (int id = range.first; id <= range.last; ++id) {
      // Starts again at the first spell when the range is longer than the list: with 200 spells,
      // id 78976 has offset 200 and takes spell 0.
      Rec r = *spells[static_cast<size_t>(id - range.first) % spells.size()];
      r.arena_id = std::to_string(id);
      r.set = range.set;
      borrowed.push_back(std::move(r));
    }
  }
  for (const Borrowed& b : kSessionDeck) {
    Rec r;
    if (auto it = data.cards_.find(std::string_view(b.from)); it != data.cards_.end()) {
      r = it->second;
    } else {
      for (const Basic& basic : kBasics) {
        if (std::string_view(basic.name) == b.from) r = BasicLand(basic);
      }
    }
    // Neither a rated card nor a basic land matched. One such entry fails the whole load.
    if (r.name.empty()) {
      return base::Fail(base::Errorf("{} has no card {}", ratings_path, b.from));
    }
    r.arena_id = b.arena_id;
    // The copy still carries the rated card's set; kept, it would list the same card twice in that
    // set's answers.
    r.set.clear();
    borrowed.push_back(std::move(r));
  }
  for (Rec& r : borrowed) data.cards_.insert_or_assign(r.arena_id, std::move(r));
  return data;
}

template <class Write>
json::array CardData::OfSet(std::string_view set, Write write) const {
  const std::string want = Upper(set);
  json::array list;
  // The session deck's cards have an empty set, so an empty request would match them all without
  // this.
  if (want.empty()) return list;
  for (const auto& [id, r] : cards_) {
    if (r.set == want) list.push_back(write(r));
  }
  return list;
}

// An unknown set is recognised by its empty list, so no separate list of sets is kept. The set
// code is answered in upper case: "vow" comes back as "VOW".
Answer CardData::Ratings(std::string_view set) const {
  json::array list = OfSet(set, Rating);
  if (list.empty()) return NotFound("set not found");
  return {200, json::WriteValue(json::object{{"set_code", Upper(set)},
                                             {"draft_format", "PremierDraft"},
                                             {"card_ratings", std::move(list)}})};
}

Answer CardData::SetCards(std::string_view set) const {
  json::array list = OfSet(set, Identity);
  if (list.empty()) return NotFound("set not found");
  return {200, json::WriteValue(json::object{{"data", std::move(list)}})};
}

Answer CardData::Card(std::string_view arena_id) const {
  // The id is compared as text, so "070503" does not find "70503".
  auto it = cards_.find(arena_id);
  if (it == cards_.end()) return NotFound("card not found");
  return {200, json::WriteValue(json::object{{"data", Identity(it->second)}})};
}

}  // namespace qm::devcloud
