#include "pkg/logparse/plays.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qm::logparse {

namespace {

using detail::SeatSide;

// What a zone-transfer annotation's "category" reports. An empty to is the
// affected object's own zone.
struct CategoryAction {
  std::string_view category;
  std::string_view action;
  std::string_view from;
  std::string_view to;
};

constexpr CategoryAction kZoneTransferCategoryActions[] = {
    {"CastSpell", "cast_spell", "hand", "stack"},
    {"PlayLand", "land_drop", "hand", "battlefield"},
    {"Resolve", "resolve_spell", "stack", ""},
    {"Put", "enter_battlefield", "", ""},
    {"Exile", "exile", "", ""},
    {"Discard", "to_graveyard", "", ""},
    {"Destroy", "to_graveyard", "", ""},
    {"Mill", "to_graveyard", "", ""},
    {"Sacrifice", "to_graveyard", "", ""},
    {"Return", "zone_change", "", ""},
    {"Surveil", "zone_change", "", ""},
};

const CategoryAction* FindCategory(std::string_view category) {
  for (const CategoryAction& row : kZoneTransferCategoryActions) {
    if (row.category == category) return &row;
  }
  return nullptr;
}

constexpr std::pair<std::string_view, std::string_view> kPhases[] = {
    {"Phase_Beginning", "Beginning"}, {"Phase_Main1", "Main1"},   {"Phase_Combat", "Combat"},
    {"Phase_Main2", "Main2"},         {"Phase_Ending", "Ending"},
};

constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
    {"Step_Upkeep", "Upkeep"},
    {"Step_Draw", "Draw"},
    {"Step_BeginCombat", "BeginCombat"},
    {"Step_DeclareAttack", "DeclareAttackers"},
    {"Step_DeclareBlock", "DeclareBlockers"},
    {"Step_CombatDamage", "CombatDamage"},
    {"Step_FirstStrikeDamage", "FirstStrikeDamage"},
    {"Step_EndCombat", "EndCombat"},
    {"Step_End", "EndStep"},
    {"Step_Cleanup", "Cleanup"},
};

template <size_t N>
std::string_view Shorten(const std::pair<std::string_view, std::string_view> (&table)[N],
                         std::string_view text) {
  for (const auto& [engine, name] : table) {
    if (text == engine) return name;
  }
  return text;
}

bool IsLibraryZoneID(int64_t zone_id) { return zone_id == 32 || zone_id == 36; }

// A "Mill" out of a library: its cards were never in play, so no play.
bool IsMillFromLibrary(const GREAnnotation& a) {
  if (a.DetailText("category") != "Mill") return false;
  std::optional<int64_t> src = a.DetailInt("zone_src");
  return src && IsLibraryZoneID(*src);
}

// The play fields every kind takes from its message.
GamePlayEvent PlayFrom(const GREGameStateMessage& m, std::string_view side,
                       std::string_view action) {
  GamePlayEvent play;
  play.match_id = m.match_id;
  play.game_number = m.game_number;
  play.turn_number = m.Turn();
  if (m.turn_info) {
    play.phase = detail::NormalizePhase(m.turn_info->phase);
    play.step = detail::NormalizeStep(m.turn_info->step);
  }
  play.player_type = side;
  play.action_type = action;
  play.timestamp = m.timestamp;
  return play;
}

// The derivation over one window: its tables, filled as the messages go by.
class Window {
 public:
  // messages are one game's: those of another game share none of its tables.
  Window(const StateList& messages, const std::optional<GREConnection>& connection)
      : messages_(messages), connection_(connection), start_seen_(detail::GameStartSeen(messages)) {
    for (size_t i = 0; i < messages_.size(); ++i) {
      const GREGameStateMessage& m = messages_[i];
      for (const auto& [id, zone] : m.zones) {
        zones_[id] = &zone;
        first_declared_.try_emplace(id, i);
      }
      for (const GREAnnotation& a : m.annotations) {
        if (IsMillFromLibrary(a)) milled_.insert(a.affected_ids.begin(), a.affected_ids.end());
      }
    }
  }

