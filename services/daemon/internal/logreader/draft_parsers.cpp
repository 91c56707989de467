#include "services/daemon/internal/logreader/draft_parsers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "pkg/base/text.h"

namespace qm::logreader {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::json::Node;
using base::json::value;

constexpr int64_t kMaxWithinPackIndex = kPicksPerPack - 1;

// ---- Bot-draft wire records (read only) ----

struct BotDraftStatus {
  std::string event_name;
  std::string draft_status;
  int64_t pack_number = 0;              // 0-based
  int64_t pick_number = 0;              // 0-based
  std::vector<std::string> draft_pack;  // decimal card ids

  static constexpr auto JsonFields() {
    using base::json::Field;
    using S = BotDraftStatus;
    return std::tuple{Field("EventName", &S::event_name), Field("DraftStatus", &S::draft_status),
                      Field("PackNumber", &S::pack_number), Field("PickNumber", &S::pick_number),
                      Field("DraftPack", &S::draft_pack)};
  }
};

struct BotDraftPickInfo {
  std::string event_name;
  std::optional<std::vector<std::string>> card_ids;  // decimal card ids
  std::optional<std::string> card_id;                // older clients pick one: "CardId"
  int64_t pack_number = 0;                           // 0-based
  int64_t pick_number = 0;                           // 0-based

  static constexpr auto JsonFields() {
    using base::json::Field;
    using I = BotDraftPickInfo;
    return std::tuple{Field("EventName", &I::event_name), Field("CardIds", &I::card_ids),
                      Field("CardId", &I::card_id), Field("PackNumber", &I::pack_number),
                      Field("PickNumber", &I::pick_number)};
  }
};

struct BotDraftPickRequest {
  std::string event_name;
  std::optional<BotDraftPickInfo> pick_info;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("EventName", &BotDraftPickRequest::event_name),
                      Field("PickInfo", &BotDraftPickRequest::pick_info)};
  }
};

// Only "CurrentModule" is decoded; "Payload" is kept as the raw value.
struct BotDraftEnvelope {
  std::string current_module;

  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("CurrentModule", &BotDraftEnvelope::current_module)};
  }
};

// Only "EventName" is decoded from a join request.
struct EventJoinRequest {
  std::string event_name;

  static constexpr auto JsonFields() {
    return std::tuple{base::json::Field("EventName", &EventJoinRequest::event_name)};
  }
};

Error NotJSON() { return Error("entry is not JSON"); }

// An optional sign and one or more decimal digits, within the int64 range.
// A digit run beyond the range is out of range even when a bad byte follows.
Result<int64_t> ParseDecimalCardID(std::string_view s) {
  const bool negative = s.starts_with('-');
  std::string_view digits = s;
  if (negative || s.starts_with('+')) digits.remove_prefix(1);
  const char* const end = digits.data() + digits.size();
  uint64_t magnitude = 0;  // from_chars of an unsigned takes no sign: "+-5" fails
  auto [stop, ec] = std::from_chars(digits.data(), end, magnitude);
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of the int64 minimum
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && magnitude > kMinMagnitude)) {
    return Fail(Errorf("parsing {}: value out of range", base::Quote(s)));
  }
  if (ec != std::errc() || stop != end) {
    return Fail(Errorf("parsing {}: invalid syntax", base::Quote(s)));
  }
  if (!negative && magnitude == kMinMagnitude) {
    return Fail(Errorf("parsing {}: value out of range", base::Quote(s)));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<void> CheckWithinPackIndex(std::string_view label, int64_t index) {
  if (index >= 0 && index <= kMaxWithinPackIndex) return {};
  return Fail(
      Errorf("{}: within-pack pick index {} outside 0..{}; cumulative pick index cannot "
             "carry it",
             label, index, kMaxWithinPackIndex));
}

Error OutOfRange(std::string_view label, int64_t n) {
  return Errorf("{} {} out of range", label, n);
}

// n - 1 for a 1-based number, or an error when n is the int64 minimum.
Result<int64_t> ZeroBased(std::string_view label, int64_t n) {
  int64_t out = 0;
  if (__builtin_sub_overflow(n, 1, &out)) return Fail(OutOfRange(label, n));
  return out;
}

// (pack_number - first_pack) * 15 + pick_index + 1, or an error naming the
// pack number when the result leaves the int64 range. Worked in 128 bits:
// an intermediate product may leave the range while the result does not
// (a large negative pack). pick_index is already within 0..14.
Result<int64_t> CumulativePick(std::string_view pack_label, int64_t pack_number, int64_t first_pack,
                               int64_t pick_index) {
  const __int128 total =
      (static_cast<__int128>(pack_number) - first_pack) * kPicksPerPack + pick_index + 1;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) {
    return Fail(OutOfRange(pack_label, pack_number));
  }
  return static_cast<int64_t>(total);
}

