#include "services/daemon/internal/gre/scrub.h"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <deque>
#include <vector>

namespace qm::gre::detail {
namespace {

using base::json::array;
using base::json::Node;
using base::json::object;
using base::json::value;
using boost::json::key_value_pair;

constexpr std::string_view kConnectResp = "GREMessageType_ConnectResp";
constexpr std::string_view kGameStateMessage = "GREMessageType_GameStateMessage";

constexpr std::array<std::string_view, 1> kKeptAnnotationTypes = {"AnnotationType_ZoneTransfer"};
constexpr std::array<std::string_view, 5> kPublicZoneTypes = {
    "ZoneType_Battlefield", "ZoneType_Graveyard", "ZoneType_Exile", "ZoneType_Stack",
    "ZoneType_Command"};
// What a hidden object keeps, besides grpId and overlayGrpId set to 0.
constexpr std::array<std::string_view, 5> kIdentityKeys = {"instanceId", "zoneId", "ownerSeatId",
                                                           "controllerSeatId", "visibility"};
// Key endings (lower case) of ids that never name a game object.
constexpr std::array<std::string_view, 11> kNotObjectIdEndings = {
    "seatid", "seatids", "grpid",       "grpids",  "zoneid", "zoneids",
    "teamid", "msgid",   "gamestateid", "timerid", "matchid"};

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

std::string_view StringField(const object& o, std::string_view key) {
  return Node(o.if_contains(key)).Str();
}
int64_t IntField(const object& o, std::string_view key) { return Node(o.if_contains(key)).Int(); }

int64_t FirstSeatID(const object& msg) {
  const array* seats = Node(msg.if_contains("systemSeatIds")).Arr();
  if (!seats || seats->empty() || !(*seats)[0].is_number()) return 0;
  return Node((*seats)[0]).Int();
}

bool EndsWithFold(std::string_view s, std::string_view lower_suffix) {
  return s.size() >= lower_suffix.size() &&
         base::EqualFoldAscii(s.substr(s.size() - lower_suffix.size()), lower_suffix);
}

// Whether a member of this name holds instance ids of game objects.
bool IsObjectIdKey(std::string_view key) {
  if (!EndsWithFold(key, "id") && !EndsWithFold(key, "ids")) return false;
  for (std::string_view ending : kNotObjectIdEndings) {
    if (EndsWithFold(key, ending)) return false;
  }
  return true;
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

// Whether v names an object of ids anywhere: a member such as "affectorId"
// or "affectedIds", or a detail {"key": "orig_id", "valueInt32": [...]}.
// skip_key, at the top level only, is not looked at (an object's own id).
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
  if (const value* values = o->if_contains("valueInt32")) {
    std::string_view key = StringField(*o, "key");
    if (IsObjectIdKey(key) && HoldsId(*values, ids)) return true;
  }
  for (const key_value_pair& kv : *o) {
    std::string_view key = kv.key();
    if (!skip_key.empty() && key == skip_key) continue;
    if (IsObjectIdKey(key) && HoldsId(kv.value(), ids)) return true;
    if ((kv.value().is_object() || kv.value().is_array()) && NamesAny(kv.value(), ids)) {
      return true;
    }
  }
  return false;
}

// Whether the player's seat may see this object wherever it lies: a
// face-down object, or one with a list of viewers, only when that list
// holds the player's seat.
bool SeenByPlayer(const object& obj, int64_t seat) {
  bool face_down = false;
  const array* viewers = nullptr;
  for (const key_value_pair& kv : obj) {
    std::string_view key = kv.key();
    if (key.size() == 10 && EndsWithFold(key, "isfacedown")) {
      face_down = kv.value().is_bool() && kv.value().get_bool();
    } else if (key == "viewers") {
      viewers = kv.value().if_array();
    }
  }
  if (!face_down && (!viewers || viewers->empty())) return true;
  if (seat == 0 || !viewers) return false;
  return std::any_of(viewers->begin(), viewers->end(),
                     [&](const value& e) { return e.is_number() && Node(e).Int() == seat; });
}

bool AnnotationAllowed(const object& annotation) {
  const array* types = Node(annotation.if_contains("type")).Arr();
  if (!types || types->empty()) return false;
  return std::all_of(types->begin(), types->end(), [](const value& t) {
    return t.is_string() && In(kKeptAnnotationTypes, std::string_view(t.get_string()));
  });
}

// What the scrub of one game state decided, for writing it.
struct GameStatePlan {
  const object* gsm = nullptr;
  std::vector<char> zone_hidden;    // per "zones" element: drop its objectInstanceIds
  std::vector<char> object_hidden;  // per "gameObjects" element
  const IdSet* hidden = nullptr;    // the hidden objects to leave out where named
};

void AnalyseGameState(VisibilityState& state, GameStatePlan& plan) {
  const object& gsm = *plan.gsm;
  if (const array* zones = Node(gsm.if_contains("zones")).Arr()) {
    plan.zone_hidden.assign(zones->size(), 0);
    for (size_t i = 0; i < zones->size(); ++i) {
      const object* zone = (*zones)[i].if_object();
      if (!zone) continue;
      int64_t id = IntField(*zone, "zoneId");
      std::string_view type = StringField(*zone, "type");
      int64_t owner = IntField(*zone, "ownerSeatId");
      if (id != 0) state.zones[id] = ZoneDecl{std::string(type), owner};
      if (!ZoneContentsVisible(state, type, owner)) {
        plan.zone_hidden[i] = 1;
        if (const array* ids = Node(zone->if_contains("objectInstanceIds")).Arr()) {
          for (const value& e : *ids) {
            if (e.is_number()) state.hidden_objects.insert(Node(e).Int());
          }
        }
      }
    }
  }
  const array* objects = Node(gsm.if_contains("gameObjects")).Arr();
  if (!objects) return;
  plan.object_hidden.assign(objects->size(), 0);
  for (size_t i = 0; i < objects->size(); ++i) {
    const object* obj = (*objects)[i].if_object();
    if (!obj) continue;
    auto zone = state.zones.find(IntField(*obj, "zoneId"));
    bool visible = zone != state.zones.end() &&
                   ZoneContentsVisible(state, zone->second.zone_type, zone->second.owner_seat_id) &&
                   SeenByPlayer(*obj, state.player_seat_id);
    int64_t id = IntField(*obj, "instanceId");
    if (visible) {
      state.hidden_objects.erase(id);
    } else {
      plan.object_hidden[i] = 1;
      state.hidden_objects.insert(id);
    }
  }
  // A visible object that names a hidden one (an ability's parent) would
  // carry its identity: hide it too, until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < objects->size(); ++i) {
      const value& v = (*objects)[i];
      if (plan.object_hidden[i] || !v.is_object()) continue;
      if (NamesAny(v, state.hidden_objects, "instanceId")) {
        plan.object_hidden[i] = 1;
        state.hidden_objects.insert(IntField(v.get_object(), "instanceId"));
        changed = true;
      }
    }
  }
}