  // Appends the window's plays and counter changes to result.
  void Run(GamePlaysResult& result) {
    // The first message is the starting board: it seeds every table.
    const GREGameStateMessage& first = messages_.front();
    FollowIdChanges(first);
    Record(first);
    turn_ = std::max<int64_t>(first.Turn(), 0);
    // Most messages carry no game information: a window's game is the one
    // any of its messages names.
    game_ = GameOf(messages_);
    int64_t first_turn = turn_;
    for (const GREGameObject& o : first.game_objects) {
      if (o.is_attacking) attacked_.insert({o.instance_id, turn_});
      if (o.is_blocking) blocked_.insert({o.instance_id, turn_});
    }
    for (size_t i = 1; i < messages_.size(); ++i) {
      const GREGameStateMessage& p = messages_[i - 1];
      const GREGameStateMessage& c = messages_[i];
      if (c.Turn() > 0) {
        if (turn_ == 0) {
          CarryIntoFirstTurn(c.Turn());
          // Moves made before the window learnt its turn are that turn's.
          if (first_turn == 0) first_turn = c.Turn();
          for (size_t at : turn_unknown_) plays_[at].turn_number = c.Turn();
          turn_unknown_.clear();
        }
        turn_ = c.Turn();
      }
      if (c.game_number > 0) game_ = c.game_number;
      DetectLifeChanges(p, c);
      FollowIdChanges(c);
      DetectZoneChanges(c, i);
      DetectCombat(c, &GREGameObject::is_attacking, "attack", attacked_);
      DetectCombat(c, &GREGameObject::is_blocking, "block", blocked_);
      if (c.Turn() > 0) {
        std::vector<CounterChangeEvent> changes = detail::DetectCounterChanges(p, c, connection_);
        result.counter_changes.insert(result.counter_changes.end(),
                                      std::make_move_iterator(changes.begin()),
                                      std::make_move_iterator(changes.end()));
      }
      Record(c);
      ExtractAnnotationPlays(c, turn_, game_);
    }
    // Last, as their place has always been, but on the first message's own turn.
    ExtractAnnotationPlays(first, first_turn, first.game_number > 0 ? first.game_number : game_);
    std::erase_if(plays_, [](const GamePlayEvent& p) { return p.sequence_number < 0; });
    for (GamePlayEvent& play : plays_) {
      play.sequence_number = static_cast<int64_t>(result.plays.size());
      result.plays.push_back(std::move(play));
    }
  }

  // The first positive game number of messages; 0 when none names one.
  static int64_t GameOf(const StateList& messages) {
    for (const GREGameStateMessage& m : messages) {
      if (m.game_number > 0) return m.game_number;
    }
    return 0;
  }

 private:
  struct Known {
    int64_t grp = 0;
    int64_t controller = 0;
    int64_t zone = 0;
    const std::string* type = nullptr;
  };

  std::string_view ZoneName(int64_t zone_id) const {
    auto it = zones_.find(zone_id);
    return detail::ZoneNameOf(zone_id, it == zones_.end() ? nullptr : it->second);
  }

  std::string_view Side(int64_t seat) const { return SeatSide(seat, connection_); }

  // Where an object first seen was all along, as far as the window knows: a
  // library (of either seat, by the zone's type), or a zone no message up to
  // message `at` has declared.
  bool UnknownOriginZone(int64_t zone_id, size_t at) const {
    auto declared = first_declared_.find(zone_id);
    if (declared == first_declared_.end() || declared->second > at) return true;
    return zones_.at(zone_id)->type == "ZoneType_Library";
  }

  void Append(GamePlayEvent play, const GREGameStateMessage& from) {
    play.sequence_number = static_cast<int64_t>(plays_.size());
    if (play.game_number == 0) play.game_number = game_;
    if (play.turn_number == 0) play.turn_number = turn_;
    if (play.turn_number == 0 && !from.turn_info) turn_unknown_.push_back(plays_.size());
    plays_.push_back(std::move(play));
  }

  // Objects, life totals and zone contents of m, as the state before the next message.
  void Record(const GREGameStateMessage& m) {
    for (const GREGameObject& o : m.game_objects) {
      known_[o.instance_id] = {o.grp_id, o.controller_seat_id, o.zone_id, &o.type};
    }
    for (const GREPlayerState& p : m.players) life_[p.seat_id] = p.life_total;
    for (const auto& [id, zone] : m.zones) {
      for (int64_t instance : zone.object_instance_ids) listed_in_[instance] = id;
    }
  }