// Up to this many digits always fit an int64.
constexpr size_t kMaxPlainDigits = 18;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Up to eight bytes of text from start, the first in the lowest byte; bytes
// past the end read as 0.
uint64_t LowFirst8(std::string_view text, size_t start) {
  const size_t left = text.size() - start;
  uint64_t word = 0;
  if (std::endian::native == std::endian::little && left >= 8) {
    std::memcpy(&word, text.data() + start, 8);  // one load
    return word;
  }
  for (size_t i = 0; i < std::min<size_t>(left, 8); ++i) {
    word |= uint64_t{static_cast<unsigned char>(text[start + i])} << (8 * i);
  }
  return word;
}

struct DigitRun {
  size_t end = 0;     // one past the last digit
  int64_t value = 0;  // of the digits from the run's start to end
};

// The run of at most kMaxPlainDigits plain digits at text[start..]. Card ids
// have five or six digits: eight bytes are read and converted at once, and
// only a run of eight or more is read digit by digit.
DigitRun PlainDigits(std::string_view text, size_t start) {
  const uint64_t word = LowFirst8(text, start);
  // Each byte minus '0': a digit becomes 0..9. A byte below '0' borrows
  // from the bytes above it, and adding 0x76 carries into them, but neither
  // touches the bytes below the first non-digit, the only ones read.
  const uint64_t t = word - 0x3030303030303030u;
  const uint64_t non_digit = (t | (t + 0x7676767676767676u)) & 0x8080808080808080u;
  if (non_digit != 0) {
    const size_t n = static_cast<size_t>(std::countr_zero(non_digit)) / 8;
    if (n == 0) return {start, 0};
    // The n digits as the last of eight, behind leading zeros, then summed
    // in pairs, fours and eights.
    uint64_t v = t << (8 * (8 - n));
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
    return {start + n, static_cast<int64_t>(v)};
  }
  const size_t limit = std::min(text.size(), start + kMaxPlainDigits);
  DigitRun run{start, 0};
  while (run.end < limit && IsDigit(text[run.end])) {
    run.value = run.value * 10 + (text[run.end] - '0');
    ++run.end;
  }
  return run;
}

Result<std::vector<int64_t>> ParsePackCards(std::string_view text) {
  std::vector<int64_t> ids;
  if (text.empty()) return ids;
  // A pack holds 15 cards at most: gather the first ids here and allocate
  // once at the end, instead of counting the commas first.
  std::array<int64_t, 32> first;
  size_t gathered = 0;
  auto add = [&](int64_t id) {
    if (gathered < first.size()) {
      first[gathered++] = id;
      return;
    }
    if (ids.empty()) ids.assign(first.begin(), first.end());
    ids.push_back(id);
  };
  size_t start = 0;
  while (start <= text.size()) {
    // Card ids are plain digits nearly always: read those at once, and leave
    // spaces, signs, long runs and errors to the general path below.
    const DigitRun run = PlainDigits(text, start);
    if (run.end > start && (run.end == text.size() || text[run.end] == ',')) {
      if (gathered < first.size()) {
        first[gathered++] = run.value;
      } else {
        add(run.value);
      }
      start = run.end + 1;
      continue;
    }
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) {
      auto id = ParseDecimalCardID(piece);
      if (!id) return Fail(base::Wrapf(id.error(), "parse PackCards grpId {}", base::Quote(piece)));
      add(*id);
    }
    start = comma + 1;
  }
  if (ids.empty()) ids.assign(first.begin(), first.begin() + gathered);
  return ids;
}

