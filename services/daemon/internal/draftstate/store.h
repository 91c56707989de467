// The draft session store: in memory, every draft the player is taking part
// in, with the pack on screen and every pick made.
//
// The service core feeds it the draft records of the game log (course
// records, packs, picks, completions) and asks which session a draft event
// belongs to; the local API reads copies of sessions. A session is keyed by
//   - the game's course id, when a course record named it first;
//   - the draft's own id, when the game names the draft by a UUID;
//   - else a provisional id, "<course>:<creation time, RFC 3339 UTC>", which
//     the course record re-keys to the course id once it arrives.
// An id holding ":" is provisional (IsTimestampSessionID).
//
// Usage:
//   draftstate::Store store;  // or Store(fake_clock) in tests
//   store.HandlePack(pack);   // from the draft parsers
//   if (auto s = store.Get("current")) Show(s->current_cards);
//
// Thread safety: every method may be called from any task. Writers take the
// store's lock exclusively, readers share it; every session handed out is a
// deep copy, so no caller shares memory with the store. No operation fails:
// empty arguments, unknown ids and repeated picks change nothing. Nothing is
// written to disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "services/daemon/internal/logreader/draft_parsers.h"

namespace qm::draftstate {

// One pick. Numbers are counted from 0.
struct Pick {
  int64_t pack_number = 0;
  int64_t pick_number = 0;
  // The pack the pick was made from, when the store still held it; else
  // empty.
  std::vector<int64_t> pack_cards;
  std::vector<int64_t> picked_cards;  // a pick can name more than one card

  bool operator==(const Pick&) const = default;
};

// One draft.
struct Session {
  std::string id;           // also its key in the store
  std::string course_name;  // the records' course: event name or draft id
  std::string event_name;   // the event's internal name
  std::string set_code;     // parts of the event name (see SplitCourse)
  std::string format;
  std::vector<Pick> picks;  // in the order recorded
  base::TimePoint started_at;
  base::TimePoint updated_at;  // the last pack or pick recorded
  // Position of the pack on screen, both counted from 0, and its card ids.
  int64_t current_pack = 0;
  int64_t current_pick = 0;
  std::vector<int64_t> current_cards;

  bool operator==(const Session&) const = default;
};

// Why SweepStale removed a session.
inline constexpr std::string_view kReasonInactivityTimeout = "inactivity_timeout";
inline constexpr std::string_view kReasonEventDateExpired = "event_date_expired";

// One session removed by SweepStale.
struct StaleEviction {
  std::string id;
  std::string course_name;
  std::string event_name;
  std::string set_code;
  std::string format;
  base::TimePoint last_activity_at;  // the session's updated_at
  std::string reason;                // kReasonInactivityTimeout or kReasonEventDateExpired

  bool operator==(const StaleEviction&) const = default;
};

// The id Get reads as "the current session".
inline constexpr std::string_view kCurrentSessionID = "current";

// Whether id is provisional: it holds ":".
bool IsTimestampSessionID(std::string_view id);

class Store {
 public:
  // An empty store on the given clock (the real one by default). The clock
  // must outlive the store.
  explicit Store(base::Clock& clock = base::RealClock());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A course record was seen. With a non-empty event name, module
  // "PlayerDraft" notes the event as the human draft (the next premier
  // session, named by a UUID, first read in pack 1 takes it as its event
  // name and the note is forgotten; a session first read in a later pack
  // was resumed and leaves it) and any other module forgets it when it was
  // this event. Then as HandleCourseId.
  std::optional<std::string> HandleCourse(std::string_view course_id, std::string_view event_name,
                                          std::string_view module);

  // The player asked to join an event. The next session first read in pack
  // 1 (at any pick: older clients never write pack 1, pick 1) takes the
  // event as its event name when it is a premier session no "PlayerDraft"
  // course record names; the join is then forgotten, whatever kind of draft
  // that session is. A session first read in pack 2 or later began before
  // the join (resumed): it is named by itself and leaves the join for the
  // next draft. A join of an event whose name does not hold "Draft" (or an
  // empty name: a join that could not be read) names no draft and forgets
  // an earlier join.
  void HandleEventJoin(std::string_view event_name);

