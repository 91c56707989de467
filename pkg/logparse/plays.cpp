#include "pkg/logparse/plays.h"

#include <fmt/format.h>

#include <algorithm>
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

std::string SeenKey(int64_t instance, int64_t turn, std::string_view action) {
  return fmt::format("{}:{}:{}", instance, turn, action);
}

// The play fields every kind takes from its message.
GamePlayEvent PlayFrom(const GREGameStateMessage& m, std::string_view side,
                       std::string_view action) {
  GamePlayEvent play;
  play.MatchID = m.MatchID;
  play.GameNumber = m.GameNumber;
  play.TurnNumber = m.Turn();
  if (m.TurnInfo) {
    play.Phase = detail::NormalizePhase(m.TurnInfo->Phase);
    play.Step = detail::NormalizeStep(m.TurnInfo->Step);
  }
  play.PlayerType = side;
  play.ActionType = action;
  play.Timestamp = m.Timestamp;
  return play;
}

// The derivation over one window: its tables, filled as the messages go by.
class Window {
 public:
  Window(const std::vector<GREGameStateMessage>& messages,
         const std::optional<GREConnection>& connection)
      : messages_(messages), connection_(connection) {
    for (const GREGameStateMessage& m : messages_) {
      for (const auto& [id, zone] : m.Zones) zones_[id] = &zone;
      for (const GREAnnotation& a : m.Annotations) {
        if (IsMillFromLibrary(a)) milled_.insert(a.AffectedIDs.begin(), a.AffectedIDs.end());
      }
    }
  }