Result<std::vector<int64_t>> ParseStringGrpIDs(const std::vector<std::string>& list) {
  std::vector<int64_t> ids;
  ids.reserve(list.size());
  for (const std::string& s : list) {
    auto id = ParseDecimalCardID(s);
    if (!id) return Fail(base::Wrapf(id.error(), "parse grpId {}", base::Quote(s)));
    ids.push_back(*id);
  }
  return ids;
}

// raw is the envelope's "Payload" value, or nullptr when it has none.
Result<BotDraftStatus> DecodeBotDraftStatus(const value* raw) {
  if (raw == nullptr) return Fail(Error("BotDraft envelope missing Payload"));
  BotDraftStatus status;
  if (raw->is_string()) {
    std::string_view text = raw->get_string();
    if (text.empty()) return Fail(Error("BotDraft envelope empty Payload string"));
    if (auto r = base::json::DecodeWholeInto(text, status); !r) {
      return Fail(base::Wrap(r.error(), "unmarshal BotDraft Payload"));
    }
    return status;
  }
  if (auto r = base::json::DecodeGameValue(*raw, status); !r) {
    return Fail(base::Wrap(r.error(), "unmarshal BotDraft Payload"));
  }
  return status;
}

Result<BotDraftPickRequest> DecodeBotDraftPickRequest(const LogEntry& entry) {
  const value* request = entry.Json()["request"].Raw();
  if (request == nullptr || request->is_null()) return Fail(Error("entry missing request field"));
  BotDraftPickRequest decoded;
  Result<void> r;
  if (request->is_string()) {
    if (request->get_string().empty()) return Fail(Error("entry has empty request string"));
    r = DecodeRequestBodyInto(entry, decoded);
  } else {
    r = base::json::DecodeGameValue(*request, decoded);
  }
  if (!r) return Fail(base::Wrap(r.error(), "unmarshal BotDraftDraftPick request"));
  return decoded;
}

