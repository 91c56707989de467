#include "services/daemon/internal/gre/scrub.h"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <cstring>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/logparse/message.h"

namespace qm::gre::detail {
namespace {

using base::json::array;
using base::json::Node;
using base::json::object;
using base::json::value;
using boost::json::key_value_pair;

constexpr std::string_view kConnectResp = "GREMessageType_ConnectResp";

// A fixed set of names, asked for every member of every object of a game
// state: most names are turned away by their length alone.
template <size_t N>
class NameSet {
 public:
  constexpr explicit NameSet(std::array<std::string_view, N> names) : names_(names) {
    for (std::string_view n : names) lengths_ |= uint64_t{1} << n.size();
  }
  bool contains(std::string_view s) const {
    if (s.size() >= 64 || ((lengths_ >> s.size()) & 1) == 0) return false;
    return std::any_of(names_.begin(), names_.end(), [&](std::string_view n) {
      return n.size() == s.size() && n[0] == s[0] && std::memcmp(n.data(), s.data(), n.size()) == 0;
    });
  }

 private:
  std::array<std::string_view, N> names_;
  uint64_t lengths_ = 0;  // bit n: some name is n bytes long (every name is shorter than 64)
};

constexpr std::string_view kObjectIdChanged = "AnnotationType_ObjectIdChanged";
// The annotations the game record is built from: zone transfers, the id
// changes that tie a card's new instance to its old one, and the tokens
// made (an object's arrival where no zone transfer names one).
constexpr NameSet kKeptAnnotationTypes(std::array<std::string_view, 3>{
    "AnnotationType_ZoneTransfer", kObjectIdChanged, "AnnotationType_TokenCreated"});
// Hidden zones whose cards only the message's viewers see; in any other
// hidden zone (limbo keeps a moved card's old id) an object the engine marks
// public is seen too.
constexpr NameSet kViewersOnlyZoneTypes(std::array<std::string_view, 3>{
    "ZoneType_Hand", "ZoneType_Library", "ZoneType_Sideboard"});
constexpr NameSet kPublicZoneTypes(std::array<std::string_view, 5>{
    "ZoneType_Battlefield", "ZoneType_Graveyard", "ZoneType_Exile", "ZoneType_Stack",
    "ZoneType_Command"});
// What a hidden object keeps, besides grpId and overlayGrpId set to 0.
constexpr NameSet kIdentityKeys(std::array<std::string_view, 5>{
    "instanceId", "zoneId", "ownerSeatId", "controllerSeatId", "visibility"});
// Where the engine's game states name a game object by its instance id
// ("sourceId": the object an action's ability comes from); no other member
// does (an annotation's own "id", an ability's slot in "uniqueAbilities",
// seats, grp ids and zone ids are other numbers).
constexpr NameSet kInstanceIdMembers(std::array<std::string_view, 6>{
    "instanceId", "objectInstanceIds", "affectorId", "affectedIds", "parentId", "sourceId"});
// Annotation details {"key": ..., "valueInt32": [...]} whose values are instance
// ids: id changes, scry, shuffles, an ability's original object.
constexpr NameSet kInstanceIdDetailKeys(std::array<std::string_view, 7>{
    "orig_id", "new_id", "topIds", "bottomIds", "OldIds", "NewIds", "originalAbilityObjectZcid"});
// What an id change that names a hidden object keeps: its opaque ids.
constexpr NameSet kIdChangeKeys(std::array<std::string_view, 4>{"id", "type", "affectorId",
                                                                "affectedIds"});

std::string_view StringField(const object& o, std::string_view key) {
  return Node(o.if_contains(key)).Str();
}
int64_t IntField(const object& o, std::string_view key) { return Node(o.if_contains(key)).Int(); }

int64_t FirstSeatID(const object& msg) {
  const array* seats = Node(msg.if_contains("systemSeatIds")).Arr();
  if (!seats || seats->empty() || !(*seats)[0].is_number()) return 0;
  return Node((*seats)[0]).Int();
}

// The seat of a ConnectResp; without one, that of the messages sent to a
// single seat, as long as they agree (seats that disagree name none until
// the next ConnectResp).
void TakeSeat(VisibilityState& state, const object& msg, bool connect_resp) {
  if (connect_resp) {
    const int64_t seat = FirstSeatID(msg);
    // A ConnectResp without a seat restarts the rest, but keeps the seat.
    const VisibilityState::SeatSource source = state.seat_source;
    const int64_t known = state.player_seat_id;
    state.Reset();
    if (seat != 0) {
      state.player_seat_id = seat;
      state.seat_source = VisibilityState::SeatSource::kConnectResp;
    } else {
      state.player_seat_id = known;
      state.seat_source = source;
    }
    return;
  }
  using enum VisibilityState::SeatSource;
  if (state.seat_source == kConnectResp || state.seat_source == kRecipientsDisagree) return;
  const std::optional<int64_t> seat = logparse::SoleRecipientSeat(Node(msg));
  if (!seat || *seat == state.player_seat_id) return;
  if (state.seat_source == kNone) {
    state.player_seat_id = *seat;
    state.seat_source = kRecipient;
  } else {
    state.player_seat_id = 0;
    state.seat_source = kRecipientsDisagree;
  }
}

using IdSet = std::unordered_set<int64_t>;

bool HoldsId(const value& v, const IdSet& ids) {
  if (v.is_number()) return ids.contains(Node(v).Int());
  if (const array* a = v.if_array()) {
    for (const value& e : *a) {
      if (e.is_number() && ids.contains(Node(e).Int())) return true;
    }
  }
  return false;
}

// Whether v names an object of ids anywhere, through an instance-id member or
// detail. skip_key, at the top level only, is not looked at (an object's own
// id).
bool NamesAny(const value& v, const IdSet& ids, std::string_view skip_key = {}) {
  if (ids.empty()) return false;
  if (const array* a = v.if_array()) {
    for (const value& e : *a) {
      if (NamesAny(e, ids)) return true;
    }
    return false;
  }
  const object* o = v.if_object();
  if (!o) return false;
  const value* detail_key = nullptr;
  const value* detail_values = nullptr;
  for (const key_value_pair& kv : *o) {
    std::string_view key = kv.key();
    const value& member = kv.value();
    if (member.is_object() || member.is_array()) {
      if (base::EqualsLiteral(key, "valueInt32")) {
        detail_values = &member;
      } else if (kInstanceIdMembers.contains(key)) {
        if (key != skip_key && HoldsId(member, ids)) return true;
      } else if (NamesAny(member, ids)) {
        return true;
      }
    } else if (member.is_number()) {
      if (kInstanceIdMembers.contains(key) && key != skip_key && HoldsId(member, ids)) return true;
    } else if (base::EqualsLiteral(key, "key")) {
      detail_key = &member;
    }
  }
  // A detail {"key": ..., "valueInt32": [...]}.
  return detail_key && detail_values && detail_key->is_string() &&
         kInstanceIdDetailKeys.contains(std::string_view(detail_key->get_string())) &&
         HoldsId(*detail_values, ids);
}

bool EndsWithFold(std::string_view s, std::string_view lower_suffix) {
  return s.size() >= lower_suffix.size() &&
         base::EqualFoldAscii(s.substr(s.size() - lower_suffix.size()), lower_suffix);
}

// What an object's own members say of who sees it.
enum class Sight {
  kByZone,  // nothing: its zone decides
  kPlayer,  // its viewers hold the player's seat: seen wherever it lies
  kOthers,  // face-down or seen by others only: hidden wherever it lies
};

// What an object says of itself, read in one pass over its members.
struct ObjectView {
  int64_t instance_id = 0;
  int64_t zone_id = 0;
  Sight sight = Sight::kByZone;
  bool public_ = false;  // "visibility" is "Visibility_Public"
};

ObjectView ViewOf(const object& obj, int64_t seat) {
  ObjectView view;
  bool face_down = false;
  const array* viewers = nullptr;
  for (const key_value_pair& kv : obj) {
    std::string_view key = kv.key();
    if (base::EqualsLiteral(key, "instanceId")) {
      view.instance_id = Node(kv.value()).Int();
    } else if (base::EqualsLiteral(key, "zoneId")) {
      view.zone_id = Node(kv.value()).Int();
    } else if (key.size() == 10 && EndsWithFold(key, "isfacedown")) {
      face_down = kv.value().is_bool() && kv.value().get_bool();
    } else if (base::EqualsLiteral(key, "viewers")) {
      viewers = kv.value().if_array();
    } else if (base::EqualsLiteral(key, "visibility")) {
      view.public_ = Node(kv.value()).Str() == "Visibility_Public";
    }
  }
  if (seat != 0 && viewers && std::any_of(viewers->begin(), viewers->end(), [&](const value& e) {
        return logparse::SeatNumber(e) == seat;
      })) {
    view.sight = Sight::kPlayer;
  } else if (face_down || (viewers && !viewers->empty())) {
    view.sight = Sight::kOthers;
  }
  return view;
}

// Whether the annotation's "type" list is non-empty and each element passes
// keep(type).
template <class F>
bool TypesAll(const object& annotation, F&& keep) {
  const array* types = Node(annotation.if_contains("type")).Arr();
  if (!types || types->empty()) return false;
  return std::all_of(types->begin(), types->end(), [&](const value& t) {
    return t.is_string() && keep(std::string_view(t.get_string()));
  });
}

// Keeps in list the elements for which keep(element) holds, in order.
template <class F>
void KeepIf(array& list, F&& keep) {
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!keep(list[i])) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// Keeps in o only the members for which keep(key, value) holds, in place.
// The members' order changes, which nothing reads (a tree is written out
// with sorted keys).
template <class F>
void KeepMembers(object& o, F&& keep) {
  for (auto it = o.begin(); it != o.end();) {
    if (keep(std::string_view(it->key()), it->value())) {
      ++it;
    } else {
      it = o.erase(it);
    }
  }
}

void ScrubObjectIdentity(object& obj) {
  KeepMembers(obj, [](std::string_view key, const value& v) {
    // An ability stays known as one: it is no card of its owner's.
    return kIdentityKeys.contains(key) || key == "grpId" || key == "overlayGrpId" ||
           (key == "type" && v.is_string() && v.get_string() == "GameObjectType_Ability");
  });
  for (std::string_view key : {"grpId", "overlayGrpId"}) {
    if (value* v = obj.if_contains(key)) *v = 0;
  }
}

// An annotation the game record needs, with nothing of a hidden object: a
// zone transfer that names none, or an id change (opaque numbers only once
// it names one). False when the annotation is to be left out.
bool ScrubAnnotation(value& v, const IdSet& hidden) {
  object* annotation = v.if_object();
  if (!annotation ||
      !TypesAll(*annotation, [](std::string_view t) { return kKeptAnnotationTypes.contains(t); })) {
    return false;
  }
  if (!NamesAny(v, hidden)) return true;
  if (!TypesAll(*annotation, [](std::string_view t) { return t == kObjectIdChanged; })) {
    return false;
  }
  KeepMembers(*annotation, [](std::string_view key, const value& member) {
    return kIdChangeKeys.contains(key) || (key == "details" && member.is_array());
  });
  if (value* details = annotation->if_contains("details")) {
    KeepIf(details->get_array(), [](const value& d) {
      const object* detail = d.if_object();
      std::string_view key = detail ? StringField(*detail, "key") : std::string_view();
      return key == "orig_id" || key == "new_id";
    });
  }
  return true;
}

// How the player sees an object.
enum class Seen {
  kNo,
  kByZone,     // its zone is public, or his own hand
  kByMessage,  // the message shows it to him, wherever it lies
};

// How the player sees an object of this view in zone (nullptr: not declared
// yet). Outside the public zones and his own hand what he saw before counts
// for nothing (ids stay when a card moves there, the card behind the id
// need not): hands, libraries and sideboards show a card only to the
// viewers the message names; a zone not declared yet, or of another type,
// also when the object's own visibility is public.
Seen Sees(const VisibilityState& state, const ObjectView& view, const ZoneDecl* zone) {
  if (view.sight == Sight::kPlayer) return Seen::kByMessage;
  if (zone != nullptr && ZoneContentsVisible(state, zone->zone_type, zone->owner_seat_id)) {
    // What the player sees, or has seen (a card turned face down), is no
    // secret: the engine shows it to him.
    return view.sight == Sight::kByZone || state.shown_objects.contains(view.instance_id)
               ? Seen::kByZone
               : Seen::kNo;
  }
  if (zone != nullptr && kViewersOnlyZoneTypes.contains(zone->zone_type)) return Seen::kNo;
  return view.sight == Sight::kByZone && view.public_ ? Seen::kByMessage : Seen::kNo;
}

const ZoneDecl* FindZone(const VisibilityState& state, int64_t zone_id) {
  auto it = state.zones.find(zone_id);
  return it == state.zones.end() ? nullptr : &it->second;
}

// How much of a zone's contents a declaration hides: nothing, cards only
// the message's viewers see, or everything.
int Strictness(const VisibilityState& state, const ZoneDecl& zone) {
  if (ZoneContentsVisible(state, zone.zone_type, zone.owner_seat_id)) return 0;
  return kViewersOnlyZoneTypes.contains(zone.zone_type) ? 2 : 1;
}

// Scrubs one decoded "gameStateMessage" in place and records its zones.
void ScrubGameState(VisibilityState& state, object& gsm) {
  IdSet& hidden = state.hidden_objects;
  array* zones = nullptr;
  if (value* z = gsm.if_contains("zones"); z && z->is_array()) zones = &z->get_array();
  const uint64_t here = ++state.game_states;
  if (zones) {
    for (value& z : *zones) {
      object* zone = z.if_object();
      if (!zone) continue;
      const int64_t id = IntField(*zone, "zoneId");
      if (id == 0) continue;
      ZoneDecl decl{std::string(StringField(*zone, "type")), IntField(*zone, "ownerSeatId"), here};
      auto [it, fresh] = state.zones.try_emplace(id);
      // Declared twice in one game state: the stricter declaration holds for
      // all of it, so a later one cannot show what an earlier one hides.
      if (fresh || it->second.game_state != here ||
          Strictness(state, decl) >= Strictness(state, it->second)) {
        it->second = std::move(decl);
      }
    }
  }
  IdSet objects_here;  // instance ids of this message's objects
  IdSet shown_here;    // objects of this message the player sees
  // ... because the message itself shows them to him, by the zone each lies in
  std::unordered_map<int64_t, int64_t> viewed_in;
  IdSet forgotten;  // seen before, hidden now: an identity the player no longer sees
  array* objects = nullptr;
  if (value* o = gsm.if_contains("gameObjects"); o && o->is_array()) objects = &o->get_array();
  std::vector<char> scrubbed(objects ? objects->size() : 0, 0);
  for (size_t i = 0; i < scrubbed.size(); ++i) {
    object* obj = (*objects)[i].if_object();
    if (!obj) continue;
    const ObjectView view = ViewOf(*obj, state.player_seat_id);
    const int64_t id = view.instance_id;
    objects_here.insert(id);
    if (const Seen seen = Sees(state, view, FindZone(state, view.zone_id)); seen != Seen::kNo) {
      hidden.erase(id);
      state.shown_objects.insert(id);
      shown_here.insert(id);
      if (seen == Seen::kByMessage) viewed_in.insert_or_assign(id, view.zone_id);
    } else {
      if (state.shown_objects.erase(id) > 0) forgotten.insert(id);
      hidden.insert(id);
      ScrubObjectIdentity(*obj);
      scrubbed[i] = 1;
    }
  }
  if (zones) {
    for (value& z : *zones) {
      object* zone = z.if_object();
      if (!zone) continue;
      // A zone id is judged as the game state as a whole declares it.
      const int64_t zone_id = IntField(*zone, "zoneId");
      const ZoneDecl* declared = zone_id != 0 ? FindZone(state, zone_id) : nullptr;
      if (declared ? ZoneContentsVisible(state, declared->zone_type, declared->owner_seat_id)
                   : ZoneContentsVisible(state, StringField(*zone, "type"),
                                         IntField(*zone, "ownerSeatId"))) {
        continue;
      }
      value* listed = zone->if_contains("objectInstanceIds");
      if (!listed || !listed->is_array()) continue;
      // A zone the engine marks public (limbo keeps the old ids of cards that
      // moved on) lists, without an object, no card of anyone's.
      const bool shown_zone = StringField(*zone, "visibility") == "Visibility_Public";
      // The ids stay: opaque numbers that let the record count a hand and
      // follow a card through hidden zones; but no card the player knows
      // stands at a place of a zone he does not see, unless he sees it
      // there (what he sees of it in another zone does not count).
      KeepIf(listed->get_array(), [&](const value& e) {
        if (!e.is_number()) return true;
        int64_t id = Node(e).Int();
        if (shown_zone && !objects_here.contains(id)) return true;
        if (auto v = viewed_in.find(id); v != viewed_in.end() && v->second == zone_id) {
          return zone_id != 0;
        }
        if (shown_here.contains(id)) return false;  // listed here, seen elsewhere
        // Known until this message: in no hidden zone it lists (one may list it twice).
        if (state.shown_objects.erase(id) > 0) forgotten.insert(id);
        hidden.insert(id);
        return !forgotten.contains(id);
      });
    }
  }
  if (objects) {
    array& list = *objects;
    // An ability that names a hidden object (its parent) carries that
    // object's identity: hide it too, until nothing changes. Any other object
    // the player sees keeps its own identity and combat state, and loses only
    // the members that name a hidden object (a token's parent, the parent's
    // card id).
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < list.size(); ++i) {
        object* obj = list[i].if_object();
        if (scrubbed[i] || !obj || !NamesAny(list[i], hidden, "instanceId")) continue;
        if (StringField(*obj, "type") == "GameObjectType_Ability") {
          hidden.insert(IntField(*obj, "instanceId"));
          ScrubObjectIdentity(*obj);
          scrubbed[i] = 1;
          changed = true;
          continue;
        }
        bool parent_hidden = false;
        KeepMembers(*obj, [&](std::string_view key, const value& member) {
          if (base::EqualsLiteral(key, "instanceId")) return true;
          const bool names =
              kInstanceIdMembers.contains(key) ? HoldsId(member, hidden) : NamesAny(member, hidden);
          parent_hidden = parent_hidden || (names && base::EqualsLiteral(key, "parentId"));
          return !names;
        });
        if (parent_hidden) obj->erase("objectSourceGrpId");
      }
    }
  }
  bool names_hidden = false;  // a member other than a list
  for (key_value_pair& kv : gsm) {
    std::string_view key = kv.key();
    if (base::EqualsLiteral(key, "zones") || base::EqualsLiteral(key, "gameObjects")) continue;
    array* list = kv.value().if_array();
    if (base::EqualsLiteral(key, "annotations") && list) {
      KeepIf(*list, [&](value& e) { return ScrubAnnotation(e, hidden); });
    } else if (list) {
      KeepIf(*list, [&](const value& e) { return !NamesAny(e, hidden); });
    } else {
      names_hidden = names_hidden || NamesAny(kv.value(), hidden);
    }
  }
  if (!names_hidden) return;
  KeepMembers(gsm, [&](std::string_view key, const value& member) {
    return base::EqualsLiteral(key, "zones") || base::EqualsLiteral(key, "gameObjects") ||
           member.is_array() || !NamesAny(member, hidden);
  });
}

}  // namespace