  // The course id of an event is known (both must be non-empty). It is kept
  // for sessions created later; the latest session whose course is the event
  // name is then looked at: a provisional id is re-keyed to the course id,
  // the session becomes current, and the old id is returned; another real
  // id makes the store drop that session. Nothing is returned otherwise.
  std::optional<std::string> HandleCourseId(std::string_view course_id,
                                            std::string_view event_name);

  // A pack is shown: finds the latest session of the pack's course (its
  // course name, else its draft id) or creates one, moves it to the
  // position of SelfPick (pack (n-1)/15, pick (n-1)%15; 0/0 for n < 1),
  // keeps a copy of the cards and makes it current. Returns a copy of the
  // session only when the call created it under a course id already learned
  // from a course record (the service core announces it at once).
  std::optional<Session> HandlePack(const logreader::DraftPackPayload& pack);

  // A pick was made: appends it to the latest session of its course (created
  // when there is none) and makes that session current. The pick takes the
  // cards of the pack shown at its position. A pick without cards, or one
  // repeating a recorded pack and pick number, changes nothing. Returns a
  // copy as HandlePack does.
  std::optional<Session> HandlePick(const logreader::DraftPickPayload& pick);

  // The draft ended: removes the session, remembers it as the completed
  // session of its event and sets the recent-completion flag. An empty or
  // unknown id does nothing.
  void Complete(std::string_view session_id);

  // The id of the session last completed for the event, until a new session
  // of that event is created.
  std::optional<std::string> CompletedSessionForEvent(std::string_view event_name) const;

  // True from a completion until the next session is created.
  bool RecentlyCompleted() const;

  // A copy of the session under id; kCurrentSessionID, or an id not stored,
  // gives the current session. Nothing when neither exists.
  std::optional<Session> Get(std::string_view id) const;

  // The id of the latest session of the event.
  std::optional<std::string> LiveSessionIDForEvent(std::string_view event_name) const;

  // Removes and returns the stale sessions, in id order: idle (now minus
  // updated_at) more than 4 h ("inactivity_timeout"); else a course name
  // ending in "_yyyymmdd" more than 48 h before now while idle more than 1 h
  // ("event_date_expired"). Completions, course ids and the human draft
  // event are kept.
  std::vector<StaleEviction> SweepStale(base::TimePoint now);

 private:
  // A session with the pack shown before the current one, so a pick the log
  // writes after the next pack still finds its cards.
  struct Held {
    Session session;
    int64_t previous_pack = -1;
    int64_t previous_pick = -1;
    std::vector<int64_t> previous_cards;
  };
  struct Found {
    Held* held;
    bool minted;
  };

  Held* FindByCourseLocked(std::string_view course);
  // first_pack: the record that creates the session is of pack 1.
  Found FindOrCreateLocked(const std::string& course, bool first_pack);
  Found CreateLocked(const std::string& course, bool first_pack);
  void RemoveLocked(const std::string& id);

  base::Clock& clock_;
  mutable std::shared_mutex mu_;  // guards every field below
  std::map<std::string, Held, std::less<>> sessions_;
  std::string current_id_;
  std::map<std::string, std::string, std::less<>> course_ids_;  // event name -> course id
  std::string human_draft_event_;
  std::string joined_event_;  // the draft event of the last join, until a session takes it
  std::map<std::string, std::string, std::less<>> completed_by_event_;  // event -> session id
  bool just_completed_ = false;
};

namespace detail {
// (format, set code) of an event name: split at "_"; the set code is the
// last part after the first made only of ASCII letters (else the last
// part), the format the parts before it; a name without "_" is the format.
struct CourseParts {
  std::string format;
  std::string set_code;
  bool operator==(const CourseParts&) const = default;
};
CourseParts SplitCourse(std::string_view name);
// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool IsUUIDFormat(std::string_view text);
// Midnight UTC of a course name's last "_" part when it is a valid
// yyyymmdd date.
std::optional<base::TimePoint> ParseCourseDate(std::string_view course_name);
}  // namespace detail

}  // namespace qm::draftstate
