// Readers of the game's draft messages: the pack in front of the player and
// the pick made from it, for premier (human) drafts and bot drafts.
//
// Premier drafts announce a pack in "Draft.Notify" (1-based SelfPack and
// SelfPick, PackCards as comma-separated text) and record a pick as an
// "EventPlayerDraftMakePick" request whose "request" string holds the pick's
// JSON. Bot drafts report a status with "CurrentModule" "BotDraft" and a
// "Payload" (an object, or a string holding one), and record a pick as a
// "BotDraftDraftPick" request; their numbers are 0-based and card ids are
// decimal strings.
//
// Pure functions of one entry: no state, no logging; any task may call them
// at the same time. Each returns a complete record or one error. A pick's or
// a join's "request" string is read from the entry's one decode of it, and
// a request that older clients wrapped in a "Payload" text is read through
// that text (LogEntry::RequestBodyJSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::logreader {

// Picks per pack: a within-pack pick index is 0..kPicksPerPack-1.
inline constexpr int64_t kPicksPerPack = 15;

struct DraftPackDetail {
  std::vector<int64_t> pack_cards;  // card ids in the game's order; [] when empty
  // Cumulative 1-based pick number over the whole draft:
  // pack index * 15 + pick index + 1 (both indexes 0-based).
  int64_t self_pick = 0;

  bool operator==(const DraftPackDetail&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("PackCards", &DraftPackDetail::pack_cards),
                      Field("SelfPick", &DraftPackDetail::self_pick)};
  }
};

// A pack seen (the "draft.pack" payload).
struct DraftPackPayload {
  std::string course_name;  // bot draft: the event name; premier: empty
  DraftPackDetail draft_pack;
  std::string draft_id;    // premier: the game's draft id; bot: empty
  std::string session_id;  // filled by the service core, never here

  bool operator==(const DraftPackPayload&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("CourseName", &DraftPackPayload::course_name),
                      Field("draftPack", &DraftPackPayload::draft_pack),
                      Field("draft_id", &DraftPackPayload::draft_id, Emit::OmitEmpty),
                      Field("session_id", &DraftPackPayload::session_id, Emit::OmitEmpty)};
  }
};

// A pick made (the "draft.pick" payload).
struct DraftPickPayload {
  std::string course_name;  // bot draft: the event name; premier: empty
  // The picked card id(s). Absent (written as null) when a premier request
  // carries neither "GrpIds" nor "GrpId".
  std::optional<std::vector<int64_t>> picked_cards;
  int64_t pack_number = 0;  // 0-based pack index
  int64_t pick_number = 0;  // 0-based pick index within the pack (0..14)
  std::string draft_id;     // premier: the draft id; bot: empty
  std::string session_id;   // filled by the service core, never here

  bool operator==(const DraftPickPayload&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Emit;
    using base::json::Field;
    return std::tuple{Field("CourseName", &DraftPickPayload::course_name),
                      Field("pickedCards", &DraftPickPayload::picked_cards),
                      Field("PackNumber", &DraftPickPayload::pack_number),
                      Field("PickNumber", &DraftPickPayload::pick_number),
                      Field("draft_id", &DraftPickPayload::draft_id, Emit::OmitEmpty),
                      Field("session_id", &DraftPickPayload::session_id, Emit::OmitEmpty)};
  }
};

// ---- Wire records decoded from the game's text (read only) -----------------

struct PremierDraftNotifyPayload {
  std::string draft_id;
  int64_t self_pack = 0;   // 1-based pack number
  int64_t self_pick = 0;   // 1-based pick number within the pack
  std::string pack_cards;  // comma-separated card ids

  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = PremierDraftNotifyPayload;
    return std::tuple{Field("draftId", &P::draft_id), Field("SelfPack", &P::self_pack),
                      Field("SelfPick", &P::self_pick), Field("PackCards", &P::pack_cards)};
  }
};

struct PremierDraftMakePickRequest {
  std::string draft_id;
  std::optional<std::vector<int64_t>> grp_ids;  // absent without "GrpIds"
  std::optional<int64_t> grp_id;                // older clients pick one card: "GrpId"
  int64_t pack = 0;                             // 1-based
  int64_t pick = 0;                             // 1-based

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = PremierDraftMakePickRequest;
    return std::tuple{Field("DraftId", &R::draft_id), Field("GrpIds", &R::grp_ids),
                      Field("GrpId", &R::grp_id), Field("Pack", &R::pack), Field("Pick", &R::pick)};
  }
};