  void Run(GamePlaysResult& result) {
    // The first message is the starting board: it seeds every table.
    const GREGameStateMessage& first = messages_.front();
    FollowIdChanges(first);
    Record(first);
    turn_ = std::max<int64_t>(first.Turn(), 0);
    // Most messages carry no game information: a window's game is the one
    // any of its messages names.
    game_ = first.GameNumber > 0 ? first.GameNumber : result.GameNumber;
    const int64_t first_turn = turn_;
    for (const GREGameObject& o : first.GameObjects) {
      if (o.IsAttacking) attacked_.insert({o.InstanceID, turn_});
      if (o.IsBlocking) blocked_.insert({o.InstanceID, turn_});
    }
    for (size_t i = 1; i < messages_.size(); ++i) {
      const GREGameStateMessage& p = messages_[i - 1];
      const GREGameStateMessage& c = messages_[i];
      if (c.Turn() > 0) turn_ = c.Turn();
      if (c.GameNumber > 0) game_ = c.GameNumber;
      DetectLifeChanges(p, c);
      FollowIdChanges(c);
      DetectZoneChanges(c);
      DetectCombat(c, &GREGameObject::IsAttacking, "attack", attacked_);
      DetectCombat(c, &GREGameObject::IsBlocking, "block", blocked_);
      if (c.Turn() > 0) {
        std::vector<CounterChangeEvent> changes = detail::DetectCounterChanges(p, c, connection_);
        result.CounterChanges.insert(result.CounterChanges.end(),
                                     std::make_move_iterator(changes.begin()),
                                     std::make_move_iterator(changes.end()));
      }
      Record(c);
      ExtractAnnotationPlays(c, turn_, game_);
    }
    // Last, as their place has always been, but on the first message's own turn.
    ExtractAnnotationPlays(first, first_turn, first.GameNumber > 0 ? first.GameNumber : game_);
    result.Plays = std::move(plays_);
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

  void Append(GamePlayEvent play) {
    play.SequenceNumber = static_cast<int64_t>(plays_.size());
    if (play.GameNumber == 0) play.GameNumber = game_;
    if (play.TurnNumber == 0) play.TurnNumber = turn_;
    plays_.push_back(std::move(play));
  }

  // Objects, life totals and zone contents of m, as the state before the next message.
  void Record(const GREGameStateMessage& m) {
    for (const GREGameObject& o : m.GameObjects) {
      known_[o.InstanceID] = {o.GRPId, o.ControllerSeatID, o.ZoneID, &o.Type};
    }
    for (const GREPlayerState& p : m.Players) life_[p.SeatID] = p.LifeTotal;
    for (const auto& [id, zone] : m.Zones) {
      for (int64_t instance : zone.ObjectInstanceIDs) listed_in_[instance] = id;
    }
  }

  // Notes m's id changes, and where its zone transfers say their cards came
  // from (the last resort for a card whose earlier zone the window never showed).
  void FollowIdChanges(const GREGameStateMessage& m) {
    for (const GREAnnotation& a : m.Annotations) {
      if (a.HasType("AnnotationType_ZoneTransfer")) {
        if (std::optional<int64_t> src = a.DetailInt("zone_src")) {
          for (int64_t instance : a.AffectedIDs) transfer_src_.try_emplace(instance, *src);
        }
        continue;
      }
      if (!a.HasType("AnnotationType_ObjectIdChanged")) continue;
      std::optional<int64_t> from = a.DetailInt("orig_id");
      std::optional<int64_t> to = a.DetailInt("new_id");
      if (!from || !to || *from == *to) continue;
      origin_.try_emplace(*to, *from);
      retired_.insert(*from);
    }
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
    for (const GREPlayerState& player : c.Players) {
      std::optional<int64_t> earlier;
      if (auto it = life_.find(player.SeatID); it != life_.end()) {
        earlier = it->second;
      } else {
        for (const GREPlayerState& before : p.Players) {
          if (before.SeatID == player.SeatID) {
            earlier = before.LifeTotal;
            break;
          }
        }
      }
      if (!earlier || *earlier == player.LifeTotal) continue;
      if (c.TurnInfo && c.Turn() <= 0) continue;
      GamePlayEvent play = PlayFrom(c, Side(player.SeatID), "life_change");
      play.TeamID = player.TeamID;
      play.LifeFrom = *earlier;
      play.LifeTo = player.LifeTotal;
      Append(std::move(play));
    }
  }

  void DetectZoneChanges(const GREGameStateMessage& c) {
    for (const GREGameObject& o : c.GameObjects) {
      if (!MakesPlays(o.Type)) continue;
      const std::optional<int64_t> prior = PriorZone(o.InstanceID);
      if (prior && *prior == o.ZoneID) continue;
      const std::string_view to = ZoneName(o.ZoneID);
      // The old id of a card that moved on under a new one.
      if (to == "limbo" && retired_.contains(o.InstanceID)) continue;
      const std::string_view from = prior ? ZoneName(*prior) : std::string_view();
      const std::string_view action = detail::DetermineActionType(from, to, o.CardTypes);
      if (action == "draw" || (from.empty() && to == "hand")) continue;
      if (action == "to_graveyard" && milled_.contains(o.InstanceID)) continue;
      GamePlayEvent play = PlayFrom(c, Side(o.ControllerSeatID), action);
      play.CardID = o.GRPId;
      play.InstanceID = o.InstanceID;
      play.ZoneFrom = from;
      play.ZoneTo = to;
      Append(std::move(play));
      const GamePlayEvent& stamped = plays_.back();
      seen_.insert(SeenKey(stamped.InstanceID, stamped.TurnNumber, stamped.ActionType));
    }
  }

  // One play per object per turn for a combat flag turning on.
  void DetectCombat(const GREGameStateMessage& c, bool GREGameObject::*flag,
                    std::string_view action, std::set<std::pair<int64_t, int64_t>>& reported) {
    for (const GREGameObject& o : c.GameObjects) {
      if (!(o.*flag) || !reported.insert({o.InstanceID, turn_}).second) continue;
      GamePlayEvent play = PlayFrom(c, Side(o.ControllerSeatID), action);
      play.CardID = o.GRPId;
      play.ZoneFrom = "battlefield";
      play.ZoneTo = "battlefield";
      Append(std::move(play));
    }
  }

  void ExtractAnnotationPlays(const GREGameStateMessage& m, int64_t running_turn,
                              int64_t running_game) {
    if (m.Annotations.empty() || m.Stage == "GameStage_GameOver") return;
    const int64_t turn = m.Turn() > 0 ? m.Turn() : running_turn;
    const int64_t game = m.GameNumber > 0 ? m.GameNumber : running_game;
    std::unordered_map<int64_t, const GREGameObject*> here;
    for (const GREAnnotation& a : m.Annotations) {
      if (!a.HasType("AnnotationType_ZoneTransfer")) continue;
      const CategoryAction* row = FindCategory(a.DetailText("category").value_or(""));
      if (!row || IsMillFromLibrary(a)) continue;
      if (here.empty()) {
        for (const GREGameObject& o : m.GameObjects) here[o.InstanceID] = &o;
      }
      for (int64_t instance : a.AffectedIDs) {
        Known info;
        int64_t zone = 0;
        if (auto it = here.find(instance); it != here.end()) {
          const GREGameObject& o = *it->second;
          info = {o.GRPId, o.ControllerSeatID, o.ZoneID, &o.Type};
          zone = o.ZoneID;
        } else if (auto k = known_.find(instance); k != known_.end()) {
          info = k->second;
        }
        if (info.grp == 0 || (info.type && !MakesPlays(*info.type))) continue;
        if (!seen_.insert(SeenKey(instance, turn, row->action)).second) continue;
        GamePlayEvent play = PlayFrom(m, Side(info.controller), row->action);
        play.GameNumber = game;
        play.TurnNumber = turn;
        play.CardID = info.grp;
        play.ZoneFrom = row->from;
        play.ZoneTo = row->to.empty() ? ZoneName(zone) : row->to;
        play.SequenceNumber = static_cast<int64_t>(plays_.size());
        plays_.push_back(std::move(play));
      }
    }
  }

  const std::vector<GREGameStateMessage>& messages_;
  const std::optional<GREConnection>& connection_;
  std::unordered_map<int64_t, const GREZone*> zones_;  // every zone of the window, latest wins
  std::unordered_set<int64_t> milled_;
  std::unordered_map<int64_t, Known> known_;           // every object seen so far, latest state
  std::unordered_map<int64_t, int64_t> listed_in_;     // instance -> zone that last listed it
  std::unordered_map<int64_t, int64_t> origin_;        // new instance id -> the id it replaced
  std::unordered_set<int64_t> retired_;                // ids replaced by a new one
  std::unordered_map<int64_t, int64_t> transfer_src_;  // instance -> zone_src of its transfer
  std::unordered_map<int64_t, int64_t> life_;          // seat -> life total
  std::unordered_set<std::string> seen_;
  std::set<std::pair<int64_t, int64_t>> attacked_;  // (instance, turn) reported
  std::set<std::pair<int64_t, int64_t>> blocked_;
  std::vector<GamePlayEvent> plays_;
  int64_t turn_ = 0;
  int64_t game_ = 0;
};

}  // namespace