  // Notes m's id changes, the objects its annotations say arrive, and where
  // its zone transfers say their cards came from (the last resort for a card
  // whose earlier zone the window never showed).
  void FollowIdChanges(const GREGameStateMessage& m) {
    for (const GREAnnotation& a : m.annotations) {
      if (a.HasType("AnnotationType_ZoneTransfer") || a.HasType("AnnotationType_TokenCreated")) {
        arrived_.insert(a.affected_ids.begin(), a.affected_ids.end());
      }
      if (!a.HasType("AnnotationType_ObjectIdChanged")) continue;
      std::optional<int64_t> from = a.DetailInt("orig_id");
      std::optional<int64_t> to = a.DetailInt("new_id");
      if (to) arrived_.insert(*to);
      if (!from || !to || *from == *to) continue;
      if (auto it = origin_.find(*to); it != origin_.end() && it->second == *from) continue;
      // An id given again: what its earlier object did is not the new one's.
      if (origin_.contains(*to) || known_.contains(*to) || listed_in_.contains(*to)) Forget(*to);
      origin_[*to] = *from;
      successor_[*from] = *to;
      retired_.insert(*from);
    }
    for (const GREAnnotation& a : m.annotations) {
      if (!a.HasType("AnnotationType_ZoneTransfer")) continue;
      if (std::optional<int64_t> src = a.DetailInt("zone_src")) {
        for (int64_t instance : a.affected_ids) transfer_src_.try_emplace(instance, *src);
      }
    }
  }

  // Everything the window knows of an instance id.
  void Forget(int64_t instance) {
    known_.erase(instance);
    listed_in_.erase(instance);
    origin_.erase(instance);
    retired_.erase(instance);
    successor_.erase(instance);
    transfer_src_.erase(instance);
    seen_.erase(instance);
    cast_at_.erase(instance);
    std::erase_if(attacked_, [&](const auto& r) { return r.first == instance; });
    std::erase_if(blocked_, [&](const auto& r) { return r.first == instance; });
  }

  bool Seen(int64_t instance, int64_t turn, std::string_view action) const {
    auto it = seen_.find(instance);
    return it != seen_.end() && it->second.contains({turn, std::string(action)});
  }
  void MarkSeen(int64_t instance, int64_t turn, std::string_view action) {
    seen_[instance].insert({turn, std::string(action)});
  }

  // The cast a player backed out of is no cast: its play is withdrawn.
  void WithdrawCast(int64_t instance) {
    auto it = cast_at_.find(instance);
    if (it == cast_at_.end()) return;
    GamePlayEvent& cast = plays_[it->second];
    if (auto s = seen_.find(instance); s != seen_.end()) {
      s->second.erase({cast.turn_number, cast.action_type});
    }
    cast.sequence_number = -1;  // dropped when the window is done
    cast_at_.erase(it);
  }

  // Whether o, in c, shows a cast backed out, and withdraws that cast: the
  // card back in a hand under the id it was cast from, or under the cast's
  // own id with no zone transfer that moves it there.
  bool BackedOut(const GREGameStateMessage& c, const GREGameObject& o,
                 std::optional<int64_t> prior) {
    if (ZoneName(o.zone_id) != "hand") return false;
    if (auto next = successor_.find(o.instance_id);
        next != successor_.end() && retired_.contains(o.instance_id)) {
      const int64_t cast = next->second;
      auto k = known_.find(cast);
      if (!cast_at_.contains(cast) || k == known_.end() || ZoneName(k->second.zone) != "stack") {
        return false;
      }
      WithdrawCast(cast);
      retired_.erase(o.instance_id);
      successor_.erase(next);
      Forget(cast);  // the cast's id is gone with it
      return true;
    }
    if (!prior || ZoneName(*prior) != "stack" || !cast_at_.contains(o.instance_id)) return false;
    const bool moved = std::any_of(c.annotations.begin(), c.annotations.end(), [&](const auto& a) {
      return a.HasType("AnnotationType_ZoneTransfer") &&
             std::find(a.affected_ids.begin(), a.affected_ids.end(), o.instance_id) !=
                 a.affected_ids.end();
    });
    if (moved) return false;
    WithdrawCast(o.instance_id);
    return true;
  }

