#include "pkg/logparse/extractors.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

namespace qm::logparse::detail {

namespace {

// a - b, held at the int64 ends: counts read from the log may be clamped values.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t d = 0;
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool HasCardType(const GREGameObject& o, std::string_view type) {
  return std::find(o.CardTypes.begin(), o.CardTypes.end(), type) != o.CardTypes.end();
}

bool ObservesSeat(const GREGameStateMessage& m, int64_t seat) {
  return std::any_of(m.Players.begin(), m.Players.end(),
                     [seat](const GREPlayerState& p) { return p.SeatID == seat; });
}

// handObjectGRPIds: the card ids of seat's objects that are in a hand.
std::vector<int64_t> HandObjectGRPIds(const GREGameStateMessage& m, int64_t seat) {
  std::vector<int64_t> ids;
  for (const GREGameObject& o : m.GameObjects) {
    if (o.OwnerSeatID != seat) continue;
    bool in_hand = o.ZoneName == "hand";
    if (!in_hand && o.ZoneID > 0) {
      auto it = m.Zones.find(o.ZoneID);
      in_hand = it != m.Zones.end() && it->second.Type == "ZoneType_Hand" &&
                it->second.OwnerSeatID == o.OwnerSeatID;
    }
    if (in_hand) ids.push_back(o.GRPId);
  }
  return ids;
}

// The board as a window's messages have built it so far: each zone's latest
// listing, each object's latest state, each seat's latest life total.
class RunningBoard {
 public:
  void Apply(const GREGameStateMessage& m, int64_t seat) {
    for (const auto& [id, zone] : m.Zones) zones_[id] = &zone;
    for (const GREGameObject& o : m.GameObjects) objects_[o.InstanceID] = &o;
    for (const GREPlayerState& p : m.Players) {
      if (p.SeatID == seat) {
        player_life_ = p.LifeTotal;
      } else {
        opponent_life_ = p.LifeTotal;
      }
    }
    if (m.TurnInfo && m.TurnInfo->ActivePlayer > 0) active_ = m.TurnInfo->ActivePlayer;
    if (!m.MatchID.empty()) match_id_ = m.MatchID;
    if (m.GameNumber > 0) game_number_ = m.GameNumber;
  }

  GameSnapshot Summarise(int64_t turn, int64_t seat, const GREGameStateMessage& last,
                         const std::string& window_match, int64_t window_game) const {
    GameSnapshot s;
    s.MatchID = match_id_.empty() ? window_match : match_id_;
    s.GameNumber = game_number_ > 0 ? game_number_ : window_game;
    s.TurnNumber = turn;
    s.ActivePlayer = active_ <= 0 ? "unknown" : active_ == seat ? "player" : "opponent";
    s.PlayerLife = player_life_;
    s.OpponentLife = opponent_life_;
    s.Timestamp = last.Timestamp;
    auto count = [&](int64_t controller, int64_t& mine, int64_t& theirs) {
      ++(controller == seat ? mine : theirs);
    };
    // A listed zone names its whole contents; objects count where the zone
    // they sit in was never listed.
    for (const auto& [id, zone] : zones_) {
      const bool hand = zone->Type == "ZoneType_Hand";
      const bool battlefield = zone->Type == "ZoneType_Battlefield";
      if (!hand && !battlefield) continue;
      for (int64_t instance : zone->ObjectInstanceIDs) {
        auto it = objects_.find(instance);
        const GREGameObject* o = it == objects_.end() ? nullptr : it->second;
        if (hand) {
          count(o ? o->ControllerSeatID : zone->OwnerSeatID, s.PlayerCardsInHand,
                s.OpponentCardsInHand);
        } else if (o && HasCardType(*o, "CardType_Land")) {
          count(o->ControllerSeatID, s.PlayerLandsInPlay, s.OpponentLandsInPlay);
        }
      }
    }
    for (const auto& [instance, o] : objects_) {
      if (zones_.contains(o->ZoneID)) continue;
      if (o->ZoneName == "hand") {
        count(o->ControllerSeatID, s.PlayerCardsInHand, s.OpponentCardsInHand);
      } else if (o->ZoneName == "battlefield" && HasCardType(*o, "CardType_Land")) {
        count(o->ControllerSeatID, s.PlayerLandsInPlay, s.OpponentLandsInPlay);
      }
    }
    return s;
  }