// Writes o with its members in key order; member(out, key, value) writes
// the value and returns true, or returns false to leave the member out.
template <class F>
void WriteSortedObject(std::string& out, const object& o, F&& member) {
  std::vector<const key_value_pair*> members;
  members.reserve(o.size());
  for (const key_value_pair& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  out += '{';
  bool first = true;
  for (const key_value_pair* kv : members) {
    size_t mark = out.size();
    if (!first) out += ',';
    base::json::AppendString(out, kv->key());
    out += ':';
    if (member(out, std::string_view(kv->key()), kv->value())) {
      first = false;
    } else {
      out.resize(mark);
    }
  }
  out += '}';
}

bool Whole(std::string& out, const value& v) {
  base::json::AppendSorted(out, v);
  return true;
}

void WriteHiddenObject(std::string& out, const object& obj) {
  WriteSortedObject(out, obj, [](std::string& o, std::string_view key, const value& v) {
    if (key == "grpId" || key == "overlayGrpId") {
      o += '0';
      return true;
    }
    return In(kIdentityKeys, key) && Whole(o, v);
  });
}

// Writes the elements of list that pass keep(element), the rest whole.
template <class F>
void WriteFilteredArray(std::string& out, const array& list, F&& keep) {
  out += '[';
  bool first = true;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!keep(i, list[i])) continue;
    if (!first) out += ',';
    first = false;
    base::json::AppendSorted(out, list[i]);
  }
  out += ']';
}

void WriteGameState(std::string& out, const GameStatePlan& plan) {
  const IdSet& hidden = *plan.hidden;
  WriteSortedObject(out, *plan.gsm, [&](std::string& o, std::string_view key, const value& v) {
    const array* list = v.if_array();
    if (key == "zones" && list) {
      o += '[';
      for (size_t i = 0; i < list->size(); ++i) {
        if (i) o += ',';
        const object* zone = (*list)[i].if_object();
        if (zone && plan.zone_hidden[i]) {
          WriteSortedObject(o, *zone, [](std::string& z, std::string_view k, const value& zv) {
            return k != "objectInstanceIds" && Whole(z, zv);
          });
        } else {
          base::json::AppendSorted(o, (*list)[i]);
        }
      }
      o += ']';
      return true;
    }
    if (key == "gameObjects" && list) {
      o += '[';
      for (size_t i = 0; i < list->size(); ++i) {
        if (i) o += ',';
        const object* obj = (*list)[i].if_object();
        if (obj && plan.object_hidden[i]) {
          WriteHiddenObject(o, *obj);
        } else {
          base::json::AppendSorted(o, (*list)[i]);
        }
      }
      o += ']';
      return true;
    }
    if (key == "annotations" && list) {
      WriteFilteredArray(o, *list, [&](size_t, const value& e) {
        return e.is_object() && AnnotationAllowed(e.get_object()) && !NamesAny(e, hidden);
      });
      return true;
    }
    if (list) {
      WriteFilteredArray(o, *list, [&](size_t, const value& e) { return !NamesAny(e, hidden); });
      return true;
    }
    return !NamesAny(v, hidden) && Whole(o, v);
  });
}