void VisibilityState::Reset() {
  player_seat_id = 0;
  seat_source = SeatSource::kNone;
  NewGame();
}

void VisibilityState::NewGame() {
  zones.clear();
  hidden_objects.clear();
  shown_objects.clear();
}

bool ZoneContentsVisible(const VisibilityState& state, std::string_view zone_type,
                         int64_t owner_seat_id) {
  if (kPublicZoneTypes.contains(zone_type)) return true;
  return zone_type == "ZoneType_Hand" && state.player_seat_id != 0 &&
         state.player_seat_id == owner_seat_id;
}

std::optional<ScrubbedLine> SanitizeGREEntry(VisibilityState& state, std::string_view line) {
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  std::string_view text = line.substr(brace);
  // The tree is kept with the line: an arena of its own, sized for it.
  auto tree = base::json::Parse(
      text, boost::json::make_shared_resource<boost::json::monotonic_resource>(4 * text.size()));
  if (!tree) return std::nullopt;
  return SanitizeGREEntry(state, line, std::move(*tree));
}

bool ScrubGRETree(VisibilityState& state, base::json::value& tree) {
  object* top = tree.if_object();
  if (!top) return false;
  value* event = top->if_contains("greToClientEvent");
  value* messages = event && event->is_object()
                        ? event->get_object().if_contains("greToClientMessages")
                        : nullptr;
  if (!messages || !messages->is_array()) return false;

  KeepIf(messages->get_array(), [&](value& element) {
    object* msg = element.if_object();
    if (!msg) return false;
    std::string_view type = StringField(*msg, "type");
    const bool connect_resp = type == kConnectResp;
    TakeSeat(state, *msg, connect_resp);
    if (logparse::IsGameStateMessageType(type)) {
      value* gsm = msg->if_contains("gameStateMessage");
      if (gsm && gsm->is_object()) ScrubGameState(state, gsm->get_object());
      return true;
    }
    return connect_resp;
  });
  return !messages->get_array().empty();
}

std::optional<ScrubbedLine> SanitizeGREEntry(VisibilityState& state, std::string_view line,
                                             base::json::value tree) {
  size_t brace = line.find('{');
  if (brace == std::string_view::npos || !ScrubGRETree(state, tree)) return std::nullopt;
  std::string text;
  text.reserve(line.size());
  text.append(line.substr(0, brace));
  base::json::AppendSorted(text, tree);
  // Constructed, not assigned: assigning a tree copies it unless both share
  // one allocator.
  return ScrubbedLine{std::move(text), std::move(tree)};
}

}  // namespace qm::gre::detail
