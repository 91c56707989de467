/*
 * Derives counter changes, the mulligan, per-turn snapshots and the opponent's cards by walking a
 * window's messages in order. Snapshots take two passes: the first finds the message that closes
 * each turn, the second replays the messages into a running board and summarises it at those
 * points. The mulligan is read from the messages ahead of the first positive turn, with the kept
 * cards resolved separately from hand listings and object descriptions. Several steps hold
 * pointers into the messages, which must therefore stay in place while a call runs.
 */
#include "pkg/logparse/extractors.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

namespace qm::logparse::detail {

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t d = 0;
  // Subtracting a negative b can only overflow upwards and a positive b only downwards, so b's
  // sign picks the end: INT64_MAX - (-1) stays INT64_MAX, and INT64_MIN - 1 stays INT64_MIN.
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

namespace {

bool HasCardType(const GREGameObject& o, std::string_view type) {
  return std::find(o.card_types.begin(), o.card_types.end(), type) != o.card_types.end();
}

bool ObservesSeat(const GREGameStateMessage& m, int64_t seat) {
  return std::any_of(m.players.begin(), m.players.end(),
                     [seat](const GREPlayerState& p) { return p.seat_id == seat; });
}

// handObjectGRPIds: the card ids of seat's objects that are in a hand.
std::vector<int64_t> HandObjectGRPIds(const GREGameStateMessage& m, int64_t seat) {
  std::vector<int64_t> ids;
  for (const GREGameObject& o : m.game_objects) {
    if (o.owner_seat_id != seat) continue;
    bool in_hand = o.zone_name == "hand";
    // Without the zone name "hand", the zone is looked up by id in this same message; an id of 0
    // or less counts as not given. The zone must belong to the object's owner.
    if (!in_hand && o.zone_id > 0) {
      auto it = m.zones.find(o.zone_id);
      in_hand = it != m.zones.end() && it->second.type == "ZoneType_Hand" &&
                it->second.owner_seat_id == o.owner_seat_id;
    }
    if (in_hand) ids.push_back(o.grp_id);
  }
  return ids;
}

// The board as a window's messages have built it so far: each zone's latest
// listing, each object's latest state, each seat's latest life total.
class RunningBoard {
 public:
  // Entries are overwritten by zone id and instance id, and whatever a message leaves out keeps
  // its earlier state. Messages must therefore be applied in window order.
  void Apply(const GREGameStateMessage& m, int64_t seat) {
    for (const auto& [id, zone] : m.zones) zones_[id] = &zone;
    for (const GREGameObject& o : m.game_objects) objects_[o.instance_id] = &o;
    for (const GREPlayerState& p : m.players) {
      if (p.seat_id == seat) {
        player_life_ = p.life_total;
      } else {
        opponent_life_ = p.life_total;
      }
    }
    // A missing, empty or non-positive value means the message does not state it, so the earlier
    // value stands.
    if (m.turn_info && m.turn_info->active_player > 0) active_ = m.turn_info->active_player;
    if (!m.match_id.empty()) match_id_ = m.match_id;
    if (m.game_number > 0) game_number_ = m.game_number;
  }

  GameSnapshot Summarise(int64_t turn, int64_t seat, const GREGameStateMessage& last,
                         const std::string& window_match, int64_t window_game) const {
    GameSnapshot s;
    // The window's values fill in while no applied message has named the match or game, so a
    // snapshot closed before the first such message still carries them.
    s.match_id = match_id_.empty() ? window_match : match_id_;
    s.game_number = game_number_ > 0 ? game_number_ : window_game;
    s.turn_number = turn;
    s.active_player = active_ <= 0 ? "unknown" : active_ == seat ? "player" : "opponent";
    s.player_life = player_life_;
    s.opponent_life = opponent_life_;
    s.timestamp = last.timestamp;
    auto count = [&](int64_t controller, int64_t& mine, int64_t& theirs) {
      ++(controller == seat ? mine : theirs);
    };
    // A listed zone names its whole contents; objects count where the zone
    // they sit in was never listed.
    for (const auto& [id, zone] : zones_) {
      const bool hand = zone->type == "ZoneType_Hand";
      const bool battlefield = zone->type == "ZoneType_Battlefield";
      if (!hand && !battlefield) continue;
      for (int64_t instance : zone->object_instance_ids) {
        auto it = objects_.find(instance);
        const GREGameObject* o = it == objects_.end() ? nullptr : it->second;
        // A hand card counts even when its object was never described, falling back to the zone's
        // owner: 7 unknown instances add 7 to that side. A land needs its object, because the card
        // type is read from there.
        if (hand) {
          count(o ? o->controller_seat_id : zone->owner_seat_id, s.player_cards_in_hand,
                s.opponent_cards_in_hand);
        } else if (o && HasCardType(*o, "CardType_Land")) {
          count(o->controller_seat_id, s.player_lands_in_play, s.opponent_lands_in_play);
        }
      }
    }
    for (const auto& [instance, o] : objects_) {
      // Skipping listed zones prevents double counting: a listed hand of 7 whose 7 objects are
      // also known stays 7, not 14.
      if (zones_.contains(o->zone_id)) continue;
      if (o->zone_name == "hand") {
        count(o->controller_seat_id, s.player_cards_in_hand, s.opponent_cards_in_hand);
      } else if (o->zone_name == "battlefield" && HasCardType(*o, "CardType_Land")) {
        count(o->controller_seat_id, s.player_lands_in_play, s.opponent_lands_in_play);
      }
    }
    return s;
  }

