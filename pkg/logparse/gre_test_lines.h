// Builders of game-rules-engine log lines for the library's tests: a
// window is written as a list of small messages, each one a JSON line as
// the game writes it.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/logparse/entry.h"

namespace qm::logparse::testlines {

// One game-state message; every part left empty is left out of the JSON.
struct Gsm {
  std::string turn_info;  // a JSON object, see Turn
  std::vector<std::string> objects, zones, players, annotations;
  std::string game_info;      // a JSON object, see GameInfo
  int64_t game_state_id = 0;  // left out when 0
  bool queued = false;        // sent as a queued state
  std::string state_type{};   // "GameStateType_Full", ...; left out when empty

  std::string Body() const {
    std::vector<std::string> parts;
    if (game_state_id != 0) parts.push_back(fmt::format(R"("gameStateId":{})", game_state_id));
    if (!state_type.empty()) parts.push_back(fmt::format(R"("type":"{}")", state_type));
    if (!turn_info.empty()) parts.push_back(fmt::format(R"("turnInfo":{})", turn_info));
    auto list = [&](const char* key, const std::vector<std::string>& items) {
      if (!items.empty()) parts.push_back(fmt::format(R"("{}":[{}])", key, fmt::join(items, ",")));
    };
    list("zones", zones);
    list("players", players);
    list("gameObjects", objects);
    list("annotations", annotations);
    if (!game_info.empty()) parts.push_back(fmt::format(R"("gameInfo":{})", game_info));
    return fmt::format("{{{}}}", fmt::join(parts, ","));
  }
};

// A line carrying the given messages (several messages share one entry).
inline std::string Line(const std::vector<Gsm>& messages, const std::string& prefix = "",
                        const std::string& top_level = "") {
  std::vector<std::string> items;
  for (const Gsm& m : messages) {
    items.push_back(
        fmt::format(R"({{"type":"GREMessageType_{}GameStateMessage","gameStateMessage":{}}})",
                    m.queued ? "Queued" : "", m.Body()));
  }
  return fmt::format(R"({}{{{}"greToClientEvent":{{"greToClientMessages":[{}]}}}})", prefix,
                     top_level.empty() ? "" : top_level + ",", fmt::join(items, ","));
}

inline std::string Line(const Gsm& message) { return Line(std::vector<Gsm>{message}); }

inline std::string Turn(int64_t turn, const std::string& phase = "Phase_Main1",
                        const std::string& step = "", int64_t active = 1) {
  std::string step_part = step.empty() ? "" : fmt::format(R"(,"step":"{}")", step);
  return fmt::format(R"({{"turnNumber":{},"phase":"{}"{},"activePlayer":{}}})", turn, phase,
                     step_part, active);
}

inline std::string GameInfo(const std::string& match, int64_t game,
                            const std::string& stage = "GameStage_Play") {
  return fmt::format(R"({{"matchID":"{}","gameNumber":{},"stage":"{}"}})", match, game, stage);
}

// A card object; extra is appended inside the object (",\"isTapped\":true").
inline std::string Object(int64_t instance, int64_t grp, int64_t zone, int64_t controller,
                          const std::string& extra = "") {
  return fmt::format(
      R"({{"instanceId":{},"grpId":{},"type":"GameObjectType_Card","zoneId":{},"ownerSeatId":{},"controllerSeatId":{}{}}})",
      instance, grp, zone, controller, controller, extra);
}

inline std::string Land(int64_t instance, int64_t grp, int64_t zone, int64_t controller,
                        const std::string& extra = "") {
  return Object(instance, grp, zone, controller, R"(,"cardTypes":["CardType_Land"])" + extra);
}

inline std::string Zone(int64_t id, const std::string& type, int64_t owner,
                        const std::vector<int64_t>& ids = {}) {
  return fmt::format(R"({{"zoneId":{},"type":"{}","ownerSeatId":{},"objectInstanceIds":[{}]}})", id,
                     type, owner, fmt::join(ids, ","));
}

// The engine's usual zones of a two-seat game (ids as the real client uses).
inline std::vector<std::string> StandardZones() {
  return {Zone(27, "ZoneType_Stack", 0),     Zone(28, "ZoneType_Battlefield", 0),
          Zone(29, "ZoneType_Exile", 0),     Zone(30, "ZoneType_Limbo", 0),
          Zone(31, "ZoneType_Hand", 1),      Zone(32, "ZoneType_Library", 1),
          Zone(33, "ZoneType_Graveyard", 1), Zone(35, "ZoneType_Hand", 2),
          Zone(36, "ZoneType_Library", 2),   Zone(37, "ZoneType_Graveyard", 2),
          Zone(26, "ZoneType_Command", 0)};
}

inline std::string Player(int64_t seat, int64_t life, const std::string& extra = "") {
  return fmt::format(R"({{"seatId":{},"lifeTotal":{},"teamId":{}{}}})", seat, life, seat, extra);
}

inline std::string ZoneTransfer(int64_t id, const std::vector<int64_t>& affected,
                                const std::string& category, int64_t zone_src = 0) {
  std::string src =
      zone_src ? fmt::format(R"({{"key":"zone_src","valueInt32":[{}]}},)", zone_src) : "";
  return fmt::format(
      R"({{"id":{},"affectedIds":[{}],"type":["AnnotationType_ZoneTransfer"],"details":[{}{{"key":"category","valueString":["{}"]}}]}})",
      id, fmt::join(affected, ","), src, category);
}

inline std::string IdChanged(int64_t id, int64_t orig, int64_t fresh) {
  return fmt::format(
      R"({{"id":{},"affectedIds":[{}],"type":["AnnotationType_ObjectIdChanged"],"details":[{{"key":"orig_id","valueInt32":[{}]}},{{"key":"new_id","valueInt32":[{}]}}]}})",
      id, orig, orig, fresh);
}

inline std::string ConnectLine(int64_t seat) {
  return fmt::format(
      R"({{"greToClientEvent":{{"greToClientMessages":[{{"type":"GREMessageType_ConnectResp","systemSeatIds":[{}],"connectResp":{{"teamId":{}}}}}]}}}})",
      seat, seat);
}

// The entries of lines whose JSON decoded, as callers pass them.
inline std::vector<LogEntry> Entries(const std::vector<std::string>& lines) {
  std::vector<LogEntry> entries;
  for (const std::string& line : lines) {
    LogEntry e = ParseLine(line);
    if (e.is_json) entries.push_back(std::move(e));
  }
  return entries;
}

inline std::vector<LogEntry> Entries(const std::vector<Gsm>& messages) {
  std::vector<std::string> lines;
  for (const Gsm& m : messages) lines.push_back(Line(m));
  return Entries(lines);
}

}  // namespace qm::logparse::testlines