 private:
  std::unordered_map<int64_t, const GREZone*> zones_;
  std::unordered_map<int64_t, const GREGameObject*> objects_;
  int64_t player_life_ = 0;
  int64_t opponent_life_ = 0;
  int64_t active_ = 0;
  std::string match_id_;
  int64_t game_number_ = 0;
};

}  // namespace

std::string_view SeatSide(int64_t seat, const std::optional<GREConnection>& connection) {
  if (!connection) return "unknown";
  return seat == connection->SeatID ? "player" : "opponent";
}

std::vector<CounterChangeEvent> DetectCounterChanges(
    const GREGameStateMessage& previous, const GREGameStateMessage& current,
    const std::optional<GREConnection>& connection) {
  std::unordered_map<int64_t, const std::map<std::string, int64_t>*> before;
  for (const GREGameObject& o : previous.GameObjects) {
    if (!o.Counters.empty()) before[o.InstanceID] = &o.Counters;
  }
  std::vector<CounterChangeEvent> events;
  const int64_t turn = current.Turn();
  for (const GREGameObject& o : current.GameObjects) {
    if (o.Counters.empty()) continue;
    auto it = before.find(o.InstanceID);
    const std::map<std::string, int64_t>* old = it == before.end() ? nullptr : it->second;
    auto event = [&](const std::string& type, int64_t count, int64_t delta) {
      events.push_back({o.InstanceID, o.GRPId, type, count, delta,
                        std::string(SeatSide(o.ControllerSeatID, connection)), turn});
    };
    for (const auto& [type, count] : o.Counters) {
      int64_t was = 0;
      if (old) {
        if (auto c = old->find(type); c != old->end()) was = c->second;
      }
      if (count != was) event(type, count, SaturatingSub(count, was));
    }
    if (!old) continue;
    for (const auto& [type, was] : *old) {
      if (was > 0 && !o.Counters.contains(type)) event(type, 0, -was);
    }
  }
  return events;
}

std::optional<MulliganData> DetectMulligan(const std::vector<GREGameStateMessage>& messages,
                                           const std::optional<GREConnection>& connection) {
  if (!connection) return std::nullopt;
  auto first_turn = std::find_if(messages.begin(), messages.end(),
                                 [](const GREGameStateMessage& m) { return m.Turn() > 0; });
  const std::vector<GREGameStateMessage> pregame(messages.begin(), first_turn);
  if (pregame.empty()) return std::nullopt;
  std::vector<int64_t> sizes;
  int64_t most_mulligans = 0;
  for (const GREGameStateMessage& m : pregame) {
    for (const GREPlayerState& p : m.Players) {
      if (p.SeatID != connection->SeatID) continue;
      if (p.MaxHandSize > 0) sizes.push_back(p.MaxHandSize);
      most_mulligans = std::max(most_mulligans, p.MulliganCount);
    }
  }
  if (sizes.empty()) return std::nullopt;
  MulliganData data;
  data.OpeningHandSize = sizes.back();
  // Both sizes are positive, so the difference fits.
  data.MulliganCount = std::max(std::max<int64_t>(sizes.front() - sizes.back(), 0), most_mulligans);
  data.KeptCardIDs = KeptHandCardIDs(pregame, connection->SeatID);
  return data;
}

std::vector<int64_t> KeptHandCardIDs(const std::vector<GREGameStateMessage>& pregame,
                                     int64_t seat) {
  std::unordered_map<int64_t, int64_t> card_of;
  const std::vector<int64_t>* hand = nullptr;
  for (const GREGameStateMessage& m : pregame) {
    for (const GREGameObject& o : m.GameObjects) {
      if (o.InstanceID != 0) card_of[o.InstanceID] = o.GRPId;
    }
    for (const auto& [id, zone] : m.Zones) {
      if (zone.Type == "ZoneType_Hand" && zone.OwnerSeatID == seat &&
          !zone.ObjectInstanceIDs.empty()) {
        hand = &zone.ObjectInstanceIDs;
      }
    }
  }
  if (hand) {
    std::vector<int64_t> instances = *hand;
    std::sort(instances.begin(), instances.end());
    std::vector<int64_t> cards;
    for (int64_t instance : instances) {
      if (auto it = card_of.find(instance); it != card_of.end()) cards.push_back(it->second);
    }
    return cards;
  }
  for (auto m = pregame.rbegin(); m != pregame.rend(); ++m) {
    if (std::vector<int64_t> ids = HandObjectGRPIds(*m, seat); !ids.empty()) return ids;
  }
  return {};
}

std::vector<GameSnapshot> ExtractSnapshotsFromMessages(
    const std::vector<GREGameStateMessage>& messages,
    const std::optional<GREConnection>& connection) {
  if (!connection) return {};
  const int64_t seat = connection->SeatID;
  // Which message closes each turn.
  std::map<int64_t, size_t> last_of_turn;
  std::vector<int64_t> turn_at(messages.size(), 0);
  int64_t running_turn = 0;
  bool seat_seen = false;
  std::string window_match;
  int64_t window_game = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const GREGameStateMessage& m = messages[i];
    if (window_match.empty()) window_match = m.MatchID;
    if (window_game <= 0) window_game = m.GameNumber;
    if (m.Turn() > 0) running_turn = m.Turn();
    seat_seen = seat_seen || ObservesSeat(m, seat);
    if (m.TurnInfo && seat_seen) {
      turn_at[i] = running_turn;
      last_of_turn[running_turn] = i;
    }
  }
  std::map<size_t, int64_t> closing;  // message index -> the turn it closes
  for (const auto& [turn, index] : last_of_turn) closing[index] = turn;
  std::vector<GameSnapshot> snapshots;
  snapshots.reserve(closing.size());
  RunningBoard board;
  auto next = closing.begin();
  for (size_t i = 0; i < messages.size() && next != closing.end(); ++i) {
    board.Apply(messages[i], seat);
    if (next->first != i) continue;
    snapshots.push_back(board.Summarise(next->second, seat, messages[i], window_match,
                                        std::max<int64_t>(window_game, 0)));
    ++next;
  }
  std::stable_sort(
      snapshots.begin(), snapshots.end(),
      [](const GameSnapshot& a, const GameSnapshot& b) { return a.TurnNumber < b.TurnNumber; });
  return snapshots;
}