GamePlaysResult ParseGamePlaysResult(const std::vector<LogEntry>& entries,
                                     const std::optional<GREConnection>& connection) {
  GamePlaysResult result;
  for (const LogEntry& entry : entries) {
    const Instant t = detail::GreEntryTimestamp(entry);
    if (t == Instant{}) continue;
    if (result.FirstEntryAt == Instant{} || t < result.FirstEntryAt) result.FirstEntryAt = t;
    if (result.LastEntryAt == Instant{} || t > result.LastEntryAt) result.LastEntryAt = t;
  }
  const std::vector<GREGameStateMessage> messages = ParseGREMessages(entries);
  result.Mulligan = detail::DetectMulligan(messages, connection);
  result.Snapshots = detail::ExtractSnapshotsFromMessages(messages, connection);
  std::tie(result.OpponentCards, result.PlayerCommanderArenaID) =
      detail::ExtractOpponentCardsFromMessages(messages, connection);
  result.FirstActiveSeat = detail::DetectFirstTurnActivePlayer(messages);
  for (const GREGameStateMessage& m : messages) {
    if (result.MatchID.empty()) result.MatchID = m.MatchID;
    if (result.GameNumber <= 0 && m.GameNumber > 0) result.GameNumber = m.GameNumber;
  }
  if (messages.size() < 2) return result;
  Window(messages, connection).Run(result);
  return result;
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

int64_t DetectFirstTurnActivePlayer(const std::vector<GREGameStateMessage>& messages) {
  int64_t provisional = 0;
  for (const GREGameStateMessage& m : messages) {
    if (!m.TurnInfo || m.TurnInfo->ActivePlayer <= 0) continue;
    if (m.Stage == "GameStage_Play" && m.Turn() == 1) return m.TurnInfo->ActivePlayer;
    if (provisional == 0 && m.Turn() <= 1 && m.Stage != "GameStage_Start") {
      provisional = m.TurnInfo->ActivePlayer;
    }
  }
  return provisional;
}

}  // namespace detail

}  // namespace qm::logparse