enum class Kind { ConnectResp, GameState };

struct KeptMessage {
  const value* element;
  const object* msg;
  Kind kind;
  size_t plan = 0;  // index into the plans, for a game state with a gameStateMessage object
  bool has_plan = false;
};

}  // namespace

void VisibilityState::Reset() {
  player_seat_id = 0;
  zones.clear();
  hidden_objects.clear();
}

bool ZoneContentsVisible(const VisibilityState& state, std::string_view zone_type,
                         int64_t owner_seat_id) {
  if (In(kPublicZoneTypes, zone_type)) return true;
  return zone_type == "ZoneType_Hand" && state.player_seat_id != 0 &&
         state.player_seat_id == owner_seat_id;
}

std::optional<ScrubbedLine> SanitizeGREEntry(VisibilityState& state, std::string_view line) {
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  boost::json::monotonic_resource arena;
  auto tree = base::json::Parse(line.substr(brace), &arena);
  if (!tree) return std::nullopt;
  return SanitizeGREEntry(state, line, *tree);
}

std::optional<ScrubbedLine> SanitizeGREEntry(VisibilityState& state, std::string_view line,
                                             const base::json::value& tree) {
  size_t brace = line.find('{');
  const object* top = tree.if_object();
  if (brace == std::string_view::npos || !top) return std::nullopt;
  const object* event = Node(top->if_contains("greToClientEvent")).Obj();
  if (!event) return std::nullopt;
  const array* messages = Node(event->if_contains("greToClientMessages")).Arr();
  if (!messages) return std::nullopt;

  std::vector<KeptMessage> kept;
  std::vector<GameStatePlan> plans;
  std::deque<IdSet> retired;  // hidden sets of earlier game states when a ConnectResp follows them
  ScrubbedLine result;
  for (const value& element : *messages) {
    const object* msg = element.if_object();
    if (!msg) continue;
    std::string_view type = StringField(*msg, "type");
    if (type == kConnectResp) {
      if (!plans.empty()) {
        const IdSet& kept_set = retired.emplace_back(state.hidden_objects);
        for (GameStatePlan& p : plans) {
          if (p.hidden == &state.hidden_objects) p.hidden = &kept_set;
        }
      }
      state.Reset();
      state.player_seat_id = FirstSeatID(*msg);
      kept.push_back({&element, msg, Kind::ConnectResp});
    } else if (type == kGameStateMessage) {
      KeptMessage k{&element, msg, Kind::GameState};
      if (const object* gsm = Node(msg->if_contains("gameStateMessage")).Obj()) {
        GameStatePlan& plan = plans.emplace_back();
        plan.gsm = gsm;
        plan.hidden = &state.hidden_objects;
        AnalyseGameState(state, plan);
        k.plan = plans.size() - 1;
        k.has_plan = true;
      }
      kept.push_back(k);
    } else {
      continue;
    }
    if (result.game_number == 0) {
      Node number = Node(element)["gameStateMessage"]["gameInfo"]["gameNumber"];
      if (number.IsNumber() && number.Num() > 0) result.game_number = number.Int();
    }
  }
  if (kept.empty()) return std::nullopt;

  std::string& out = result.text;
  out.reserve(line.size());
  out.append(line.substr(0, brace));
  auto write_messages = [&](std::string& o) {
    o += '[';
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) o += ',';
      const KeptMessage& k = kept[i];
      if (!k.has_plan) {
        base::json::AppendSorted(o, *k.element);
        continue;
      }
      WriteSortedObject(o, *k.msg, [&](std::string& m, std::string_view key, const value& v) {
        if (key == "gameStateMessage") {
          WriteGameState(m, plans[k.plan]);
          return true;
        }
        return Whole(m, v);
      });
    }
    o += ']';
  };
  WriteSortedObject(out, *top, [&](std::string& o, std::string_view key, const value& v) {
    if (key != "greToClientEvent") return Whole(o, v);
    WriteSortedObject(o, *event, [&](std::string& e, std::string_view k, const value& ev) {
      if (k == "greToClientMessages") {
        write_messages(e);
        return true;
      }
      return Whole(e, ev);
    });
    return true;
  });
  return result;
}

}  // namespace qm::gre::detail