  // The zone an instance was last known in: as an object, else as listed by
  // a zone; an id without either takes its predecessor's history, and
  // without any history the source its zone transfer names.
  std::optional<int64_t> PriorZone(int64_t instance) const {
    const int64_t newest = instance;
    for (int hops = 0; hops < 4; ++hops) {  // bounded: ids may chain, never loop for ever
      if (auto it = known_.find(instance); it != known_.end()) return it->second.zone;
      if (auto it = listed_in_.find(instance); it != listed_in_.end()) return it->second;
      auto it = origin_.find(instance);
      if (it == origin_.end()) break;
      instance = it->second;
    }
    if (auto it = transfer_src_.find(newest); it != transfer_src_.end()) return it->second;
    return std::nullopt;
  }

  void DetectLifeChanges(const GREGameStateMessage& p, const GREGameStateMessage& c) {
    for (const GREPlayerState& player : c.players) {
      std::optional<int64_t> earlier;
      if (auto it = life_.find(player.seat_id); it != life_.end()) {
        earlier = it->second;
      } else {
        for (const GREPlayerState& before : p.players) {
          if (before.seat_id == player.seat_id) {
            earlier = before.life_total;
            break;
          }
        }
      }
      if (!earlier || *earlier == player.life_total) continue;
      if (c.turn_info && c.Turn() <= 0) continue;
      GamePlayEvent play = PlayFrom(c, Side(player.seat_id), "life_change");
      play.team_id = player.team_id;
      play.life_from = *earlier;
      play.life_to = player.life_total;
      Append(std::move(play), c);
    }
  }

  // c is message `at` of the window.
  void DetectZoneChanges(const GREGameStateMessage& c, size_t at) {
    for (const GREGameObject& o : c.game_objects) {
      if (!MakesPlays(o.type)) continue;
      const std::optional<int64_t> prior = PriorZone(o.instance_id);
      if (BackedOut(c, o, prior)) continue;
      if (prior && *prior == o.zone_id) continue;
      // What a whole board shows first is where things stand, not a move.
      if (!prior && c.full) continue;
      // So is what a window joined mid-game shows first, unless the window
      // names its arrival: the object may have stood there all along.
      if (!prior && !start_seen_ && !arrived_.contains(o.instance_id)) continue;
      // A card of unknown origin in a library or a zone the window has not
      // seen declared was there before the window, as far as it can tell.
      if (!prior && UnknownOriginZone(o.zone_id, at)) continue;
      const std::string_view to = ZoneName(o.zone_id);
      // The old id of a card that moved on under a new one.
      if (to == "limbo" && retired_.contains(o.instance_id)) continue;
      const std::string_view from = prior ? ZoneName(*prior) : std::string_view();
      const std::string_view action = detail::DetermineActionType(from, to, o.card_types);
      if (action == "draw" || (from.empty() && to == "hand")) continue;
      if (action == "to_graveyard" && milled_.contains(o.instance_id)) continue;
      GamePlayEvent play = PlayFrom(c, Side(o.controller_seat_id), action);
      play.card_id = o.grp_id;
      play.instance_id = o.instance_id;
      play.zone_from = from;
      play.zone_to = to;
      Append(std::move(play), c);
      const GamePlayEvent& stamped = plays_.back();
      MarkSeen(stamped.instance_id, stamped.turn_number, stamped.action_type);
      if (stamped.action_type == "cast_spell") cast_at_[o.instance_id] = plays_.size() - 1;
    }
  }

  // Attackers and blockers known before the window learns its turn (those of
  // the first message, reported by the window before) are that turn's.
  void CarryIntoFirstTurn(int64_t turn) {
    for (auto* reported : {&attacked_, &blocked_}) {
      std::vector<int64_t> unknown_turn;
      for (const auto& [instance, t] : *reported) {
        if (t == 0) unknown_turn.push_back(instance);
      }
      for (int64_t instance : unknown_turn) reported->insert({instance, turn});
    }
  }

