/*
 * Pulls a mulligan request out of one decoded log line and keeps a picture of hands and objects
 * that lasts from line to line. Detect trusts the game states on the request's own line first and
 * asks ZoneState only for what they leave open, the turn order or the hand. ZoneState::Feed builds
 * that picture from full states and diffs, and HandArenaIDs reads it back for one seat. Both share
 * the small readers at the top, so they agree on what counts as a game state or a reported active
 * player. Feeding a line before detecting on it lets the fallback include that line's own states.
 */
#include "services/daemon/internal/mulligan/detect.h"

#include <algorithm>
#include <unordered_set>

namespace qm::mulligan {
namespace {

using base::json::Node;

// The engine messages of a line; empty when the line is not shaped as one.
std::vector<Node> MessagesOf(const Node& line) {
  Node event = line["greToClientEvent"];
  if (!event.IsObject()) return {};
  return event["greToClientMessages"].Objects();
}

bool HasMessageList(const Node& line) {
  Node event = line["greToClientEvent"];
  return event.IsObject() && event["greToClientMessages"].IsArray();
}

Node GameStateOf(const Node& message) {
  Node gs = message["gameStateMessage"];
  // Anything but an object becomes an empty Node, so callers need just one Exists() test.
  return gs.IsObject() ? gs : Node();
}

// turnInfo holding the key activePlayer (of any kind), or nullopt.
std::optional<int64_t> ActivePlayerOf(const Node& game_state) {
  Node turn = game_state["turnInfo"];
  // The test is for the key, not for a number: an activePlayer of 0 is still a reported player,
  // distinct from no report.
  if (!turn.IsObject() || !turn["activePlayer"].Exists()) return std::nullopt;
  return turn["activePlayer"].Int();
}

int64_t FirstSeatID(const Node& request) {
  Node first = request["systemSeatIds"][size_t{0}];
  return first.IsNumber() ? first.Int() : 0;
}

std::set<int64_t> MemberSet(const Node& ids) {
  std::vector<int64_t> v = ids.Ints();
  return {v.begin(), v.end()};
}

}  // namespace

namespace detail {

int64_t NumberOfCards(const Node& request) {
  Node prompt = request["prompt"];
  if (!prompt.IsObject()) return 0;
  // The first parameter with this name decides, even when its value is not a number and so gives
  // 0.
  for (const Node& p : prompt["parameters"].Objects()) {
    if (p["parameterName"].IsString() && p["parameterName"].Str() == "NumberOfCards") {
      return p["numberValue"].IsNumber() ? p["numberValue"].Int() : 0;
    }
  }
  return 0;
}

}  // namespace detail

std::optional<Decision> Detect(const Node& line, const ZoneState* zones) {
  const std::vector<Node> messages = MessagesOf(line);
  Node request;
  for (const Node& m : messages) {
    if (m["type"].Str() == "GREMessageType_MulliganReq") {
      request = m;
      break;
    }
  }
  if (!request.Exists()) return std::nullopt;

  Decision d;
  d.decision_seat_id = FirstSeatID(request);
  // The flag follows the object, not its fields: an empty mulliganReq gives a count of 0 that is
  // marked as known.
  if (Node req = request["mulliganReq"]; req.IsObject()) {
    d.mulligan_type = std::string(req["mulliganType"].Str());
    d.mulligan_count = req["mulliganCount"].Int();
    d.free_mulligan_count = req["freeMulliganCount"].Int();
    d.mulligan_count_known = true;
  }

  int64_t hand_zone = 0;
  std::optional<std::set<int64_t>> members;
  // Zones are read in a pass of their own, before the objects, because the hand's zone or member
  // list may come in a later message than the objects it selects. Where several states report the
  // same thing, the last one wins.
  for (const Node& m : messages) {
    Node gs = GameStateOf(m);
    if (!gs.Exists()) continue;
    if (auto active = ActivePlayerOf(gs)) {
      d.on_play = *active == d.decision_seat_id;
      d.play_draw_known = true;
    }
    for (const Node& z : gs["zones"].Objects()) {
      if (z["type"].Str() != "ZoneType_Hand" || z["ownerSeatId"].Int() != d.decision_seat_id)
        continue;
      hand_zone = z["zoneId"].Int();
      if (z["objectInstanceIds"].IsArray()) {
        members = MemberSet(z["objectInstanceIds"]);
      } else {
        // The latest report has no list, so members from an earlier one must not be used; the
        // object pass then matches by zone id.
        members.reset();
      }
    }
  }

  if (hand_zone != 0) {
    // One entry per hand object, even when several game states list it.
    std::unordered_set<int64_t> taken;
    for (const Node& m : messages) {
      Node gs = GameStateOf(m);
      if (!gs.Exists()) continue;
      for (const Node& o : gs["gameObjects"].Objects()) {
        const int64_t instance = o["instanceId"].Int();
        // With a member list, membership alone decides and the zone and parent are ignored.
        // Without one, an object must lie in the hand zone and have no parent.
        const bool in_hand = members ? members->contains(instance)
                                     : o["zoneId"].Int() == hand_zone && o["parentId"].Int() == 0;
        const int64_t grp = o["grpId"].Int();
        if (!in_hand || grp == 0) continue;
        // Instance 0 cannot tell objects apart, so such objects are not checked for repeats.
        if (instance != 0 && !taken.insert(instance).second) continue;
        d.opening_hand_arena_ids.push_back(grp);
      }
    }
  }

  if (!d.play_draw_known && zones) {
    if (auto [seat, known] = zones->ActivePlayer(); known) {
      d.on_play = seat == d.decision_seat_id;
      d.play_draw_known = true;
    }
  }
  if (d.opening_hand_arena_ids.empty() && zones) {
    std::vector<int64_t> stored = zones->HandArenaIDs(d.decision_seat_id);
    // With two stored cards, a wanted count of 1 leaves the hand empty, while 0 (no count given),
    // 2 or more accepts the stored cards.
    const int64_t wanted = detail::NumberOfCards(request);
    // A request for fewer cards than the picture holds means the picture is stale.
    if (!(wanted > 0 && wanted < static_cast<int64_t>(stored.size()))) {
      d.opening_hand_arena_ids = std::move(stored);
    }
  }
  return d;
}

void ZoneState::Feed(const Node& line) {
  if (!HasMessageList(line)) return;
  for (const Node& m : MessagesOf(line)) {
    Node gs = GameStateOf(m);
    if (!gs.Exists()) continue;
    // A full state replaces the whole picture, so the old one is cleared before this state's own
    // content is applied. Other states are laid over what is there.
    if (gs["type"].Str() == "GameStateType_Full") {
      hand_zone_by_owner_seat_.clear();
      hand_members_.clear();
      objects_.clear();
      active_player_ = 0;
      active_player_known_ = false;
    }
    if (auto active = ActivePlayerOf(gs)) {
      active_player_ = *active;
      active_player_known_ = true;
    }
    for (const Node& z : gs["zones"].Objects()) {
      if (z["type"].Str() != "ZoneType_Hand") continue;
      const int64_t seat = z["ownerSeatId"].Int();
      hand_zone_by_owner_seat_[seat] = z["zoneId"].Int();
      if (z["objectInstanceIds"].IsArray()) {
        hand_members_[seat] = MemberSet(z["objectInstanceIds"]);
      } else {
        // Dropping the old list makes HandArenaIDs search by zone id instead of using outdated
        // members.
        hand_members_.erase(seat);
      }
    }
    for (const Node& o : gs["gameObjects"].Objects()) {
      const int64_t instance = o["instanceId"].Int();
      if (instance == 0) continue;
      // The record is replaced as a whole: a field absent from the new report becomes zero and
      // does not keep its earlier value.
      objects_[instance] = {o["zoneId"].Int(), o["grpId"].Int(), o["parentId"].Int() != 0};
    }
    // Deletions come last, so an object both listed and deleted in one state ends up gone.
    for (int64_t instance : gs["diffDeletedInstanceIds"].Ints()) objects_.erase(instance);
  }
}

std::vector<int64_t> ZoneState::HandArenaIDs(int64_t seat) const {
  auto zone = hand_zone_by_owner_seat_.find(seat);
  if (zone == hand_zone_by_owner_seat_.end() || zone->second == 0) return {};
  std::vector<int64_t> ids;
  if (auto members = hand_members_.find(seat); members != hand_members_.end()) {
    for (int64_t instance : members->second) {
      auto o = objects_.find(instance);
      if (o != objects_.end() && o->second.grp_id != 0) ids.push_back(o->second.grp_id);
    }
  } else {
    for (const auto& [instance, o] : objects_) {
      if (o.zone_id == zone->second && !o.child && o.grp_id != 0) ids.push_back(o.grp_id);
    }
  }
  // The maps yield instance order, so sorting by card id makes the result independent of instance
  // numbers. Copies of one card stay as repeated ids.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace qm::mulligan