// Eight bytes at a time: PackCards is most of a Draft.Notify line.
bool IsAscii(std::string_view s) {
  size_t i = 0;
  for (uint64_t word; s.size() - i >= 8; i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// A Draft.Notify's fields, viewed in the entry's tree.
struct NotifyFields {
  bool has_draft_id = false;    // an exact "draftId" key
  bool has_pack_cards = false;  // an exact "PackCards" key
  // Whether the fields below are what decoding PremierDraftNotifyPayload
  // would give: every key naming a field spells it exactly, its text is
  // ASCII (decoding keeps it as it is), its number an integer literal. The
  // game writes nothing else; for anything else only the flags are set.
  bool plain = true;
  std::string_view draft_id;
  int64_t self_pack = 0;
  int64_t self_pick = 0;
  std::string_view pack_cards;
};

// Reads a Draft.Notify without copying its texts (PackCards is the larger
// part of the line) when the game wrote it plainly; see NotifyFields.
NotifyFields ScanNotify(const base::json::object& top) {
  NotifyFields f;
  auto text = [&f](const value& v, std::string_view& out) {
    if (v.is_string() && IsAscii(v.get_string())) {
      out = v.get_string();
    } else {
      f.plain = false;
    }
  };
  auto integer = [&f](const value& v, int64_t& out) {
    if (v.is_int64()) {
      out = v.get_int64();
    } else {
      f.plain = false;
    }
  };
  for (const auto& kv : top) {
    const std::string_view key(kv.key());
    if (key == "draftId") {
      f.has_draft_id = true;
      text(kv.value(), f.draft_id);
    } else if (key == "PackCards") {
      f.has_pack_cards = true;
      text(kv.value(), f.pack_cards);
    } else if (key == "SelfPack") {
      integer(kv.value(), f.self_pack);
    } else if (key == "SelfPick") {
      integer(kv.value(), f.self_pick);
    } else if (base::EqualFoldAscii(key, "draftId") || base::EqualFoldAscii(key, "PackCards") ||
               base::EqualFoldAscii(key, "SelfPack") || base::EqualFoldAscii(key, "SelfPick")) {
      f.plain = false;  // the decoder takes a key in another letter case too
    }
  }
  return f;
}

}  // namespace

Result<DraftPackPayload> ParsePremierDraftNotify(const LogEntry& entry) {
  const base::json::object* top = entry.Json().Obj();
  if (top == nullptr) return Fail(NotJSON());
  NotifyFields fields = ScanNotify(*top);
  if (!fields.has_draft_id) return Fail(Error("entry does not contain draftId key"));
  if (!fields.has_pack_cards) return Fail(Error("entry does not contain PackCards key"));
  PremierDraftNotifyPayload notify;
  if (!fields.plain) {
    if (auto r = base::json::DecodeGameValue(entry.json, notify); !r) {
      return Fail(base::Wrap(r.error(), "unmarshal PremierDraftNotifyPayload"));
    }
    fields.draft_id = notify.draft_id;
    fields.self_pack = notify.self_pack;
    fields.self_pick = notify.self_pick;
    fields.pack_cards = notify.pack_cards;
  }
  if (fields.draft_id.empty()) return Fail(Error("Draft.Notify missing draftId"));
  auto cards = ParsePackCards(fields.pack_cards);
  if (!cards) return Fail(cards.error());
  auto pick_index = ZeroBased("Draft.Notify SelfPick", fields.self_pick);
  if (!pick_index) return Fail(pick_index.error());
  if (auto r = CheckWithinPackIndex("Draft.Notify SelfPick", *pick_index); !r) {
    return Fail(r.error());
  }
  auto self_pick = CumulativePick("Draft.Notify SelfPack", fields.self_pack, 1, *pick_index);
  if (!self_pick) return Fail(self_pick.error());

  DraftPackPayload out;
  out.draft_id = std::string(fields.draft_id);
  out.draft_pack.pack_cards = std::move(*cards);
  out.draft_pack.self_pick = *self_pick;
  return out;
}

Result<DraftPackPayload> ParseBotDraftStatusPack(const LogEntry& entry) {
  if (!entry.Json().IsObject()) return Fail(NotJSON());
  BotDraftEnvelope envelope;
  if (auto r = base::json::DecodeValue(entry.json, envelope); !r) {
    return Fail(base::Wrap(r.error(), "unmarshal botDraftEnvelope"));
  }
  if (envelope.current_module != "BotDraft") {
    return Fail(
        Errorf("entry CurrentModule is {}, not BotDraft", base::Quote(envelope.current_module)));
  }
  auto status = DecodeBotDraftStatus(entry.Json().MemberFold("Payload").Raw());
  if (!status) return Fail(status.error());
  auto cards = ParseStringGrpIDs(status->draft_pack);
  if (!cards) return Fail(cards.error());
  if (auto r = CheckWithinPackIndex("BotDraft pack PickNumber", status->pick_number); !r) {
    return Fail(r.error());
  }
  auto self_pick =
      CumulativePick("BotDraft pack PackNumber", status->pack_number, 0, status->pick_number);
  if (!self_pick) return Fail(self_pick.error());

  DraftPackPayload out;
  out.course_name = std::move(status->event_name);
  out.draft_pack.pack_cards = std::move(*cards);
  out.draft_pack.self_pick = *self_pick;
  return out;
}

Result<DraftPickPayload> ParsePremierDraftMakePick(const LogEntry& entry) {
  if (!entry.Json().IsObject()) return Fail(NotJSON());
  if (entry.RequestJSON() == nullptr) return Fail(Error("entry does not contain request string"));
  PremierDraftMakePickRequest pick;
  if (auto r = DecodeRequestBodyInto(entry, pick); !r) {
    return Fail(base::Wrap(r.error(), "unmarshal EventPlayerDraftMakePick request"));
  }
  if (pick.draft_id.empty()) return Fail(Error("EventPlayerDraftMakePick request missing DraftId"));
  auto pick_index = ZeroBased("EventPlayerDraftMakePick Pick", pick.pick);
  if (!pick_index) return Fail(pick_index.error());
  if (auto r = CheckWithinPackIndex("EventPlayerDraftMakePick Pick", *pick_index); !r) {
    return Fail(r.error());
  }
  auto pack_index = ZeroBased("EventPlayerDraftMakePick Pack", pick.pack);
  if (!pack_index) return Fail(pack_index.error());

  DraftPickPayload out;
  out.draft_id = std::move(pick.draft_id);
  if (pick.grp_ids) {
    out.picked_cards = std::move(pick.grp_ids);
  } else if (pick.grp_id) {
    out.picked_cards = std::vector<int64_t>{*pick.grp_id};
  }
  out.pack_number = *pack_index;
  out.pick_number = *pick_index;
  return out;
}

Result<DraftPickPayload> ParseBotDraftPick(const LogEntry& entry) {
  if (!entry.Json().IsObject()) return Fail(NotJSON());
  auto request = DecodeBotDraftPickRequest(entry);
  if (!request) return Fail(request.error());
  if (!request->pick_info) return Fail(Error("BotDraftDraftPick request missing PickInfo"));
  BotDraftPickInfo& info = *request->pick_info;
  if (auto r = CheckWithinPackIndex("BotDraftDraftPick PickNumber", info.pick_number); !r) {
    return Fail(r.error());
  }
  std::vector<std::string> card_ids;
  if (info.card_ids) {
    card_ids = std::move(*info.card_ids);
  } else if (info.card_id) {
    card_ids.push_back(std::move(*info.card_id));
  }
  auto cards = ParseStringGrpIDs(card_ids);
  if (!cards) return Fail(cards.error());

  DraftPickPayload out;
  out.course_name =
      info.event_name.empty() ? std::move(request->event_name) : std::move(info.event_name);
  out.picked_cards = std::move(*cards);
  out.pack_number = info.pack_number;
  out.pick_number = info.pick_number;
  return out;
}

bool IsPremierPickRequest(const LogEntry& entry) {
  return RequestTextNamesKey(entry.Json()["request"].Str(), "DraftId");
}

bool IsDraftPickTelemetry(std::string_view request_text) {
  return RequestTextNamesKey(request_text, "PickGrpId") &&
         !RequestTextNamesKey(request_text, "Pick");
}

bool IsEventJoinRequest(const LogEntry& entry) {
  const std::string_view head = entry.timestamp;
  return head.ends_with("==> EventJoin") || head.ends_with("==> Event_Join");
}

Result<std::string> ParseEventJoinName(const LogEntry& entry) {
  if (!entry.is_json || !IsEventJoinRequest(entry)) {
    return Fail(Error("entry is not an event join request"));
  }
  Node request = entry.Json()["request"];
  EventJoinRequest join;
  Result<void> r;
  if (request.IsString() && entry.RequestJSON() != nullptr) {
    r = DecodeRequestBodyInto(entry, join);
  } else if (request.IsObject()) {
    r = base::json::DecodeGameValue(*request.Raw(), join);
  } else {
    r = Fail(Error("neither a JSON text nor an object"));
  }
  if (!r) return Fail(base::Wrap(r.error(), "event join request"));
  if (join.event_name.empty()) return Fail(Error("event join request names no EventName"));
  return std::move(join.event_name);
}

std::optional<std::string> BotDraftCompletedEventName(const LogEntry& entry) {
  Node payload = entry.Json()["Payload"];
  if (payload.IsObject()) {
    if (payload["DraftStatus"].Str() != "Completed") return std::nullopt;
  } else if (payload.IsString()) {
    if (payload.Str().find("\"DraftStatus\"") == std::string_view::npos) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto status = DecodeBotDraftStatus(payload.Raw());
  if (!status || status->draft_status != "Completed" || status->event_name.empty()) {
    return std::nullopt;
  }
  return std::move(status->event_name);
}

}  // namespace qm::logreader