  // One play per object per turn for a combat flag turning on.
  void DetectCombat(const GREGameStateMessage& c, bool GREGameObject::*flag,
                    std::string_view action, std::set<std::pair<int64_t, int64_t>>& reported) {
    for (const GREGameObject& o : c.game_objects) {
      if (!(o.*flag) || !reported.insert({o.instance_id, turn_}).second) continue;
      // An attacker or blocker a whole board shows first stands so already.
      if (c.full && !PriorZone(o.instance_id)) continue;
      GamePlayEvent play = PlayFrom(c, Side(o.controller_seat_id), action);
      play.card_id = o.grp_id;
      play.zone_from = "battlefield";
      play.zone_to = "battlefield";
      Append(std::move(play), c);
    }
  }

  void ExtractAnnotationPlays(const GREGameStateMessage& m, int64_t running_turn,
                              int64_t running_game) {
    if (m.annotations.empty() || m.stage == "GameStage_GameOver") return;
    const int64_t turn = m.Turn() > 0 ? m.Turn() : running_turn;
    const int64_t game = m.game_number > 0 ? m.game_number : running_game;
    std::unordered_map<int64_t, const GREGameObject*> here;
    for (const GREAnnotation& a : m.annotations) {
      if (!a.HasType("AnnotationType_ZoneTransfer")) continue;
      const CategoryAction* row = FindCategory(a.DetailText("category").value_or(""));
      if (!row || IsMillFromLibrary(a)) continue;
      if (here.empty()) {
        for (const GREGameObject& o : m.game_objects) here[o.instance_id] = &o;
      }
      for (int64_t instance : a.affected_ids) {
        Known info;
        int64_t zone = 0;
        if (auto it = here.find(instance); it != here.end()) {
          const GREGameObject& o = *it->second;
          info = {o.grp_id, o.controller_seat_id, o.zone_id, &o.type};
          zone = o.zone_id;
        } else if (auto k = known_.find(instance); k != known_.end()) {
          info = k->second;
        }
        if (info.grp == 0 || (info.type && !MakesPlays(*info.type))) continue;
        if (Seen(instance, turn, row->action)) continue;
        MarkSeen(instance, turn, row->action);
        GamePlayEvent play = PlayFrom(m, Side(info.controller), row->action);
        play.game_number = game;
        play.turn_number = turn;
        play.card_id = info.grp;
        play.zone_from = row->from;
        play.zone_to = row->to.empty() ? ZoneName(zone) : row->to;
        play.sequence_number = static_cast<int64_t>(plays_.size());
        plays_.push_back(std::move(play));
        if (row->action == "cast_spell") cast_at_[instance] = plays_.size() - 1;
        if (turn == 0 && !m.turn_info) turn_unknown_.push_back(plays_.size() - 1);
      }
    }
  }

  const StateList& messages_;
  const std::optional<GREConnection>& connection_;
  const bool start_seen_;  // the window holds the game's start
  // Instances an annotation so far says arrive: moved, made or given a new id.
  std::unordered_set<int64_t> arrived_;
  std::unordered_map<int64_t, const GREZone*> zones_;   // every zone of the window, latest wins
  std::unordered_map<int64_t, size_t> first_declared_;  // zone id -> first message listing it
  std::unordered_set<int64_t> milled_;
  std::unordered_map<int64_t, Known> known_;           // every object seen so far, latest state
  std::unordered_map<int64_t, int64_t> listed_in_;     // instance -> zone that last listed it
  std::unordered_map<int64_t, int64_t> origin_;        // new instance id -> the id it replaced
  std::unordered_set<int64_t> retired_;                // ids replaced by a new one
  std::unordered_map<int64_t, int64_t> successor_;     // replaced id -> the id replacing it
  std::unordered_map<int64_t, int64_t> transfer_src_;  // instance -> zone_src of its transfer
  std::unordered_map<int64_t, int64_t> life_;          // seat -> life total
  // instance -> (turn, action) reported, so the two sources report a move once
  std::unordered_map<int64_t, std::set<std::pair<int64_t, std::string>>> seen_;
  std::unordered_map<int64_t, size_t> cast_at_;     // instance -> its cast's place in plays_
  std::set<std::pair<int64_t, int64_t>> attacked_;  // (instance, turn) reported
  std::set<std::pair<int64_t, int64_t>> blocked_;
  std::vector<GamePlayEvent> plays_;
  std::vector<size_t> turn_unknown_;  // plays made before the window learnt its turn
  int64_t turn_ = 0;
  int64_t game_ = 0;
};