std::pair<std::vector<OpponentCard>, std::optional<int64_t>> ExtractOpponentCardsFromMessages(
    const std::vector<GREGameStateMessage>& messages,
    const std::optional<GREConnection>& connection) {
  if (!connection) return {};
  std::vector<OpponentCard> cards;
  std::unordered_map<int64_t, size_t> index_of;
  std::optional<int64_t> commander;
  bool opponent_commander = false;
  int64_t turn = 0;
  for (const GREGameStateMessage& m : messages) {
    // A message without turn information belongs to the running turn.
    if (m.Turn() > 0) turn = m.Turn();
    for (const GREGameObject& o : m.GameObjects) {
      if (!IsDeckCard(o.Type)) continue;
      if (o.ControllerSeatID == connection->SeatID) {
        if (!commander && o.ZoneName == "command" && o.GRPId != 0) commander = o.GRPId;
        continue;
      }
      if (o.GRPId == 0) continue;
      auto [it, fresh] = index_of.try_emplace(o.GRPId, cards.size());
      if (!fresh) {
        OpponentCard& card = cards[it->second];
        ++card.TimesSeen;
        if (o.ZoneName == "battlefield" || o.ZoneName == "hand" || o.ZoneName == "graveyard") {
          card.ZoneObserved = o.ZoneName;
        }
        continue;
      }
      const bool is_commander = o.ZoneName == "command" && !opponent_commander;
      opponent_commander = opponent_commander || is_commander;
      cards.push_back({o.GRPId, o.ZoneName, turn, 1, is_commander});
    }
  }
  return {std::move(cards), commander};
}

}  // namespace qm::logparse::detail