 private:
  // Both maps borrow from the applied messages, which must outlive the board.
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
  return seat == connection->seat_id ? "player" : "opponent";
}

std::vector<CounterChangeEvent> DetectCounterChanges(
    const GREGameStateMessage& previous, const GREGameStateMessage& current,
    const std::optional<GREConnection>& connection) {
  // Only objects that had counters are indexed, so a missing entry means the object is new or had
  // none. Either way its counters are measured from 0.
  std::unordered_map<int64_t, const std::map<std::string, int64_t>*> before;
  for (const GREGameObject& o : previous.game_objects) {
    if (!o.counters.empty()) before[o.instance_id] = &o.counters;
  }
  std::vector<CounterChangeEvent> events;
  const int64_t turn = current.Turn();
  for (const GREGameObject& o : current.game_objects) {
    if (o.counters.empty()) continue;
    auto it = before.find(o.instance_id);
    const std::map<std::string, int64_t>* old = it == before.end() ? nullptr : it->second;
    auto event = [&](const std::string& type, int64_t count, int64_t delta) {
      events.push_back({o.instance_id, o.grp_id, type, count, delta,
                        std::string(SeatSide(o.controller_seat_id, connection)), turn});
    };
    for (const auto& [type, count] : o.counters) {
      // A type not present earlier counts as 0: a first listing at 3 gives count 3 and delta 3,
      // while a first listing at 0 gives no event.
      int64_t was = 0;
      if (old) {
        if (auto c = old->find(type); c != old->end()) was = c->second;
      }
      if (count != was) event(type, count, SaturatingSub(count, was));
    }
    if (!old) continue;
    for (const auto& [type, was] : *old) {
      // A type that was at 2 and is gone gives count 0 and delta -2. Requiring a positive earlier
      // count skips types already at 0 and keeps the negation from overflowing.
      if (was > 0 && !o.counters.contains(type)) event(type, 0, -was);
    }
  }
  return events;
}

bool OffersMulligan(const GREGameStateMessage& m) {
  return std::any_of(m.players.begin(), m.players.end(), [](const GREPlayerState& p) {
    return p.pending_message_type == "ClientMessageType_MulliganResp";
  });
}

bool GameStartSeen(const StateList& messages) {
  // A turn-1 message is no start: a daemon started inside turn 1 missed what came before it.
  return std::any_of(messages.begin(), messages.end(), [](const GREGameStateMessage& m) {
    return m.stage == "GameStage_Start" || OffersMulligan(m);
  });
}

namespace {

// Whether seat's hand is still on offer at the end of messages: the last
// message that lists the seat's state waits for its answer, and no turn
// began after it.
bool OfferUnanswered(const StateList& messages, int64_t seat) {
  bool waiting = false;
  for (const GREGameStateMessage& m : messages) {
    // The turn is checked before the player states, so a state in the same message can set waiting
    // again.
    if (m.Turn() > 0) waiting = false;
    for (const GREPlayerState& p : m.players) {
      if (p.seat_id == seat) waiting = p.pending_message_type == "ClientMessageType_MulliganResp";
    }
  }
  return waiting;
}

}  // namespace

std::optional<MulliganData> DetectMulligan(const StateList& messages,
                                           const std::optional<GREConnection>& connection) {
  if (!connection) return std::nullopt;
  auto first_turn = std::find_if(messages.begin(), messages.end(),
                                 [](const GREGameStateMessage& m) { return m.Turn() > 0; });
  // When no message has a positive turn, the whole window is taken as the pre-game.
  const StateList pregame(messages.begin(), first_turn);
  if (pregame.empty()) return std::nullopt;
  // Messages ahead of any turn are the pre-game only when the game's first
  // turn follows them or they offer the hand: a window that begins later in
  // the game opens with diffs that repeat no turn (its last line alone, say).
  const bool first_turn_follows = first_turn != messages.end() && first_turn->Turn() == 1;
  if (!first_turn_follows && std::none_of(pregame.begin(), pregame.end(), OffersMulligan)) {
    return std::nullopt;
  }
  std::vector<int64_t> sizes;
  int64_t most_mulligans = 0;
  for (const GREGameStateMessage& m : pregame) {
    for (const GREPlayerState& p : m.players) {
      if (p.seat_id != connection->seat_id) continue;
      if (p.max_hand_size > 0) sizes.push_back(p.max_hand_size);
      most_mulligans = std::max(most_mulligans, p.mulligan_count);
    }
  }
  if (sizes.empty()) return std::nullopt;
  // No answer seen to the offer: no hand was kept yet.
  if (first_turn == messages.end() && OfferUnanswered(pregame, connection->seat_id)) {
    return std::nullopt;
  }
  // The mulligan count is the larger of two signs: the drop from first to last maximum hand size,
  // and the highest count a player state reports. Sizes 7, 7, 6 with reported counts of 0 give 1;
  // sizes 7, 7 with a reported 2 give 2.
  MulliganData data;
  data.opening_hand_size = sizes.back();
  // Both sizes are positive, so the difference fits.
  data.mulligan_count =
      std::max(std::max<int64_t>(sizes.front() - sizes.back(), 0), most_mulligans);
  data.kept_card_ids = KeptHandCardIDs(pregame, connection->seat_id);
  return data;
}

std::vector<int64_t> KeptHandCardIDs(const StateList& pregame, int64_t seat) {
  struct Card {
    int64_t grp = 0;
    int64_t owner = 0;
  };
  // Filled from the whole pre-game before any listing is resolved, so a card described in one
  // message and listed in another is still found. The latest description of an instance wins.
  std::unordered_map<int64_t, Card> card_of;
  std::vector<const std::vector<int64_t>*> hands;  // the seat's listed hands, in order
  for (const GREGameStateMessage& m : pregame) {
    for (const GREGameObject& o : m.game_objects) {
      if (o.instance_id != 0) card_of[o.instance_id] = {o.grp_id, o.owner_seat_id};
    }
    for (const auto& [id, zone] : m.zones) {
      if (zone.type == "ZoneType_Hand" && zone.owner_seat_id == seat &&
          !zone.object_instance_ids.empty()) {
        hands.push_back(&zone.object_instance_ids);
      }
    }
  }
  // The last listing that holds cards of his own: a zone also declared as
  // the other seat's hand lists the other seat's cards, which are no part of his.
  for (auto hand = hands.rbegin(); hand != hands.rend(); ++hand) {
    // Sorts a copy, since the listing belongs to the caller's read-only messages.
    std::vector<int64_t> instances = **hand;
    std::sort(instances.begin(), instances.end());
    std::vector<int64_t> cards;
    for (int64_t instance : instances) {
      auto it = card_of.find(instance);
      if (it == card_of.end()) continue;
      const Card& card = it->second;
      // An owner of 0 is accepted as his; a card without a card id is dropped.
      if (card.grp != 0 && (card.owner == seat || card.owner == 0)) cards.push_back(card.grp);
    }
    // The search runs from the newest listing to the oldest, and the oldest returns even an empty
    // result. The fallback below therefore runs only when the seat had no non-empty hand listing.
    if (!cards.empty() || hand == hands.rend() - 1) return cards;
  }
  // Takes the newest message that shows hand objects, in that message's own object order rather
  // than by instance id.
  for (auto m = pregame.rbegin(); m != pregame.rend(); ++m) {
    if (std::vector<int64_t> ids = HandObjectGRPIds(*m, seat); !ids.empty()) return ids;
  }
  return {};
}

std::vector<GameSnapshot> ExtractSnapshotsFromMessages(
    const StateList& messages, const std::optional<GREConnection>& connection) {
  if (!connection) return {};
  const int64_t seat = connection->seat_id;
  // Which message closes each turn.
  std::map<int64_t, size_t> last_of_turn;
  int64_t running_turn = 0;
  bool seat_seen = false;
  bool turn_known = false;
  std::string window_match;
  int64_t window_game = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const GREGameStateMessage& m = messages[i];
    if (window_match.empty()) window_match = m.match_id;
    if (window_game <= 0) window_game = m.game_number;
    if (m.Turn() > 0) running_turn = m.Turn();
    seat_seen = seat_seen || ObservesSeat(m, seat);
    // A diff that repeats no turn information still changes its turn's board.
    turn_known = turn_known || m.turn_info.has_value();
    // Each later message of a turn overwrites its index, so the last one stays. With turn 1 at
    // index 0, no turn information at index 1 and turn 2 at index 2, the result is turn 1 -> 1 and
    // turn 2 -> 2.
    if (turn_known && seat_seen) last_of_turn[running_turn] = i;
  }
  std::map<size_t, int64_t> closing;  // message index -> the turn it closes
  // An index is recorded for one turn at most, so turning the map round loses nothing, and its
  // order by index lets the replay meet the closing messages one after another.
  for (const auto& [turn, index] : last_of_turn) closing[index] = turn;
  std::vector<GameSnapshot> snapshots;
  snapshots.reserve(closing.size());
  RunningBoard board;
  auto next = closing.begin();
  for (size_t i = 0; i < messages.size() && next != closing.end(); ++i) {
    // Messages from before the seat was seen are applied too, because their zones and objects are
    // part of the later board.
    board.Apply(messages[i], seat);
    if (next->first != i) continue;
    snapshots.push_back(board.Summarise(next->second, seat, messages[i], window_match,
                                        std::max<int64_t>(window_game, 0)));
    ++next;
  }
  // Snapshots arrive in message order, which differs from turn order when the turn number goes
  // back: turn 5 closing before turn 3 must still come out as 3, 5.
  std::stable_sort(
      snapshots.begin(), snapshots.end(),
      [](const GameSnapshot& a, const GameSnapshot& b) { return a.turn_number < b.turn_number; });
  return snapshots;
}

std::pair<std::vector<OpponentCard>, std::optional<int64_t>> ExtractOpponentCardsFromMessages(
    const StateList& messages, const std::optional<GREConnection>& connection) {
  if (!connection) return {};
  std::vector<OpponentCard> cards;
  std::unordered_map<int64_t, size_t> index_of;
  std::optional<int64_t> commander;
  bool opponent_commander = false;
  int64_t turn = 0;
  for (const GREGameStateMessage& m : messages) {
    // A message without turn information belongs to the running turn.
    if (m.Turn() > 0) turn = m.Turn();
    for (const GREGameObject& o : m.game_objects) {
      if (!IsDeckCard(o.type)) continue;
      // The controller decides the side, not the owner. Any seat other than the connection's, 0
      // included, counts as the opponent.
      if (o.controller_seat_id == connection->seat_id) {
        if (!commander && o.zone_name == "command" && o.grp_id != 0) commander = o.grp_id;
        continue;
      }
      if (o.grp_id == 0) continue;
      // The stored index is the place the card takes at the push_back below, so no step between
      // the two may skip a fresh card. Indices stay valid when the vector grows, where pointers
      // would not.
      auto [it, fresh] = index_of.try_emplace(o.grp_id, cards.size());
      if (!fresh) {
        OpponentCard& card = cards[it->second];
        ++card.times_seen;
        // Other zones leave the earlier value: a card noted on the battlefield keeps that when
        // next listed in the command zone.
        if (o.zone_name == "battlefield" || o.zone_name == "hand" || o.zone_name == "graveyard") {
          card.zone_observed = o.zone_name;
        }
        continue;
      }
      // Decided at the first sighting alone: a card first seen elsewhere is not marked later, and
      // a second card first seen in the command zone stays unmarked.
      const bool is_commander = o.zone_name == "command" && !opponent_commander;
      opponent_commander = opponent_commander || is_commander;
      cards.push_back({o.grp_id, o.zone_name, turn, 1, is_commander});
    }
  }
  return {std::move(cards), commander};
}

}  // namespace qm::logparse::detail