void TakeEntryTimes(const std::vector<LogEntry>& entries, GamePlaysResult& result) {
  for (const LogEntry& entry : entries) {
    const Instant t = detail::GreEntryTimestamp(entry);
    if (t == Instant{}) continue;
    if (result.first_entry_at == Instant{} || t < result.first_entry_at) result.first_entry_at = t;
    if (result.last_entry_at == Instant{} || t > result.last_entry_at) result.last_entry_at = t;
  }
}

GamePlaysResult ResultOf(const StateList& messages, const std::optional<GREConnection>& connection,
                         GamePlaysResult result) {
  result.mulligan = detail::DetectMulligan(messages, connection);
  result.snapshots = detail::ExtractSnapshotsFromMessages(messages, connection);
  std::tie(result.opponent_cards, result.player_commander_arena_id) =
      detail::ExtractOpponentCardsFromMessages(messages, connection);
  result.first_active_seat = detail::DetectFirstTurnActivePlayer(messages);
  result.game_start_seen = detail::GameStartSeen(messages);
  for (const GREGameStateMessage& m : messages) {
    if (result.match_id.empty()) result.match_id = m.match_id;
    if (result.game_number <= 0 && m.game_number > 0) result.game_number = m.game_number;
  }
  // Each game of the window (a partial window may run from one game into
  // the next) is derived on its own: a game's ids, zones and objects say
  // nothing of another's.
  size_t from = 0;
  int64_t game = 0;
  auto derive = [&](size_t to) {
    if (to - from < 2) return;
    StateList states(messages.begin() + static_cast<std::ptrdiff_t>(from),
                     messages.begin() + static_cast<std::ptrdiff_t>(to));
    Window(states, connection).Run(result);
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const int64_t named = messages[i].game_number;
    if (named <= 0) continue;
    if (game > 0 && named != game) {
      derive(i);
      from = i;
    }
    game = named;
  }
  derive(messages.size());
  return result;
}

}  // namespace

GamePlaysResult ParseGamePlaysResult(const std::vector<LogEntry>& entries,
                                     const std::optional<GREConnection>& connection) {
  GamePlaysResult result;
  TakeEntryTimes(entries, result);
  // The states are read where they lie, in the entries' models: a game's
  // states run to megabytes, and gathering them into one list of their own
  // would move every one into fresh memory.
  std::deque<GREGameStateMessage> owned;  // of the entries without a model
  return ResultOf(detail::WindowStates(entries, owned), connection, std::move(result));
}

namespace detail {

std::string_view DetermineActionType(std::string_view from, std::string_view to,
                                     const std::vector<std::string>& card_types) {
  if (from == "hand" && to == "battlefield") {
    const bool land =
        std::find(card_types.begin(), card_types.end(), "CardType_Land") != card_types.end();
    return land ? "land_drop" : "play_card";
  }
  if (from == "hand" && to == "stack") return "cast_spell";
  if (from == "stack" && to == "battlefield") return "resolve_spell";
  if (from == "library" && to == "hand") return "draw";
  if (to == "graveyard") return "to_graveyard";
  if (to == "exile") return "exile";
  if (to == "battlefield") return "enter_battlefield";
  if (to == "stack") return "cast_spell";
  return "zone_change";
}

std::string_view NormalizePhase(std::string_view phase) { return Shorten(kPhases, phase); }

std::string_view NormalizeStep(std::string_view step) { return Shorten(kSteps, step); }

int64_t DetectFirstTurnActivePlayer(const StateList& messages) {
  int64_t provisional = 0;
  for (const GREGameStateMessage& m : messages) {
    if (!m.turn_info || m.turn_info->active_player <= 0) continue;
    if (m.stage == "GameStage_Play" && m.Turn() == 1) return m.turn_info->active_player;
    if (provisional == 0 && m.Turn() <= 1 && m.stage != "GameStage_Start") {
      provisional = m.turn_info->active_player;
    }
  }
  return provisional;
}

}  // namespace detail

}  // namespace qm::logparse