// ---- Parsers ---------------------------------------------------------------
//
// The caller picks the premier or the bot parser (see each comment); a parser
// never falls back to the other kind. Every parser refuses a within-pack pick
// index outside 0..14 ("<label>: within-pack pick index N outside 0..14;
// cumulative pick index cannot carry it"), so a pack and its pick always
// agree on SelfPick, and refuses numbers whose pick arithmetic would leave
// the 64-bit range ("<label> N out of range").

// A "Draft.Notify" pack: for "draft.pack" entries with a top-level "draftId".
// Errors: "entry is not JSON", "entry does not contain draftId key",
// "entry does not contain PackCards key", "unmarshal
// PremierDraftNotifyPayload: ...", "Draft.Notify missing draftId",
// "parse PackCards grpId \"...\": ...", the within-pack error for
// "Draft.Notify SelfPick", "Draft.Notify SelfPack N out of range".
base::Result<DraftPackPayload> ParsePremierDraftNotify(const LogEntry& entry);

// A bot-draft status pack: for the other "draft.pack" entries.
// Errors: "entry is not JSON", "unmarshal botDraftEnvelope: ...",
// "entry CurrentModule is \"...\", not BotDraft", "BotDraft envelope missing
// Payload", "BotDraft envelope empty Payload string", "unmarshal BotDraft
// Payload: ...", "parse grpId \"...\": ...", the within-pack error for
// "BotDraft pack PickNumber", "BotDraft pack PackNumber N out of range".
base::Result<DraftPackPayload> ParseBotDraftStatusPack(const LogEntry& entry);

// A premier pick: for "draft.pick" entries whose "request" is a string
// naming the key "DraftId" (IsPremierPickRequest). The picked cards are "GrpIds", or
// "[GrpId]" when the request has no "GrpIds" (older clients).
// Errors: "entry is not JSON", "entry does not contain request string",
// "unmarshal EventPlayerDraftMakePick request: ...", "EventPlayerDraftMakePick
// request missing DraftId", the within-pack error for
// "EventPlayerDraftMakePick Pick", "EventPlayerDraftMakePick Pack N out of
// range".
base::Result<DraftPickPayload> ParsePremierDraftMakePick(const LogEntry& entry);

// A bot pick: for the other "draft.pick" entries. The picked cards are
// PickInfo's "CardIds", or its "CardId" when it has no "CardIds" (older
// clients), or none.
// Errors: "entry is not JSON", "entry missing request field", "entry has
// empty request string", "unmarshal BotDraftDraftPick request: ...",
// "BotDraftDraftPick request missing PickInfo", the within-pack error for
// "BotDraftDraftPick PickNumber", "parse grpId \"...\": ...".
base::Result<DraftPickPayload> ParseBotDraftPick(const LogEntry& entry);

// Whether a pick entry is a premier one: its "request" string names the key
// "DraftId" (RequestTextNamesKey), itself or inside a wrapped Payload.
bool IsPremierPickRequest(const LogEntry& entry);

// Whether a request text is the client's telemetry of a pick (a
// "LogBusinessEvents" payload with "PackNumber", "PickNumber" and
// "PickGrpId"), which names the draft but is no pick request: it names
// "PickGrpId" and no "Pick". The pick's own request records the pick.
bool IsDraftPickTelemetry(std::string_view request_text);

// Whether the line is an outgoing join request: "==> EventJoin" (older
// clients: "==> Event_Join") ends the text before its JSON.
bool IsEventJoinRequest(const LogEntry& entry);

// The event a join request names: the non-empty "EventName" text of its
// "request" (a JSON text, possibly wrapped, or an object).
// Errors: "entry is not an event join request", "event join request: ..."
// (a request that is neither JSON text nor an object, or does not decode),
// "event join request names no EventName".
base::Result<std::string> ParseEventJoinName(const LogEntry& entry);

// The event name of a finished bot draft: the top-level "Payload" (object or
// JSON string) has DraftStatus "Completed" and a non-empty EventName.
// Nothing otherwise. "CurrentModule" is not looked at.
std::optional<std::string> BotDraftCompletedEventName(const LogEntry& entry);

}  // namespace qm::logreader
