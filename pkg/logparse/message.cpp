/*
 * Turns the JSON of game log entries into typed game-state messages and answers questions about
 * them: which seat the player has, when a line was written, what a zone is called and which card
 * is the player's commander. Data reaches it in two forms, as a JSON tree still to be read or as a
 * model already attached to the entry, and functions that take entries handle both. States are
 * gathered in log order, then the queued ones are moved to where their ids belong. Unreadable
 * input mostly gives an empty result rather than an error.
 */
#include "pkg/logparse/message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/base/text.h"

namespace qm::logparse {

namespace {

using base::json::Node;

constexpr std::string_view kGameState = "GREMessageType_GameStateMessage";
constexpr std::string_view kQueuedGameState = "GREMessageType_QueuedGameStateMessage";

// ---- Reading one message ---------------------------------------------------

// Calls f(element) for each object element of list, without gathering them
// into a vector first.
template <class F>
void EachObject(Node list, F&& f) {
  // Arr gives null when the node is not an array, so a missing or mistyped list is treated as an
  // empty one. Elements that are not objects are skipped.
  if (const base::json::array* a = list.Arr()) {
    for (const base::json::value& e : *a) {
      if (e.is_object()) f(Node(e));
    }
  }
}

// Game objects, zones and annotations are read in one pass over their
// members: a lookup per field would scan the object once for each.
std::optional<GREZone> ParseZone(Node z) {
  GREZone zone;
  bool numbered = false;
  z.EachMember([&](std::string_view key, Node v) {
    if (base::EqualsLiteral(key, "zoneId")) {
      numbered = v.IsNumber();
      zone.zone_id = v.Int();
    } else if (base::EqualsLiteral(key, "type")) {
      zone.type = v.Str();
    } else if (base::EqualsLiteral(key, "visibility")) {
      zone.visibility = v.Str();
    } else if (base::EqualsLiteral(key, "ownerSeatId")) {
      zone.owner_seat_id = v.Int();
    } else if (base::EqualsLiteral(key, "objectInstanceIds")) {
      zone.object_instance_ids = v.Ints();
    }
  });
  // The id is the key under which the message stores the zone, so a zone without a numeric id
  // can't be kept.
  if (!numbered) return std::nullopt;
  return zone;
}

GRETurnInfo ParseTurnInfo(Node t) {
  GRETurnInfo info;
  info.turn_number = t["turnNumber"].Int();
  info.phase = t["phase"].Str();
  info.step = t["step"].Str();
  info.active_player = t["activePlayer"].Int();
  info.priority_player = t["priorityPlayer"].Int();
  info.decision_player = t["decisionPlayer"].Int();
  info.next_phase = t["nextPhase"].Str();
  info.next_step = t["nextStep"].Str();
  return info;
}

GREPlayerState ParsePlayerState(Node p) {
  GREPlayerState player;
  player.seat_id = p["seatId"].Int();
  player.life_total = p["lifeTotal"].Int();
  player.team_id = p["teamId"].Int();
  player.max_hand_size = p["maxHandSize"].Int();
  player.timer_state = p["timerState"].Str();
  player.time_remaining = p["timeRemaining"].Int();
  player.system_seat_id = p["systemSeatId"].Int();
  player.mulligan_count = p["mulliganCount"].Int();
  player.pending_message_type = p["pendingMessageType"].Str();
  // Older clients name the seat only systemSeatNumber.
  if (player.seat_id == 0 && p["systemSeatNumber"].IsNumber()) {
    player.seat_id = p["systemSeatNumber"].Int();
    // An older line with systemSeatNumber 2 ends up with both ids set to 2. A systemSeatId the
    // line did give is left alone.
    if (player.system_seat_id == 0) player.system_seat_id = player.seat_id;
  }
  return player;
}

// The zones passed in must be those of the same message and complete, since the zone's name is
// looked up in them. ParseGameStateMessage therefore reads the zones before the objects.
GREGameObject ParseGameObjectWithZones(Node o, const ZoneMap& zones) {
  GREGameObject object;
  bool zoned = false;
  o.EachMember([&](std::string_view key, Node v) {
    if (base::EqualsLiteral(key, "instanceId")) {
      object.instance_id = v.Int();
    } else if (base::EqualsLiteral(key, "grpId")) {
      object.grp_id = v.Int();
    } else if (base::EqualsLiteral(key, "ownerSeatId")) {
      object.owner_seat_id = v.Int();
    } else if (base::EqualsLiteral(key, "controllerSeatId")) {
      object.controller_seat_id = v.Int();
    } else if (base::EqualsLiteral(key, "zoneId")) {
      zoned = v.IsNumber();
      object.zone_id = v.Int();
    } else if (base::EqualsLiteral(key, "type")) {
      object.type = v.Str();
    } else if (base::EqualsLiteral(key, "cardTypes")) {
      if (const base::json::array* types = v.Arr()) {
        object.card_types.reserve(types->size());
        for (const base::json::value& t : *types) {
          if (t.is_string()) object.card_types.emplace_back(Node(t).Str());
        }
      }
    } else if (base::EqualsLiteral(key, "power")) {
      // Power and toughness are nested objects, with the number under "value".
      object.power = v["value"].Int();
    } else if (base::EqualsLiteral(key, "toughness")) {
      object.toughness = v["value"].Int();
    } else if (base::EqualsLiteral(key, "isTapped")) {
      object.is_tapped = v.Bool();
    } else if (base::EqualsLiteral(key, "attackState")) {
      object.is_attacking = v.Str() == "AttackState_Attacking";
    } else if (base::EqualsLiteral(key, "blockState")) {
      const std::string_view block = v.Str();
      // Blocking is decided by exclusion: any non-empty state other than these three counts as
      // blocking, including one this code doesn't know.
      object.is_blocking = !block.empty() && block != "BlockState_None" &&
                           block != "BlockState_Blocked" && block != "BlockState_Unblocked";
    } else if (base::EqualsLiteral(key, "counters")) {
      EachObject(v, [&](Node c) {
        Node type = c["type"];
        Node count = c["count"];
        // A counter needs both a text type and a numeric count. When a type is repeated the later
        // count replaces the earlier one; the two are not added.
        if (type.IsString() && count.IsNumber()) {
          object.counters.insert_or_assign(std::string(type.Str()), count.Int());
        }
      });
    }
  });
  // An object without a numeric zoneId keeps its default zone_name instead of being given a name
  // for an id it doesn't have.
  if (zoned) object.zone_name = GetZoneName(object.zone_id, &zones);
  return object;
}

// A detail's entry: the first valueInt32 element when that list is not
// empty (none when the element is not a number), else the first valueString
// element when it is a text.
void ReadDetail(Node d, GREAnnotation& annotation) {
  // The three members are only remembered during the pass, because "key" may come after the value
  // it names. The entry is stored once all of them are known.
  std::string_view key;
  Node ints;
  Node texts;
  d.EachMember([&](std::string_view name, Node v) {
    if (base::EqualsLiteral(name, "key")) {
      key = v.Str();
    } else if (base::EqualsLiteral(name, "valueInt32")) {
      ints = v;
    } else if (base::EqualsLiteral(name, "valueString")) {
      texts = v;
    }
  });
  if (key.empty()) return;
  // With valueInt32 [7, 8] the detail becomes 7. With valueInt32 [] and valueString ["Draw"] it
  // becomes the text. A non-empty valueInt32 whose first element is no number gives no entry, even
  // if a text is present.
  if (ints.Size() > 0 && ints.IsArray()) {
    if (ints[size_t{0}].IsNumber()) {
      annotation.details.insert_or_assign(std::string(key), ints[size_t{0}].Int());
    }
  } else if (texts.IsArray() && texts[size_t{0}].IsString()) {
    annotation.details.insert_or_assign(std::string(key), std::string(texts[size_t{0}].Str()));
  }
}

// The details are flattened from a list of key and value objects into one map, where a repeated
// key keeps its last readable value. DetailInt and DetailText read that map.
GREAnnotation ParseAnnotation(Node a) {
  GREAnnotation annotation;
  a.EachMember([&](std::string_view key, Node v) {
    if (base::EqualsLiteral(key, "id")) {
      annotation.id = v.Int();
    } else if (base::EqualsLiteral(key, "affectorId")) {
      annotation.affector_id = v.Int();
    } else if (base::EqualsLiteral(key, "affectedIds")) {
      annotation.affected_ids = v.Ints();
    } else if (base::EqualsLiteral(key, "type")) {
      if (const base::json::array* types = v.Arr()) {
        for (const base::json::value& t : *types) {
          if (t.is_string()) annotation.types.emplace_back(Node(t).Str());
        }
      }
    } else if (base::EqualsLiteral(key, "details")) {
      EachObject(v, [&](Node d) { ReadDetail(d, annotation); });
    }
  });
  return annotation;
}

// Gives nothing when the element has no gameStateMessage object. The queued flag is not set here,
// since it depends on the outer message type; both callers set it afterwards.
std::optional<GREGameStateMessage> ParseGameStateMessage(Node element, Instant time) {
  Node gsm = element["gameStateMessage"];
  if (!gsm.IsObject()) return std::nullopt;
  GREGameStateMessage message;
  message.timestamp = time;
  EachObject(gsm["zones"], [&](Node z) {
    // A zone id declared twice in one message keeps the later declaration.
    // FindPlayerCommanderArenaID repeats this rule when it reads a tree directly.
    if (auto zone = ParseZone(z)) message.zones.insert_or_assign(zone->zone_id, std::move(*zone));
  });
  // Without a turnInfo object the turn information keeps its default, which is how a message that
  // tells no turn differs from one that tells it in part.
  if (Node t = gsm["turnInfo"]; t.IsObject()) message.turn_info = ParseTurnInfo(t);
  EachObject(gsm["players"], [&](Node p) { message.players.push_back(ParsePlayerState(p)); });
  Node objects = gsm["gameObjects"];
  // The size of the list is an upper bound, as elements that are not objects are skipped.
  message.game_objects.reserve(objects.Size());
  EachObject(objects, [&](Node o) {
    message.game_objects.push_back(ParseGameObjectWithZones(o, message.zones));
  });
  Node info = gsm["gameInfo"];
  message.match_id = info["matchID"].Str();
  message.game_number = info["gameNumber"].Int();
  message.stage = info["stage"].Str();
  message.game_state_id = gsm["gameStateId"].Int();
  message.full = gsm["type"].Str() == "GameStateType_Full";
  EachObject(gsm["annotations"],
             [&](Node a) { message.annotations.push_back(ParseAnnotation(a)); });
  return message;
}

// ---- Seats -----------------------------------------------------------------

// seat_id and system_seat_id from systemSeatIds[0] when it is a number.
void TakeSeat(Node seat_ids, GREConnection& c) {
  // Without a numeric first element c is left as it was, so HasSeat can tell afterwards that no
  // seat was found.
  if (Node first = seat_ids[size_t{0}]; first.IsNumber()) {
    c.seat_id = first.Int();
    c.system_seat_id = c.seat_id;
  }
}

bool HasSeat(const GREConnection& c) { return c.seat_id != 0 || c.system_seat_id != 0; }

// Two lines' (or messages') recipient seats as one: 0 is none,
// kRecipientsDisagree stays.
int64_t CombineRecipients(int64_t a, int64_t b) {
  // For example 0 and 2 give 2, 2 and 2 give 2, and 1 and 2 give kRecipientsDisagree. Once that
  // value is reached, neither a 0 nor a further seat leads back to a plain seat.
  if (a == 0 || a == b) return b;
  if (b == 0) return a;
  return kRecipientsDisagree;
}

// The recipient seat so far with message's own added.
int64_t AddRecipient(int64_t seat, Node message) {
  // A message addressed to several seats, or to none that can be read, adds 0 and so leaves the
  // result unchanged.
  return CombineRecipients(seat, SoleRecipientSeat(message).value_or(0));
}

// Tries three places in order: a ConnectResp inside the engine's message list, a connectResp at
// the top level, and the room's reserved players by name. The first one that yields a seat other
// than 0 wins.
std::optional<GREConnection> SeatOfEntry(Node json, std::string_view player_name) {
  for (Node m : json["greToClientEvent"]["greToClientMessages"].Objects()) {
    if (m["type"].Str() != "GREMessageType_ConnectResp") continue;
    GREConnection c;
    TakeSeat(m["systemSeatIds"], c);
    if (Node team = m["connectResp"]["teamId"]; team.IsNumber()) c.team_id = team.Int();
    if (HasSeat(c)) return c;
  }
  if (Node resp = json["connectResp"]; resp.Exists()) {
    // A top-level connectResp that is not an object ends the search, without trying the player's
    // name. An object without a seat lets it go on.
    if (!resp.IsObject()) return std::nullopt;
    GREConnection c;
    TakeSeat(resp["systemSeatIds"], c);
    c.team_id = resp["teamId"].Int();
    if (HasSeat(c)) return c;
  }
  // An empty name means that the caller doesn't want a search by name. Without this stop it would
  // match a reserved player whose name is an empty text.
  if (player_name.empty()) return std::nullopt;
  Node reserved =
      json["matchGameRoomStateChangedEvent"]["gameRoomInfo"]["gameRoomConfig"]["reservedPlayers"];
  for (Node p : reserved.Objects()) {
    if (!p["playerName"].IsString() || p["playerName"].Str() != player_name) continue;
    GREConnection c;
    c.seat_id = p["systemSeatId"].Int();
    c.system_seat_id = c.seat_id;
    c.team_id = p["teamId"].Int();
    if (HasSeat(c)) return c;
    // The first player with the name decides. If he has no seat, a later one of the same name is
    // not tried.
    break;
  }
  return std::nullopt;
}

// ---- Zone names ------------------------------------------------------------

constexpr std::pair<std::string_view, std::string_view> kZoneTypeNames[] = {
    {"ZoneType_Hand", "hand"},
    {"ZoneType_Exile", "exile"},
    {"ZoneType_Limbo", "limbo"},
    {"ZoneType_Stack", "stack"},
    {"ZoneType_Command", "command"},
    {"ZoneType_Library", "library"},
    {"ZoneType_Pending", "pending"},
    {"ZoneType_Revealed", "revealed"},
    {"ZoneType_Graveyard", "graveyard"},
    {"ZoneType_Sideboard", "sideboard"},
    {"ZoneType_Suppressed", "suppressed"},
    {"ZoneType_Battlefield", "battlefield"},
};

// The fallback names of the fixed zone ids 18..38; empty where none.
constexpr int64_t kFirstFixedZone = 18;
// The index is the zone id minus 18, so zone 31 is entry 13, "hand". Entries must not be added or
// removed in the middle, as all later ids would shift. Ids 20 to 23 have no name.
constexpr std::array<std::string_view, 21> kZoneIDNames = {
    "revealed",
    "revealed",
    "",
    "",
    "",
    "",
    "suppressed",
    "pending",
    "command",
    "stack",
    "battlefield",
    "exile",
    "limbo",
    "hand",
    "library",
    "graveyard",
    "sideboard",
    "hand",
    "library",
    "graveyard",
    "sideboard",
};

// A type missing from the table loses its prefix but keeps its case: "ZoneType_Foo" gives "Foo".
// The bare prefix is returned whole, not as an empty name. In these cases the result points into
// the argument, so it is valid no longer than the text passed in.
std::string_view ZoneTypeToReadableName(std::string_view type) {
  for (const auto& [engine, name] : kZoneTypeNames) {
    if (type == engine) return name;
  }
  constexpr std::string_view kPrefix = "ZoneType_";
  if (type.size() > kPrefix.size() && type.starts_with(kPrefix)) {
    return type.substr(kPrefix.size());
  }
  return type;
}

std::string_view ZoneIDToName(int64_t zone_id) {
  // The range is checked before the subtraction and the cast, so a negative or huge id never
  // becomes an index.
  if (zone_id >= kFirstFixedZone && zone_id < kFirstFixedZone + int64_t{kZoneIDNames.size()}) {
    std::string_view name = kZoneIDNames[static_cast<size_t>(zone_id - kFirstFixedZone)];
    if (!name.empty()) return name;
  }
  return "unknown";
}

// ---- Entry times -------------------------------------------------------------

// Reads min_digits to max_digits decimal digits of s at pos; advances pos.
bool ReadNumber(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits, int& out) {
  // pos and out change only on success. Digits beyond max_digits are left in place, where the next
  // Expect or the end check fails on them. The callers ask for four digits at most, so v can't
  // overflow.
  size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max_digits && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min_digits) return false;
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table. ReadLocalDateTime tests the month first
// in its condition, and the short circuit keeps a bad one from getting here.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD H:MM:SS[.frac]" as local time; nullopt unless it matches whole.
std::optional<Instant> ReadLocalDateTime(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!ReadNumber(s, pos, 4, 4, year) || !Expect(s, pos, '-') || !ReadNumber(s, pos, 2, 2, month) ||
      !Expect(s, pos, '-') || !ReadNumber(s, pos, 2, 2, day) || !Expect(s, pos, ' ') ||
      !ReadNumber(s, pos, 1, 2, hour) || !Expect(s, pos, ':') ||
      !ReadNumber(s, pos, 2, 2, minute) || !Expect(s, pos, ':') ||
      !ReadNumber(s, pos, 2, 2, second)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100,000,000 nanoseconds and each further one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so a longer fraction is
    // cut off, not rounded.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits beyond nanoseconds add 0
      scale /= 10;
      ++pos;
    }
    // A separator with no digit after it is refused.
    if (pos == start) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // These ranges are checked here because mktime would quietly carry them over, turning 31 April
  // into 1 May.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date. A 0
  // would claim standard time and shift summer times by the saving.
  tm.tm_isdst = -1;
  // mktime reads the machine's zone (TZ); four-digit years always fit time_t.
  const time_t secs = std::mktime(&tm);
  // A nanosecond instant spans only 1677 to 2262: a date outside is no time.
  const __int128 total = static_cast<__int128>(secs) * 1'000'000'000 + nanos;
  // The sum is made in 128 bits because a late year doesn't fit in 64: the year 9999 is about
  // 2.5e20 nanoseconds, while int64_t ends near 9.2e18. The narrowing cast below relies on this
  // check.
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return Instant(std::chrono::nanoseconds(static_cast<int64_t>(total)));
}

// 2009-12-31 23:59:59.999 UTC: entry times must be later.
constexpr int64_t kMinEpochMillis = 1262303999999;
// The last millisecond a 64-bit nanosecond instant holds.
constexpr int64_t kMaxEpochMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
// 100-nanosecond ticks from 0001-01-01 to the Unix epoch, and to 2010-01-01.
constexpr int64_t kTicksAtEpoch = 621355968000000000;
// The added 1 turns the last millisecond of 2009 into the first of 2010, and a millisecond has
// 10,000 ticks. The result is 633979008000000000, far above kMaxEpochMillis, so a number can't be
// valid both as milliseconds and as ticks.
constexpr int64_t kTicksAt2010 = kTicksAtEpoch + (kMinEpochMillis + 1) * 10'000;
// A tick is 100 nanoseconds, so dividing the largest nanosecond count by 100 gives the last tick
// whose conversion in EpochMillisField still fits.
constexpr int64_t kMaxTicks = kTicksAtEpoch + std::numeric_limits<int64_t>::max() / 100;

// Accepts a JSON number or a text that is a decimal integer from end to end.
std::optional<int64_t> ReadInteger(Node value) {
  if (value.IsNumber()) return value.Int();
  if (!value.IsString()) return std::nullopt;
  std::string_view text = value.Str();
  // from_chars takes a '-' but not a '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" leaves an empty text and "++5" leaves a second sign; both are refused. The empty
  // test has to come first, since front must not be called on an empty view.
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The second test refuses trailing characters, as in "12ms", where from_chars stops after the 12
  // without an error. A value too large for 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- Public ------------------------------------------------------------------

bool MakesPlays(std::string_view type) {
  // An object whose type is not given counts as a card. IsDeckCard keeps that rule but leaves out
  // tokens.
  return type.empty() || type == "GameObjectType_Card" || type == "GameObjectType_Token";
}

bool IsDeckCard(std::string_view type) { return type.empty() || type == "GameObjectType_Card"; }

bool GREAnnotation::HasType(std::string_view type) const {
  for (const std::string& t : types) {
    if (t == type) return true;
  }
  return false;
}

std::optional<int64_t> GREAnnotation::DetailInt(std::string_view key) const {
  auto it = details.find(key);
  // A detail of the other kind is treated like a missing one: there is no conversion from text to
  // number here, nor from number to text in DetailText.
  if (it == details.end() || !std::holds_alternative<int64_t>(it->second)) return std::nullopt;
  return std::get<int64_t>(it->second);
}

std::optional<std::string_view> GREAnnotation::DetailText(std::string_view key) const {
  auto it = details.find(key);
  if (it == details.end() || !std::holds_alternative<std::string>(it->second)) {
    return std::nullopt;
  }
  // The view points into this annotation's map, so it must not outlive the annotation or a change
  // to that entry.
  return std::string_view(std::get<std::string>(it->second));
}

// Reads everything a line can say about the game in one go: its time, its connection, its
// recipient and its states. The connection is looked up with an empty name, so reserved players
// are not considered.
GRELine ReadGRELine(const LogEntry& entry) {
  GRELine line;
  line.timestamp = detail::GreEntryTimestamp(entry);
  const Node json = entry.Json();
  line.connection = SeatOfEntry(json, "");
  for (Node m : json["greToClientEvent"]["greToClientMessages"].Objects()) {
    // This comes before the type filter because messages that carry no game state also name their
    // recipient.
    line.recipient_seat = AddRecipient(line.recipient_seat, m);
    const std::string_view type = m["type"].Str();
    if (!IsGameStateMessageType(type)) continue;
    if (auto message = ParseGameStateMessage(m, line.timestamp)) {
      message->queued = type == kQueuedGameState;
      line.states.push_back(std::move(*message));
    }
  }
  return line;
}

std::optional<GREConnection> GetPlayerSeatIDByName(const std::vector<LogEntry>& entries,
                                                   std::string_view player_name) {
  for (const LogEntry& entry : entries) {
    if (!entry.is_json) continue;
    // An entry with a model answers with the connection stored there, and its tree is not
    // searched. Without one the search moves to the next entry, so player_name has an effect only
    // on entries that have no model.
    if (entry.model) {
      if (entry.model->connection) return entry.model->connection;
      continue;
    }
    if (auto c = SeatOfEntry(entry.Json(), player_name)) return c;
  }
  return std::nullopt;
}

std::optional<GREConnection> GetPlayerSeatID(const std::vector<LogEntry>& entries) {
  return GetPlayerSeatIDByName(entries, "");
}

// A seat is a whole number from 1 up: 2 and 2.0 are accepted, while 0, -1 and 1.5 are not. The
// range test is written as a negation so that NaN, for which each comparison is false, is refused
// too.
std::optional<int64_t> SeatNumber(Node value) {
  if (!value.IsNumber()) return std::nullopt;
  const double d = value.Num();
  // Below 2^63, so that the seat fits.
  if (!(d >= 1 && d < 9223372036854775808.0) || d != std::trunc(d)) return std::nullopt;
  return value.Int();
}

std::optional<int64_t> SoleRecipientSeat(Node message) {
  const Node seats = message["systemSeatIds"];
  // A message sent to both seats doesn't show whose log this is, so exactly one entry is required.
  if (seats.Size() != 1 || !seats.IsArray()) return std::nullopt;
  return SeatNumber(seats[size_t{0}]);
}

std::optional<GREConnection> GetRecipientSeatID(const std::vector<LogEntry>& entries) {
  int64_t seat = 0;
  for (const LogEntry& entry : entries) {
    if (!entry.is_json) continue;
    int64_t line_seat = 0;
    if (entry.model) {
      line_seat = entry.model->recipient_seat;
    } else {
      for (Node m : entry.Json()["greToClientEvent"]["greToClientMessages"].Objects()) {
        line_seat = AddRecipient(line_seat, m);
      }
    }
    seat = CombineRecipients(seat, line_seat);
    // A disagreement can't be undone by later entries, so the search may stop here.
    if (seat == kRecipientsDisagree) return std::nullopt;
  }
  if (seat == 0) return std::nullopt;
  // Recipients say nothing about the team, so it is set to 0. Callers must not take it for a known
  // team.
  return GREConnection{seat, seat, 0};
}

namespace {

// Hands each game state of an entry's tree, in message order, to add.
template <class Add>
void ReadTreeStates(const LogEntry& entry, Add&& add) {
  Node list = entry.Json()["greToClientEvent"]["greToClientMessages"];
  // Most of the work is skipped for an entry without engine messages: the time is read only after
  // this check, and once for all the states of the entry.
  if (!list.IsArray()) return;
  const Instant time = detail::GreEntryTimestamp(entry);
  for (Node m : list.Objects()) {
    std::string_view type = m["type"].Str();
    if (!IsGameStateMessageType(type)) continue;
    if (auto message = ParseGameStateMessage(m, time)) {
      message->queued = type == kQueuedGameState;
      add(std::move(*message));
    }
  }
}

// The game states of entries, in order, before the queued ones are placed;
// take(entry) moves an entry's model states out instead of copying them.
template <class Take>
std::vector<GREGameStateMessage> CollectStates(const std::vector<LogEntry>& entries, Take take) {
  // Sized once: a game's states run to megabytes, and each regrowth would
  // move them all into fresh pages.
  size_t count = 0;
  for (const LogEntry& entry : entries) {
    // An entry without a model is counted as one state, whatever its tree holds. The sum is only a
    // size to reserve, so an estimate is enough.
    count += entry.is_json && entry.model ? entry.model->states.size() : 1;
  }
  std::vector<GREGameStateMessage> messages;
  messages.reserve(count);
  for (const LogEntry& entry : entries) {
    if (!entry.is_json) continue;
    if (entry.model) {
      std::vector<GREGameStateMessage>& states = entry.model->states;
      // take is asked per entry, so a single list can hold models that are emptied and models that
      // are copied.
      if (take(entry)) {
        std::move(states.begin(), states.end(), std::back_inserter(messages));
        // The moved-from states are removed, so the model doesn't go on listing messages whose
        // contents are gone.
        states.clear();
      } else {
        messages.insert(messages.end(), states.begin(), states.end());
      }
      continue;
    }
    ReadTreeStates(entry, [&](GREGameStateMessage m) { messages.push_back(std::move(m)); });
  }
  return messages;
}

}  // namespace

// Leaves the entries as they were: take always refuses, so model states are copied. The queued
// states are placed after all entries are gathered, because a state may belong next to one from
// another line.
std::vector<GREGameStateMessage> ParseGREMessages(const std::vector<LogEntry>& entries) {
  std::vector<GREGameStateMessage> messages =
      CollectStates(entries, [](const LogEntry&) { return false; });
  detail::PlaceQueuedStates(messages);
  return messages;
}

// The caller gives up the entries: a model held by one entry alone loses its states here, and a
// second parse of the same list would not find them. A shared model is copied, so its other
// holders notice nothing.
std::vector<GREGameStateMessage> ParseGREMessages(std::vector<LogEntry>&& entries) {
  // A model no other entry shares is the caller's to empty.
  std::vector<GREGameStateMessage> messages =
      CollectStates(entries, [](const LogEntry& e) { return e.model.use_count() == 1; });
  detail::PlaceQueuedStates(messages);
  return messages;
}

// Returns the first match in log order. It doesn't place queued states first, which lets it stop
// early without building any message from a tree.
std::optional<int64_t> FindPlayerCommanderArenaID(const std::vector<LogEntry>& entries,
                                                  const std::optional<GREConnection>& connection) {
  if (!connection) return std::nullopt;
  for (const LogEntry& entry : entries) {
    if (!entry.is_json) continue;
    if (entry.model) {
      for (const GREGameStateMessage& m : entry.model->states) {
        for (const GREGameObject& o : m.game_objects) {
          // zone_name is set from the message's own zones, as below.
          if (o.grp_id != 0 && IsDeckCard(o.type) && o.controller_seat_id == connection->seat_id &&
              o.zone_name == "command") {
            return o.grp_id;
          }
        }
      }
      continue;
    }
    for (Node m : entry.Json()["greToClientEvent"]["greToClientMessages"].Objects()) {
      if (!IsGameStateMessageType(m["type"].Str())) continue;
      Node gsm = m["gameStateMessage"];
      if (!gsm.IsObject()) continue;
      // The message's zone types by id, the later of a repeated id winning,
      // as the message model names them; read once, at the first candidate.
      std::optional<std::unordered_map<int64_t, std::string_view>> zone_types;
      for (Node o : gsm["gameObjects"].Objects()) {
        const Node zone_id = o["zoneId"];
        // The cheap conditions on the object come first, so the zones are read only for a player's
        // card that has an id and a numeric zone. They mirror the test on the model above, and a
        // change to one has to be made in the other.
        if (!zone_id.IsNumber() || o["grpId"].Int() == 0 || !IsDeckCard(o["type"].Str()) ||
            o["controllerSeatId"].Int() != connection->seat_id) {
          continue;
        }
        if (!zone_types) {
          zone_types.emplace();
          for (Node z : gsm["zones"].Objects()) {
            if (z["zoneId"].IsNumber()) (*zone_types)[z["zoneId"].Int()] = z["type"].Str();
          }
        }
        auto zone = zone_types->find(zone_id.Int());
        // A zone declared in the message is named by its type, and the fixed id is used only if
        // the message doesn't declare it. GetZoneName follows the same order for parsed messages.
        const std::string_view name = zone != zone_types->end()
                                          ? ZoneTypeToReadableName(zone->second)
                                          : ZoneIDToName(zone_id.Int());
        if (name == "command") return o["grpId"].Int();
      }
    }
  }
  return std::nullopt;
}

bool IsGameStateMessageType(std::string_view type) {
  return type == kGameState || type == kQueuedGameState;
}

// Holds pointers and copies no state. The vector must outlive the list and must not grow or be
// reordered meanwhile, or the pointers would refer to the wrong state or to none.
StateList::StateList(const std::vector<GREGameStateMessage>& states) {
  refs_.reserve(states.size());
  for (const GREGameStateMessage& m : states) refs_.push_back(&m);
}

StateList::StateList(iterator first, iterator last) : refs_(first.base(), last.base()) {}

std::string_view GetZoneName(int64_t zone_id, const ZoneMap* zones) {
  const GREZone* zone = nullptr;
  if (zones) {
    if (auto it = zones->find(zone_id); it != zones->end()) zone = &it->second;
  }
  return detail::ZoneNameOf(zone_id, zone);
}

namespace detail {

std::string_view ZoneNameOf(int64_t zone_id, const GREZone* zone) {
  // The declared type wins over the fixed id, even when it is empty, in which case the name is
  // empty as well.
  return zone ? ZoneTypeToReadableName(zone->type) : ZoneIDToName(zone_id);
}

namespace {

// The positions of messages in the order PlaceQueuedStates gives them (the
// dropped ones left out); nullopt when no state is queued, so the order
// stays.
std::optional<std::vector<size_t>> QueuedPlacement(const StateList& messages) {
  // Queued states wait until a plain state with a higher id arrives and are then put before it.
  // For example plain 5, queued 8, queued 7, plain 9 at positions 0 to 3 give the order 0, 2, 1,
  // 3, that is ids 5, 7, 8, 9.
  if (std::none_of(messages.begin(), messages.end(),
                   [](const GREGameStateMessage& m) { return m.queued; })) {
    return std::nullopt;
  }
  std::vector<size_t> placed;
  placed.reserve(messages.size());
  std::vector<size_t> waiting;       // queued, by gameStateId
  std::unordered_set<int64_t> seen;  // every id so far
  // Kept apart from seen because the two kinds of repeat differ: a plain state is dropped if its
  // id came as a queued one, but not if it came as a plain one.
  std::unordered_set<int64_t> queued_ids;
  int64_t last_plain = 0;
  std::string match_id;  // of the game so far, as far as its states say
  int64_t game_number = 0;
  auto id_of = [&](size_t i) { return messages[i].game_state_id; };
  // Lets the waiting states with an id below `below` go (all of them
  // without a bound).
  auto release = [&](std::optional<int64_t> below) {
    // The binary search needs waiting to be sorted by id, which the insertion below ensures. The
    // part released is therefore always at the front.
    auto end = below ? std::partition_point(waiting.begin(), waiting.end(),
                                            [&](size_t w) { return id_of(w) < *below; })
                     : waiting.end();
    placed.insert(placed.end(), waiting.begin(), end);
    waiting.erase(waiting.begin(), end);
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const GREGameStateMessage& m = messages[i];
    const int64_t id = m.game_state_id;
    // Ids start again with each game.
    const bool other_match = !m.match_id.empty() && !match_id.empty() && m.match_id != match_id;
    const bool other_game = m.game_number > 0 && game_number > 0 && m.game_number != game_number;
    // The old game's waiting states are released before anything of the new game is placed. The
    // ids are then forgotten, because otherwise the new game's low ids would be taken for repeats
    // and its states dropped.
    if (other_match || other_game) {
      release(std::nullopt);
      seen.clear();
      queued_ids.clear();
      last_plain = 0;
    }
    // Many states name neither match nor game, so the last values given are kept. A state that
    // says nothing is taken as part of the running game.
    if (!m.match_id.empty()) match_id = m.match_id;
    if (m.game_number > 0) game_number = m.game_number;
    if (m.queued) {
      // Without a positive id there is nothing to sort by, so the state stays where the log has
      // it.
      if (id <= 0) {
        placed.push_back(i);
        continue;
      }
      // A queued state is dropped when its id was already seen in this game, whether as a plain or
      // as a queued one.
      if (!seen.insert(id).second) continue;
      queued_ids.insert(id);
      auto at = std::upper_bound(waiting.begin(), waiting.end(), id,
                                 [&](int64_t v, size_t w) { return v < id_of(w); });
      waiting.insert(at, i);
      continue;
    }
    if (id > 0) {
      // The queued copy came first and stands for both, so the plain repeat is skipped. It doesn't
      // release anything either.
      if (queued_ids.contains(id)) continue;
      seen.insert(id);
      // An id lower than the last plain one means that the numbering went back. After plain 40, a
      // plain 12 would leave a waiting 41 behind for long, so everything waiting is released ahead
      // of it. Otherwise only lower ids go.
      release(id < last_plain ? std::nullopt : std::optional<int64_t>(id));
      last_plain = id;
    }
    placed.push_back(i);
  }
  // States still waiting when the window ends had no later plain state to release them; they go
  // last, in order of id.
  release(std::nullopt);
  return placed;
}

}  // namespace

void PlaceQueuedStates(std::vector<GREGameStateMessage>& messages) {
  const std::optional<std::vector<size_t>> order = QueuedPlacement(StateList(messages));
  if (!order) return;
  std::vector<GREGameStateMessage> placed;
  placed.reserve(order->size());
  // Each position occurs at most once in the order, so no state is moved from twice. Dropped
  // states stay behind and go with the old vector.
  for (size_t i : *order) placed.push_back(std::move(messages[i]));
  messages = std::move(placed);
}

void PlaceQueuedStates(StateList& messages) {
  const std::optional<std::vector<size_t>> order = QueuedPlacement(messages);
  if (!order) return;
  StateList placed;
  placed.reserve(order->size());
  // Only references are rearranged here. Dropped states disappear from the list but remain in
  // their owner.
  for (size_t i : *order) placed.push_back(messages[i]);
  messages = std::move(placed);
}

// Gives the same states in the same order as ParseGREMessages, but without copying those of a
// model. The list refers into the entries and into owned, so both must outlive it and the models
// must stay unchanged.
StateList WindowStates(const std::vector<LogEntry>& entries,
                       std::deque<GREGameStateMessage>& owned) {
  size_t count = 0;
  for (const LogEntry& entry : entries) {
    count += entry.is_json && entry.model ? entry.model->states.size() : 1;
  }
  StateList states;
  states.reserve(count);
  for (const LogEntry& entry : entries) {
    if (!entry.is_json) continue;
    if (entry.model) {
      for (const GREGameStateMessage& m : entry.model->states) states.push_back(m);
      continue;
    }
    ReadTreeStates(entry, [&](GREGameStateMessage m) {
      // States read from a tree have no other owner. A deque keeps its elements in place when more
      // are appended, so the reference taken on the next line stays valid; a vector could move
      // them.
      owned.push_back(std::move(m));
      states.push_back(owned.back());
    });
  }
  PlaceQueuedStates(states);
  return states;
}

// A model's time is taken as it is. Otherwise the line's own timestamp is tried, then the JSON
// field, and a timestamp that can't be parsed falls through to the next source. The epoch itself
// stands for an unknown time.
Instant GreEntryTimestamp(const LogEntry& entry) {
  if (entry.model) return entry.model->timestamp;
  if (!entry.timestamp.empty()) {
    if (auto t = ParseLogTimestamp(entry.timestamp)) return *t;
  }
  if (entry.is_json) {
    if (auto t = EpochMillisField(entry.Json()["timestamp"])) return *t;
  }
  return Instant{};
}

base::Result<Instant> ParseLogTimestamp(std::string_view text) {
  // The last two fields, found from the end.
  std::string_view rest = base::TrimSpace(text);
  // Searching from the end lets any text precede the date: "[Log] 2024-03-05 9:07:01" gives the
  // time "9:07:01" and then the date "2024-03-05". A single field is an error.
  size_t cut = rest.find_last_of(base::kAsciiSpace);
  if (cut == std::string_view::npos) return base::Fail(base::Error("invalid timestamp format"));
  const std::string_view time = rest.substr(cut + 1);
  rest = base::TrimSpace(rest.substr(0, cut));
  cut = rest.find_last_of(base::kAsciiSpace);
  const std::string_view date = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  // The two fields are joined again with exactly one space, which is what ReadLocalDateTime
  // expects, whatever amount of white space stood between them.
  std::string joined;
  joined.reserve(date.size() + 1 + time.size());
  joined.append(date).append(" ").append(time);
  if (auto t = ReadLocalDateTime(joined)) return *t;
  return base::Fail(base::Errorf("unable to parse timestamp: {}", text));
}

// The unit isn't given, so the size of the number decides between milliseconds since 1970 and
// ticks since the year 1. A number in neither range is no time.
std::optional<Instant> EpochMillisField(Node value) {
  const std::optional<int64_t> v = ReadInteger(value);
  if (!v) return std::nullopt;
  if (*v > kMinEpochMillis && *v <= kMaxEpochMillis) {
    return Instant(std::chrono::milliseconds(*v));
  }
  if (*v >= kTicksAt2010 && *v <= kMaxTicks) {
    // The subtraction comes first, leaving ticks since 1970. Multiplying the raw value by 100
    // would overflow 64 bits, while the bound kMaxTicks keeps this product within them.
    return Instant(std::chrono::nanoseconds((*v - kTicksAtEpoch) * 100));
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace qm::logparse
