// Draft identity: which draft session each "draft.*" event names. The cloud
// places a draft only under its course id, so draft.started and
// draft.completed without a usable identity are refused and counted, and a
// session that obtains its real id announces itself with a corrective
// draft.started.
#include <fmt/format.h>

#include "pkg/base/log.h"
#include "services/contract/event_types.h"
#include "services/daemon/internal/daemon/entry_routing.h"

namespace qm::daemon {
namespace {

using base::json::Node;
using logreader::LogEntry;

// Gives each draft event the id of the session it belongs to and holds back starts and completions
// that have none. Course records, packs, picks and joins update the shared draft store first, and
// the event then takes its id from the store's current session. When the store reports that a
// session was minted or re-keyed under its course id, a corrective draft.started is queued before
// the pack or pick that caused it. Scene changes carry no id, so they depend on what earlier
// entries left in the store.
constexpr std::string_view kNoActiveSession = "no active draft session";
constexpr std::string_view kTimestampKeyed =
    "session id is still timestamp-keyed; superseded by the corrective UUID-keyed draft.started "
    "(Fix D)";

// A premier draft's records name only the draft: its events carry the
// event name the session learned (a course record or the join request).
void NameEventOf(std::string& course_name, const draftstate::Session& session) {
  // If the two names are equal, the session has learned no separate event name, and the record's
  // own name stays empty rather than being filled with a placeholder.
  if (course_name.empty() && session.event_name != session.course_name) {
    course_name = session.event_name;
  }
}

detail::DraftScenePayload ScenePayloadOf(const draftstate::Session& session) {
  return {.session_id = session.id,
          .event_name = session.event_name,
          .set_code = session.set_code,
          .draft_type = session.format};
}

// The entry's "Courses" objects, then its "Course" object.
std::vector<Node> CoursesOf(const LogEntry& entry) {
  Node top = entry.Json();
  std::vector<Node> courses = top["Courses"].Objects();
  // Added last because BuildCoursesCompletedPayload takes the first completed draft course, so one
  // in the list wins over this one.
  if (top["Course"].IsObject()) courses.push_back(top["Course"]);
  return courses;
}

}  // namespace

// Needs d_.drafts to be set, since MaybeRegisterCourse uses it without a check.
void EntryRouter::RegisterDraftCourseIDs(const LogEntry& entry) {
  Node top = entry.Json();
  if (top["Course"].IsObject()) MaybeRegisterCourse(top["Course"]);
  for (Node course : top["Courses"].Objects()) MaybeRegisterCourse(course);
}

void EntryRouter::MaybeRegisterCourse(Node course) {
  const std::string_view event_name = course["InternalEventName"].Str();
  const std::string_view course_id = course["CourseId"].Str();
  if (event_name.empty() || course_id.empty() || event_name.find("Draft") == std::string::npos) {
    return;
  }
  // Yields the former id when a session was re-keyed to course_id, and nothing otherwise, in which
  // case there is nothing to correct.
  auto old_id = d_.drafts->HandleCourse(course_id, event_name, course["CurrentModule"].Str());
  if (!old_id) return;
  auto current = d_.drafts->Get(draftstate::kCurrentSessionID);
  // The corrective start describes the current session, so it is sent only if that is the one just
  // re-keyed. Otherwise it would announce a different draft.
  if (current && current->id == course_id) {
    EmitCorrectiveDraftStarted(current,
                               fmt::format("rekey old_id={} new_id={}", *old_id, course_id));
  }
}

void EntryRouter::EmitCorrectiveDraftStarted(const std::optional<draftstate::Session>& session,
                                             const std::string& reason) {
  // Callers pass the store's answer on directly; an empty one means that no session was minted. A
  // failed build is only logged, so the pack or pick behind it still goes out.
  if (!session) return;
  base::Logf("[daemon] draftstate {} session={} course={} — emitting corrective draft.started",
             reason, session->id, session->course_name);
  auto event = Build(contract::kEventDraftStarted, ScenePayloadOf(*session));
  if (!event) {
    base::Logf("[daemon] warn: build corrective draft.started: {}", event.error().message());
    return;
  }
  d_.add(std::move(*event));  // leaves with the next flush
}

// A draftId marks a premier pack; anything else is parsed as a bot pack. The store sees the pack
// before the current session is read, because HandlePack may be what mints that session.
base::Result<void> EntryRouter::RouteDraftPack(const LogEntry& entry) {
  auto pack = entry.Json()["draftId"].Exists() ? logreader::ParsePremierDraftNotify(entry)
                                               : logreader::ParseBotDraftStatusPack(entry);
  if (!pack)
    return ParseFailed(contract::kEventDraftPack, "parse draft pack", pack.error(), entry, true);
  if (d_.drafts) {
    EmitCorrectiveDraftStarted(d_.drafts->HandlePack(*pack), "direct-mint (CourseId-before-pack)");
    if (auto current = d_.drafts->Get(draftstate::kCurrentSessionID)) {
      pack->session_id = current->id;
      NameEventOf(pack->course_name, *current);
    }
  }
  // The game writes some packs twice, identical: one event per pack.
  auto [last, first] = last_pack_by_session_.try_emplace(pack->session_id, pack->draft_pack);
  if (!first) {
    if (last->second == pack->draft_pack) return {};
    last->second = pack->draft_pack;
  }
  return Emit(contract::kEventDraftPack, *pack);
}

void EntryRouter::RouteEventJoin(const LogEntry& entry) {
  auto joined = logreader::ParseEventJoinName(entry);
  if (!joined) {
    base::Logf("[daemon] warn: parse event join: {}; the next draft is not named by it",
               joined.error().message());
  }
  // A join that cannot be read still ends the one before it.
  d_.drafts->HandleEventJoin(joined ? *joined : std::string());
}

// Works like RouteDraftPack but without the repeat check, so every pick that parses is emitted.
base::Result<void> EntryRouter::RouteDraftPick(const LogEntry& entry) {
  auto pick = logreader::IsPremierPickRequest(entry) ? logreader::ParsePremierDraftMakePick(entry)
                                                     : logreader::ParseBotDraftPick(entry);
  if (!pick)
    return ParseFailed(contract::kEventDraftPick, "parse draft pick", pick.error(), entry, true);
  if (d_.drafts) {
    EmitCorrectiveDraftStarted(d_.drafts->HandlePick(*pick), "direct-mint (CourseId-before-pick)");
    if (auto current = d_.drafts->Get(draftstate::kCurrentSessionID)) {
      pick->session_id = current->id;
      NameEventOf(pick->course_name, *current);
    }
  }
  return Emit(contract::kEventDraftPick, *pick);
}

// A completion tries three sources in turn: a completed course in the entry, a bot completion that
// names its event, and the current session. A start can use only the last. Completions already
// recorded are dropped silently, while a change with no usable session is counted and logged; both
// return success, as neither is a parse failure.
base::Result<void> EntryRouter::RouteDraftScene(std::string_view cls, const LogEntry& entry) {
  const bool completed = cls == contract::kEventDraftCompleted;
  draftstate::Store* drafts = d_.drafts;
  std::optional<detail::DraftScenePayload> payload;
  std::string_view reason = kNoActiveSession;

  if (completed) {
    payload = detail::BuildCoursesCompletedPayload(CoursesOf(entry), drafts);
    if (payload && drafts && drafts->CompletedSessionForEvent(payload->event_name)) {
      return {};  // already sent
    }
    if (!payload) {
      if (auto event_name = logreader::BotDraftCompletedEventName(entry)) {
        auto live = drafts ? drafts->LiveSessionIDForEvent(*event_name) : std::nullopt;
        if (!live) {
          // A recorded completion means this is a repeat, so only an unknown event counts as
          // unresolved.
          if (!drafts || !drafts->CompletedSessionForEvent(*event_name)) {
            RecordDraftUnresolved(cls, kNoActiveSession);
          }
          return {};
        }
        auto session = drafts->Get(*live);
        // The id is compared as well, so that a different session returned by Get is never
        // completed in place of the live one.
        if (!session || session->id != *live) return {};
        payload = ScenePayloadOf(*session);
      }
    }
    // The scene change that follows a finished draft finds no current session. It is an echo of
    // that completion and must not raise the unresolved count.
    if (!payload && drafts && !drafts->Get(draftstate::kCurrentSessionID) &&
        drafts->RecentlyCompleted()) {
      return {};
    }
  }
  if (!payload && drafts) {
    if (auto current = drafts->Get(draftstate::kCurrentSessionID)) {
      // A completion may leave under a timestamp id. A start may not, because the corrective start
      // takes its place once the course id is known.
      if (completed || !draftstate::IsTimestampSessionID(current->id)) {
        payload = ScenePayloadOf(*current);
      } else {
        reason = kTimestampKeyed;
      }
    }
  }
  if (!payload) {
    RecordDraftUnresolved(cls, reason);
    return {};
  }
  // Marks the session before emitting, so later records of the same completion find it and are
  // dropped.
  if (completed && drafts) drafts->Complete(payload->session_id);
  return Emit(cls, *payload);
}

void EntryRouter::RecordDraftUnresolved(std::string_view event_type, std::string_view reason) {
  // Counted first, so the number in the log line includes this refusal.
  d_.health->RecordDraftUnresolved();
  base::Logf(
      "[daemon] {} not emitted — {}. A draft.* event with no session identity is unprojectable, "
      "so it is refused at the producer rather than dead-lettered at the BFF (ADR-138 F-1e/A; "
      "count={} since start)",
      event_type, reason, d_.health->Observability().draft_unresolved);
}

namespace detail {

// With three or more parts the last is dropped, the one before it is the set and the rest is the
// format: Cube_Draft_X_20240101 gives Cube_Draft and X. Two parts are format and set. A name
// without an underscore is all format, with an empty set.
std::pair<std::string, std::string> DeriveDraftFormatAndSet(std::string_view event_name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t cut = event_name.find('_', start);
    // On the last part cut is npos, and substr shortens the oversized length to the end of the
    // name.
    parts.push_back(event_name.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (parts.size() == 1) return {std::string(event_name), ""};
  if (parts.size() == 2) return {std::string(parts[0]), std::string(parts[1])};
  std::string format(parts[0]);
  for (size_t i = 1; i + 2 < parts.size(); ++i) {
    format += '_';
    format += parts[i];
  }
  return {std::move(format), std::string(parts[parts.size() - 2])};
}

std::optional<DraftScenePayload> BuildCoursesCompletedPayload(const std::vector<Node>& courses,
                                                              draftstate::Store* drafts) {
  for (Node course : courses) {
    const std::string_view event_name = course["InternalEventName"].Str();
    if (event_name.find("Draft") == std::string_view::npos) continue;
    const std::string_view course_id = course["CourseId"].Str();
    if (drafts && !course_id.empty()) {
      // Every draft course up to the first completed one is registered, finished or not, and this
      // comes before the live lookup below so that the lookup can find the real id. The result is
      // dropped: no corrective start is sent from here.
      static_cast<void>(drafts->HandleCourseId(course_id, event_name));
    }
    if (course["CurrentModule"].Str() != "Complete") continue;
    auto [format, set_code] = DeriveDraftFormatAndSet(event_name);
    DraftScenePayload payload{.session_id = "",
                              .event_name = std::string(event_name),
                              .set_code = std::move(set_code),
                              .draft_type = std::move(format)};
    std::optional<std::string> live =
        drafts ? drafts->LiveSessionIDForEvent(event_name) : std::nullopt;
    // Prefers the live session's id, then the course id, and last the event name, so the id is
    // never empty.
    payload.session_id = live ? *live : std::string(!course_id.empty() ? course_id : event_name);
    return payload;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace qm::daemon
