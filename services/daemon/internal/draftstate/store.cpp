/*
 * Keeps the live draft sessions in memory and works out which draft each pack, pick or course
 * record belongs to. Packs and picks find their session by course name or draft id and create it
 * when there is none; course and join records supply ids and event names, which a new session uses
 * if they arrived before it. Sessions leave through Complete, through SweepStale, or when a course
 * record shows that another draft has taken over the event. The public methods take mu_,
 * exclusively to change state and shared to read it, and helpers ending in Locked expect the
 * caller to hold it already.
 */
#include "services/daemon/internal/draftstate/store.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "pkg/base/text.h"

namespace qm::draftstate {

namespace {

using std::chrono::hours;

constexpr std::string_view kPlayerDraftModule = "PlayerDraft";
constexpr hours kInactivityTimeout{4};
// Counted from midnight UTC at the start of the date in the course name, so it covers that day and
// the next.
constexpr hours kEventDateGrace{48};
constexpr hours kEventDateIdle{1};

bool IsAlpha(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty parts are kept, so "a__b" gives three parts and an empty name gives one empty part. The
// views point into the argument, which has to outlive the result.
std::vector<std::string_view> SplitUnderscore(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = name.find('_', start);
    parts.push_back(name.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string_view>& parts, size_t end) {
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    if (i > 0) out += '_';
    out += parts[i];
  }
  return out;
}

// The key a payload's session is found by: its course name, else its draft id.
const std::string& SessionKey(const std::string& course_name, const std::string& draft_id) {
  return course_name.empty() ? draft_id : course_name;
}

}  // namespace

namespace detail {

// Searches from the end for a part made of letters alone and joins what stands before it.
// "PremierDraft_ABC_20261215" gives "PremierDraft" and "ABC": the date is passed over and then
// dropped. The first part is never taken as the set, since something must remain in front. With no
// such part the last one is used, so "A_1_2" gives "A_1" and "2".
CourseParts SplitCourse(std::string_view name) {
  const std::vector<std::string_view> parts = SplitUnderscore(name);
  if (parts.size() < 2) return {std::string(name), ""};
  for (size_t i = parts.size() - 1; i >= 1; --i) {
    if (IsAlpha(parts[i])) return {Join(parts, i), std::string(parts[i])};
  }
  return {Join(parts, parts.size() - 1), std::string(parts.back())};
}

bool IsUUIDFormat(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

// Accepts just a last part of exactly eight digits that form a real calendar date.
// "X_ABC_20261215" gives midnight UTC on 15 December 2026, while "X_ABC_20261340" gives nothing,
// as there is no month 13.
std::optional<base::TimePoint> ParseCourseDate(std::string_view course_name) {
  const size_t at = course_name.rfind('_');
  const std::string_view last =
      at == std::string_view::npos ? course_name : course_name.substr(at + 1);
  if (last.size() != 8 || !IsDigits(last)) return std::nullopt;
  auto number = [&](size_t pos, size_t len) {
    int v = 0;
    for (char c : last.substr(pos, len)) v = v * 10 + (c - '0');
    return v;
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

}  // namespace detail

// Ids made up from a course name and a time contain colons, and UUIDs do not. HandleCourseId
// relies on this to tell a provisional id from a real one.
bool IsTimestampSessionID(std::string_view id) { return id.find(':') != std::string_view::npos; }

Store::Store(base::Clock& clock) : clock_(clock) {}

// Several sessions may match, in which case the one updated last wins; on equal times the first
// one met stays. The pointer is good just while the lock is held and the session remains in the
// map.
Store::Held* Store::FindByCourseLocked(std::string_view course) {
  Held* best = nullptr;
  for (auto& [id, held] : sessions_) {
    if (held.session.course_name != course) continue;
    if (best == nullptr || held.session.updated_at > best->session.updated_at) best = &held;
  }
  return best;
}

// An existing session is reported as not minted, so callers announce a session at most when it is
// created.
Store::Found Store::FindOrCreateLocked(const std::string& course, bool first_pack) {
  if (Held* held = FindByCourseLocked(course)) return {held, false};
  return CreateLocked(course, first_pack);
}

Store::Found Store::CreateLocked(const std::string& course, bool first_pack) {
  const base::TimePoint t = clock_.Now();
  const bool is_uuid = detail::IsUUIDFormat(course);
  std::string id;
  bool minted = false;
  // The id is chosen in order of trust: one from an earlier course record, then the course key
  // itself if it is a UUID, then the key with the present time as a provisional id. Just the first
  // case counts as minted, because HandleCourseId had no session to rename when that record came.
  if (auto known = course_ids_.find(course); known != course_ids_.end() && !known->second.empty()) {
    id = known->second;
    minted = true;
  } else if (is_uuid) {
    id = course;
  } else {
    id = course + ":" + base::FormatRFC3339UTC(t);
  }
  // A premier draft's records name only the draft: its event comes from a
  // course record, else from the join request that started it. Either names
  // only a draft first read in pack 1 (older clients never write pack 1,
  // pick 1): one first read later on was started before them (resumed after
  // a restart of the game), and leaves them for the next draft.
  std::string event_name = course;
  // A first-pack draft with an ordinary course name still uses up the pending join, but leaves the
  // pending course record for a draft keyed by UUID.
  if (first_pack) {
    if (is_uuid && !human_draft_event_.empty()) {
      event_name = human_draft_event_;
    } else if (is_uuid && !joined_event_.empty()) {
      event_name = joined_event_;
    }
    joined_event_.clear();                    // a join starts one draft at most
    if (is_uuid) human_draft_event_.clear();  // and so does a course record
  }
  detail::CourseParts parts = detail::SplitCourse(event_name);

  Held held;
  Session& s = held.session;
  s.id = id;
  s.course_name = course;
  s.event_name = event_name;
  s.set_code = std::move(parts.set_code);
  s.format = std::move(parts.format);
  s.started_at = t;
  s.updated_at = t;
  // The returned pointer must refer to the stored element, as the local one has been moved from.
  Held& stored = sessions_.insert_or_assign(id, std::move(held)).first->second;
  // A new draft of the same event replaces the finished one, so lookups by event must no longer
  // return the old id.
  completed_by_event_.erase(event_name);
  just_completed_ = false;
  return {&stored, minted};
}

// The id must not refer to current_id_ or to the key inside the map, since both may be destroyed
// before this returns. Callers pass their own copy.
void Store::RemoveLocked(const std::string& id) {
  if (current_id_ == id) current_id_.clear();
  sessions_.erase(id);
}

std::optional<std::string> Store::HandleCourse(std::string_view course_id,
                                               std::string_view event_name,
                                               std::string_view module) {
  if (!event_name.empty()) {
    // The lock is confined to this block because HandleCourseId below takes mu_ itself, and
    // locking it twice on one thread would deadlock.
    std::unique_lock lock(mu_);
    if (module == kPlayerDraftModule) {
      human_draft_event_ = event_name;
    } else if (human_draft_event_ == event_name) {
      // The same event now reports another module, so it can no longer lend its name to the next
      // draft.
      human_draft_event_.clear();
    }
  }
  return HandleCourseId(course_id, event_name);
}

void Store::HandleEventJoin(std::string_view event_name) {
  std::unique_lock lock(mu_);
  // Joining an event that is no draft also discards an earlier join, so that a later draft does
  // not get an outdated name.
  if (event_name.find("Draft") == std::string_view::npos) {
    joined_event_.clear();
  } else {
    joined_event_ = event_name;
  }
}

// Remembers the real id of an event and, if a live session still has a provisional id, renames it.
// Returns the old id just after such a rename, so the caller can follow it. Empty input, no
// matching session or an id that is already right gives nothing, though the id is remembered in
// the last two cases.
std::optional<std::string> Store::HandleCourseId(std::string_view course_id,
                                                 std::string_view event_name) {
  if (course_id.empty() || event_name.empty()) return std::nullopt;
  std::unique_lock lock(mu_);
  course_ids_.insert_or_assign(std::string(event_name), std::string(course_id));
  Held* held = FindByCourseLocked(event_name);
  if (held == nullptr || held->session.id == course_id) return std::nullopt;
  std::string old_id = held->session.id;
  if (!IsTimestampSessionID(old_id)) {
    // A real id of another course: that draft is over.
    RemoveLocked(old_id);
    return std::nullopt;
  }
  // The node is taken out and put back under the new key, so the session's picks and cards move
  // with it uncopied.
  auto node = sessions_.extract(old_id);
  node.key() = course_id;
  node.mapped().session.id = course_id;
  // Inserting a node under a key that already exists fails and would lose the renamed session, so
  // an entry with that id is removed first.
  sessions_.erase(node.key());
  sessions_.insert(std::move(node));
  current_id_ = course_id;
  return old_id;
}

std::optional<Session> Store::HandlePack(const logreader::DraftPackPayload& pack) {
  std::unique_lock lock(mu_);
  // self_pick counts from 1 through the whole draft, and the store counts packs and picks from 0.
  // A self_pick of 1 gives pack 0, pick 0, and kPicksPerPack + 1 gives pack 1, pick 0. Values
  // below 1 are treated as the first pick.
  const int64_t n = std::max<int64_t>(pack.draft_pack.self_pick - 1, 0);
  const auto [held, minted] =
      FindOrCreateLocked(SessionKey(pack.course_name, pack.draft_id), n < logreader::kPicksPerPack);
  Session& s = held->session;
  const int64_t pack_number = n / logreader::kPicksPerPack;
  const int64_t pick_number = n % logreader::kPicksPerPack;
  // The pack being left is kept for one step, because the record of a pick may arrive after the
  // next pack has been shown. A repeat of the same position leaves the kept pack alone.
  if (pack_number != s.current_pack || pick_number != s.current_pick) {
    held->previous_pack = s.current_pack;
    held->previous_pick = s.current_pick;
    held->previous_cards = std::move(s.current_cards);
  }
  s.current_pack = pack_number;
  s.current_pick = pick_number;
  s.current_cards = pack.draft_pack.pack_cards;
  s.updated_at = clock_.Now();
  current_id_ = s.id;
  // A copy is returned just for a session created now under a known real id; otherwise there is
  // nothing new to announce.
  if (minted) return s;
  return std::nullopt;
}

std::optional<Session> Store::HandlePick(const logreader::DraftPickPayload& pick) {
  if (!pick.picked_cards || pick.picked_cards->empty()) return std::nullopt;
  std::unique_lock lock(mu_);
  const auto [held, minted] =
      FindOrCreateLocked(SessionKey(pick.course_name, pick.draft_id), pick.pack_number <= 0);
  Session& s = held->session;
  // The same pick can be reported more than once. The first report stands, and a repeat returns
  // before it can refresh the activity time or change the current session.
  for (const Pick& p : s.picks) {
    if (p.pack_number == pick.pack_number && p.pick_number == pick.pick_number) {
      return std::nullopt;
    }
  }
  Pick recorded;
  recorded.pack_number = pick.pack_number;
  recorded.pick_number = pick.pick_number;
  recorded.picked_cards = *pick.picked_cards;
  // Attaches the cards the pick was made from, looking at the present pack and then at the one
  // before it. If neither position matches, the pick is stored without them. The cards are moved
  // out, so each pack is used for one pick.
  if (s.current_pack == pick.pack_number && s.current_pick == pick.pick_number) {
    recorded.pack_cards = std::move(s.current_cards);
    s.current_cards.clear();
  } else if (held->previous_pack == pick.pack_number && held->previous_pick == pick.pick_number) {
    recorded.pack_cards = std::move(held->previous_cards);
    held->previous_cards.clear();
  }
  s.picks.push_back(std::move(recorded));
  s.updated_at = clock_.Now();
  current_id_ = s.id;
  if (minted) return s;
  return std::nullopt;
}

void Store::Complete(std::string_view session_id) {
  if (session_id.empty()) return;
  std::unique_lock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  // Copied because RemoveLocked erases the element that holds the key.
  const std::string id = it->first;
  const std::string event_name = it->second.session.event_name;
  // The course record belonged to this draft, and leaving it would give its name to the next one.
  if (human_draft_event_ == event_name) human_draft_event_.clear();
  if (!event_name.empty()) completed_by_event_.insert_or_assign(event_name, id);
  just_completed_ = true;
  RemoveLocked(id);
}

std::optional<std::string> Store::CompletedSessionForEvent(std::string_view event_name) const {
  if (event_name.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = completed_by_event_.find(event_name);
  if (it == completed_by_event_.end()) return std::nullopt;
  return it->second;
}

bool Store::RecentlyCompleted() const {
  std::shared_lock lock(mu_);
  // Stays true from a completion until the next session is created, however long that takes.
  return just_completed_;
}

std::optional<Session> Store::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  // An id with no live session falls through to the current session, just as kCurrentSessionID
  // does, so the result may have a different id from the one asked for.
  if (id != kCurrentSessionID) {
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second.session;
  }
  if (current_id_.empty()) return std::nullopt;
  if (auto it = sessions_.find(current_id_); it != sessions_.end()) return it->second.session;
  return std::nullopt;
}

// Matches the event name, which for a draft keyed by UUID may differ from the course name that
// FindByCourseLocked compares.
std::optional<std::string> Store::LiveSessionIDForEvent(std::string_view event_name) const {
  if (event_name.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  const Session* best = nullptr;
  for (const auto& [id, held] : sessions_) {
    if (held.session.event_name != event_name) continue;
    if (best == nullptr || held.session.updated_at > best->updated_at) best = &held.session;
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

// Ends sessions idle for over 4 hours, or for over 1 hour once the date in the course name is more
// than 48 hours past. For a course dated 20261215 the shorter limit applies after 00:00 UTC on 17
// December. A course name without a date has just the 4-hour rule.
std::vector<StaleEviction> Store::SweepStale(base::TimePoint now) {
  std::unique_lock lock(mu_);
  std::vector<StaleEviction> evicted;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = it->second.session;
    const base::Duration idle = now - s.updated_at;
    std::string_view reason;
    if (idle > kInactivityTimeout) {
      reason = kReasonInactivityTimeout;
    } else if (auto date = detail::ParseCourseDate(s.course_name);
               date && now - *date > kEventDateGrace && idle > kEventDateIdle) {
      reason = kReasonEventDateExpired;
    }
    if (reason.empty()) {
      ++it;
      continue;
    }
    // Copies what the caller needs before the erase below, which destroys the session that s
    // refers to.
    evicted.push_back(StaleEviction{.id = s.id,
                                    .course_name = s.course_name,
                                    .event_name = s.event_name,
                                    .set_code = s.set_code,
                                    .format = s.format,
                                    .last_activity_at = s.updated_at,
                                    .reason = std::string(reason)});
    if (current_id_ == s.id) current_id_.clear();
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = sessions_.erase(it);
  }
  return evicted;
}

}  // namespace qm::draftstate
