/*
 * Turns log entries into daemon events: HandleEntry takes the entry lock, Route picks up
 * identifiers that later entries need, and RouteClass passes the entry to the handler for its
 * class, which parses it and queues or sends the result. The handlers depend on each other through
 * member state, such as deck IDs cached for the next completed match and the last quest list, so
 * entries have to arrive in log order. Mastery, quest and collection snapshots from the backlog
 * are held back, a newer one replacing an older, until HandleDrainComplete runs or a live snapshot
 * of the same kind arrives. Live collections are handed to start_task instead of being sent in
 * line.
 */
#include "services/daemon/internal/daemon/entry_routing.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/platform/processes.h"
#include "services/contract/event_types.h"
#include "services/daemon/internal/classify/classify.h"
#include "services/daemon/internal/classify/gre_scan.h"
#include "services/daemon/internal/daemon/collection.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/dispatch/envelope.h"
#include "services/daemon/internal/logreader/inventory_parsers.h"
#include "services/daemon/internal/logreader/match_parsers.h"
#include "services/daemon/internal/logreader/quest_parsers.h"
#include "services/daemon/internal/logreader/text_responses.h"

namespace qm::daemon {
namespace {

using base::json::Node;
using logreader::LogEntry;

// The mastery parser's maximum for a set it does not know.
constexpr int64_t kUnknownMasteryMax = 90;

// Emit calls flush_now straight after queueing one of these types; other types wait for the
// queue's own flush.
bool NeedsImmediateFlush(std::string_view type) {
  return type == contract::kEventDraftPick || type == contract::kEventDraftStarted ||
         type == contract::kEventDraftCompleted;
}

// Whether a game-rules-engine line holds a ConnectResp: a look at its few
// message types in the tree the reader built, not a search through its text
// (game states run to hundreds of kilobytes).
bool HoldsConnectResp(const Node& line) {
  for (Node msg : line["greToClientEvent"]["greToClientMessages"].Objects()) {
    if (msg["type"].Str() == classify::kGREConnectResp) return true;
  }
  return false;
}

// The player's seat by a line's ConnectResp (systemSeatIds[0]); 0 without one.
int64_t ConnectRespSeat(const LogEntry& entry) {
  // Goes on past a ConnectResp whose seat is missing or not positive, so a later message in the
  // same line can still supply it.
  for (Node msg : entry.Json()["greToClientEvent"]["greToClientMessages"].Objects()) {
    if (msg["type"].Str() != classify::kGREConnectResp) continue;
    if (Node seat = msg["systemSeatIds"][size_t{0}]; seat.IsNumber() && seat.Int() > 0) {
      return seat.Int();
    }
  }
  return 0;
}

}  // namespace

// True means the line's tree need not be built. Both early exits answer false, so a line in doubt
// is decoded as usual.
bool UnkeptGRELine(std::string_view line) {
  const size_t brace = line.find('{');
  if (brace == std::string_view::npos) return false;
  // An outgoing request's head makes the deck and event readers look at the
  // object whatever its keys.
  if (line.substr(0, brace).find("==>") != std::string_view::npos) return false;
  // The check gets the text from the first brace on, without the log prefix in front of it.
  return classify::PlainAndUnkept(line.substr(brace));
}

// The static is built once, on the first call, so the returned reference stays valid and callers
// can keep it without copying.
const base::json::PruneRules& UnreadGREMembers() {
  static const base::json::PruneRules rules{
      .paths = {{"greToClientEvent", "greToClientMessages", "[]", "gameStateMessage", "actions"},
                {"greToClientEvent", "greToClientMessages", "[]", "actionsAvailableReq"}},
      .root_keys = {"greToClientEvent", "transactionId", "requestId", "timestamp"},
  };
  return rules;
}

GameProcessAnswer ProbeGameProcess(const std::string& proc_root) {
  auto pids = platform::FindProcessesNamed(kMTGAProcessName, ::getuid(), proc_root);
  // A failed lookup gives the default answer, without known set. That keeps "could not look" apart
  // from "looked and found none", which is running false with known true.
  if (!pids) return {};
  return {.running = !pids->empty(), .known = true};
}

base::Result<int64_t> FindMTGAPID(const std::string& proc_root) {
  auto pids = platform::FindProcessesNamed(kMTGAProcessName, ::getuid(), proc_root);
  if (!pids) return base::Fail(base::Wrap(pids.error(), "MTGA process lookup"));
  if (pids->empty()) return base::Fail(ErrMTGANotRunning);
  // With several matching processes of this user, the first one the lookup lists is taken.
  return pids->front();
}

EntryRouter::EntryRouter(RouterDeps deps) : d_(std::move(deps)) {
  // Fills in just the callbacks the caller left empty, so a caller can supply either one alone.
  if (!d_.game_process_probe) d_.game_process_probe = [] { return ProbeGameProcess(); };
  if (!d_.find_mtga_pid) d_.find_mtga_pid = [] { return FindMTGAPID(); };
}

// ---- Entry points ------------------------------------------------------------------

base::Result<void> EntryRouter::HandleEntry(const base::Context& ctx, LogEntry& entry) {
  // Route and the handlers below it take no entry lock themselves, yet read and write the cached
  // IDs and held snapshots. They must be reached with this lock held.
  std::lock_guard lock(*d_.entry_mu);
  return Route(ctx, entry);
}

base::Result<void> EntryRouter::HandleDrainComplete(const base::Context& ctx) {
  std::lock_guard lock(*d_.entry_mu);
  FlushPendingBacklogMastery();
  FlushPendingBacklogQuestProgress();
  // The result is kept rather than returned at once, so AdviseOpenGame still runs when the
  // collection could not be released.
  base::Result<void> released = FlushPendingBacklogCollection(ctx);
  AdviseOpenGame(ctx);
  return released;
}

// Works from the general to the particular: first the two readers that need no tree, then the
// undecodable lines, then the cached IDs, and last the class. The IDs are taken before
// classification because a line without a class can still carry one, and because a handler may
// need an ID from its own line.
base::Result<void> EntryRouter::Route(const base::Context& ctx, LogEntry& entry) {
  backlog_entry_ = entry.from_backlog;
  logreader::DeckDeleteResult deleted = deck_deletes_.Observe(entry);
  if (deleted.outcome != logreader::DeckDeleteOutcome::kNone) {
    SettleDeckDelete(deleted.deck_id, deleted.outcome);
  }
  ObserveMatchHeader(entry);
  // Nothing but the two readers above reads a line no consumer keeps.
  if (entry.tree_skipped) return {};
  if (!entry.is_json) {
    auto [family, named] = logreader::UndecodableEventFamily(entry.raw);
    // Bad JSON is counted as a failure only when the line names a known event family; other plain
    // text passes silently. Either way the caller gets success, so one bad line is no error to it.
    if (named && !family.empty()) {
      base::Logf("[daemon] warn: undecodable event line {}: payload is not valid JSON (dropped)",
                 base::CutForLog(family));
      d_.health->RecordParseFailure("undecodable:" + family, entry.raw);
    }
    return {};
  }

  // A line without a graph ID leaves the earlier one in place, which RouteMastery needs for lines
  // that do not repeat it.
  if (std::string graph = logreader::ExtractBattlePassGraphID(entry); !graph.empty()) {
    last_battle_pass_graph_id_ = std::move(graph);
  }
  if (auto deck = logreader::ParseEventRequestDeckID(entry)) {
    last_deck_id_ = std::move(*deck);
    base::Logf("[daemon] cached deck ID from event request: {}", last_deck_id_);
  } else if (auto summary = detail::EventRequestSummaryDeckID(entry)) {
    // Kept apart from last_deck_id_ as a second choice: RouteMatchCompleted uses it only when no
    // stronger source has named a deck.
    event_summary_deck_id_ = std::move(*summary);
  }
  if (d_.drafts) {
    RegisterDraftCourseIDs(entry);
    if (logreader::IsEventJoinRequest(entry)) RouteEventJoin(entry);
  }
  ObserveMatchRoomEvent(ctx, entry);

  const std::string_view cls = classify::ClassifyEntry(entry);
  // No event is sent for such a line, but the IDs it carried are already cached above.
  if (cls.empty()) return {};
  return RouteClass(ctx, cls, entry);
}

// Handlers that return nothing are followed by an empty result, so their failures are logged and
// do not reach the caller. A class without a branch here ends in success with nothing sent.
base::Result<void> EntryRouter::RouteClass(const base::Context& ctx, std::string_view cls,
                                           LogEntry& entry) {
  namespace c = contract;
  if (cls == c::kEventDraftPack) return RouteDraftPack(entry);
  if (cls == c::kEventDraftPick) return RouteDraftPick(entry);
  if (cls == c::kEventDraftStarted || cls == c::kEventDraftCompleted) {
    return RouteDraftScene(cls, entry);
  }
  if (cls == c::kEventDeckUpdated) return RouteDeck(ctx, entry);
  if (cls == classify::kClassCourseDeckSubmitted) {
    RouteCourseDeck(entry);
    return {};
  }
  if (cls == c::kEventQuestProgress) return RouteQuestProgress(entry);
  if (cls == c::kEventQuestCompleted) return RouteQuestCompleted(entry);
  if (cls == c::kEventMasteryUpdated) {
    RouteMastery(entry);
    return {};
  }
  if (cls == c::kEventMatchCompleted) return RouteMatchCompleted(ctx, entry);
  // These two classes are not parsed at all: the decoded line itself is the payload.
  if (cls == c::kEventMatchStarted || cls == c::kEventPlayerRankUpdated) return EmitRaw(cls, entry);
  if (cls == c::kEventPlayerAuthenticated) return RouteAuthenticated(entry);
  if (cls == c::kEventPeriodicUpdated) {
    auto periodic = logreader::ParsePeriodicEntry(entry);
    if (!periodic) return ParseFailed(cls, "parse periodic", periodic.error(), entry, true);
    return Emit(cls, *periodic);
  }
  if (cls == c::kEventInventoryUpdated) return RouteInventory(entry);
  if (cls == c::kEventCollectionUpdated) return RouteCollection(ctx, entry);
  // RouteGRE is given the entry to change, as it moves the decoded tree out. Nothing may read
  // entry.json after this call.
  if (cls == classify::kClassGREToClientEvent) return RouteGRE(ctx, entry);
  return {};
}

// ---- Emission ----------------------------------------------------------------------

template <class Payload>
base::Result<contract::DaemonEvent> EntryRouter::Build(std::string_view type,
                                                       const Payload& payload) {
  // The account is asked for on each build, so an event carries the account in force when it was
  // built, not when the router was made.
  return dispatch::BuildEvent(std::string(type), d_.account_id(), d_.session_id, payload,
                              *d_.clock);
}

// Queues the event before asking for a flush, so that the flush can include it. If the build
// fails, nothing is queued and the wrapped error goes back to the caller.
template <class Payload>
base::Result<void> EntryRouter::Emit(std::string_view cls, const Payload& payload) {
  auto event = Build(cls, payload);
  if (!event) return base::Fail(base::Wrap(event.error(), "build event"));
  d_.add(std::move(*event));
  if (NeedsImmediateFlush(cls)) d_.flush_now();
  return {};
}

// The payloads the draft-identity code sends.
template base::Result<contract::DaemonEvent> EntryRouter::Build(std::string_view,
                                                                const detail::DraftScenePayload&);
// The template bodies live in this source file, so a payload type that another source file passes
// needs its own line here, or the program does not link.
template base::Result<void> EntryRouter::Emit(std::string_view, const detail::DraftScenePayload&);
template base::Result<void> EntryRouter::Emit(std::string_view, const logreader::DraftPackPayload&);
template base::Result<void> EntryRouter::Emit(std::string_view, const logreader::DraftPickPayload&);

base::Result<void> EntryRouter::EmitRaw(std::string_view cls, const LogEntry& entry) {
  // Written from the decoded tree and not from entry.raw, which leaves out the log prefix. The
  // tree must therefore still be in the entry.
  return Emit(cls, base::json::RawJSON{base::json::WriteSorted(entry.json)});
}

// Logs and counts the failure, then either drops the entry or, with send_raw, sends its JSON
// unparsed under the same class. The parse error itself is not returned: the caller sees success
// or the result of the raw send.
base::Result<void> EntryRouter::ParseFailed(std::string_view cls, std::string_view what,
                                            const base::Error& err, const LogEntry& entry,
                                            bool send_raw) {
  base::Logf("[daemon] warn: {}: {}", what, err.message());
  d_.health->RecordParseFailure(cls, entry.raw);
  if (!send_raw) return {};
  return EmitRaw(cls, entry);
}

// ---- Decks -------------------------------------------------------------------------

base::Result<void> EntryRouter::RouteDeck(const base::Context& ctx, const LogEntry& entry) {
  auto deck = logreader::ParseDeckEntry(entry);
  if (!deck)
    return ParseFailed(contract::kEventDeckUpdated, "parse deck", deck.error(), entry, true);
  // A parse can succeed and still find no deck, in which case there is nothing to cache or send.
  if (!*deck) return {};
  const contract::DeckUpdatedPayload& payload = **deck;
  // The caches are keyed by deck ID, so a deck without one is left out of them but still reported
  // below.
  if (!payload.deck_id.empty()) {
    deck_cards_by_id_[payload.deck_id] = payload.cards;
    deck_format_by_id_[payload.deck_id] = payload.format;
    SpawnDeckResolution(ctx, payload.deck_id, payload.format, false, payload.cards);
  }
  return Emit(contract::kEventDeckUpdated, payload);
}

void EntryRouter::RouteCourseDeck(const LogEntry& entry) {
  auto deck_id = logreader::ParseCourseDeckEntry(entry);
  if (!deck_id) {
    // Called with send_raw false because this class only fills caches. The result is then always
    // success and can be dropped.
    static_cast<void>(ParseFailed(classify::kClassCourseDeckSubmitted, "parse course deck",
                                  deck_id.error(), entry, false));
    return;
  }
  // The two copies live for different times: last_deck_id_ is cleared once a parsed match has used
  // it, while course_deck_id_ stays until the next sign-in.
  last_deck_id_ = *deck_id;
  course_deck_id_ = *deck_id;
  base::Logf("[daemon] cached deck ID from CourseDeck: {}", *deck_id);
  auto cards = logreader::ParseCourseDeckCards(entry);
  // An unreadable or empty card list does not overwrite cards already cached for this deck.
  if (cards && !cards->empty()) deck_cards_by_id_[*deck_id] = std::move(*cards);
}

void EntryRouter::SettleDeckDelete(const std::string& deck_id,
                                   logreader::DeckDeleteOutcome outcome) {
  // Route has already filtered out kNone, so what arrives here is a settled request, either
  // successful or not.
  if (outcome != logreader::DeckDeleteOutcome::kSuccess) {
    base::Logf(
        "[daemon] warn: DeckDeleteDeck for deck {} was not answered Success; not reporting it "
        "deleted",
        deck_id);
    return;
  }
  // A deck that either cached ID still names keeps its cards and format, since the match or course
  // using it may not be over. The deletion is reported all the same.
  if (deck_id != last_deck_id_ && deck_id != course_deck_id_) {
    deck_cards_by_id_.erase(deck_id);
    deck_format_by_id_.erase(deck_id);
  }
  auto event = Build(contract::kEventDeckDeleted, contract::DeckDeletedPayload{deck_id});
  if (!event) {
    base::Logf("[daemon] warn: build deck.deleted event for deck {}: {}", deck_id,
               event.error().message());
    return;
  }
  d_.add(std::move(*event));
}

// ---- Quests ------------------------------------------------------------------------

base::Result<void> EntryRouter::RouteQuestProgress(const LogEntry& entry) {
  auto snapshot = logreader::ParseQuestProgressEntry(entry);
  if (!snapshot) {
    return ParseFailed(contract::kEventQuestProgress, "parse quest progress", snapshot.error(),
                       entry, true);
  }
  if (entry.from_backlog) {
    // Overwrites any earlier held list: of several backlog snapshots, only the newest is released.
    pending_backlog_quest_progress_ = std::move(*snapshot);
    return {};
  }
  return HandleQuestSnapshot(std::move(*snapshot), "");
}

base::Result<void> EntryRouter::RouteQuestCompleted(const LogEntry& entry) {
  auto completed = logreader::ParseQuestCompletedEntry(entry);
  if (!completed) {
    return ParseFailed(contract::kEventQuestCompleted, "parse quest completed", completed.error(),
                       entry, true);
  }
  // The answer is also the whole quest list: the other quests' progress
  // goes out as the snapshot it is.
  auto snapshot = logreader::ParseQuestProgressEntry(entry);
  // A completion in the backlog is not sent. Its quest list is held like any other backlog
  // snapshot, and an unreadable list leaves the earlier one held.
  if (entry.from_backlog) {
    if (snapshot) pending_backlog_quest_progress_ = std::move(*snapshot);
    return {};
  }
  // The quest leaves the remembered list before the new list is compared with it. Left in, its
  // absence from the new list could read as a second completion.
  if (last_quest_ids_) last_quest_ids_->erase(completed->quest_id);
  if (auto emitted = Emit(contract::kEventQuestCompleted, *completed); !emitted) return emitted;
  // The completion has already gone out by now, so an unreadable list costs only the progress
  // update.
  if (!snapshot) return {};
  return HandleQuestSnapshot(std::move(*snapshot), completed->quest_id);
}

// Compares a live quest list with the remembered one, reports quests that seem to have been
// completed in between, then makes the new list the remembered one. A non-empty just_completed
// names a quest whose completion the caller has already sent.
base::Result<void> EntryRouter::HandleQuestSnapshot(contract::QuestProgressPayload snapshot,
                                                    std::string_view just_completed) {
  // Has to run first: it replaces last_quest_ids_ and sets released_quest_body_, and both are read
  // below.
  FlushPendingBacklogQuestProgress();
  // The game logs its quest list again soon after a start: the same list
  // right after the released one is no news.
  const bool repeats_released =
      !released_quest_body_.empty() && base::json::Encode(snapshot) == released_quest_body_;
  // Cleared after one comparison, so only the first live list after a release can be dropped as a
  // repeat. The same list seen again later is sent.
  released_quest_body_.clear();
  std::map<std::string, contract::QuestEntry> next;
  for (const contract::QuestEntry& quest : snapshot.quests) next[quest.quest_id] = quest;
  // Without an earlier list there is nothing to compare, so the first one yields no completions.
  if (last_quest_ids_) SynthesizeQuestCompletions(next);
  // The answer may still list the completed quest. Remembering it would make its later
  // disappearance look like another completion.
  if (!just_completed.empty()) next.erase(std::string(just_completed));
  last_quest_ids_ = std::move(next);
  // The gold readings cover the time between two quest lists, so the count starts afresh with each
  // one.
  ResetQuestInventoryBracket();
  // Only the sending is skipped; the remembered list and the gold readings have been updated
  // above.
  if (repeats_released) return {};
  return Emit(contract::kEventQuestProgress, snapshot);
}

// Looks for quests in the remembered list that are missing from the new one. A quest that had
// reached its goal counts as completed by its absence alone. One that had not may have been
// swapped or finished unseen, so it needs the gold gained in between as proof.
void EntryRouter::SynthesizeQuestCompletions(
    const std::map<std::string, contract::QuestEntry>& next) {
  std::vector<const contract::QuestEntry*> candidates;
  for (const auto& [id, quest] : *last_quest_ids_) {
    if (next.contains(id)) continue;
    // A quest last seen at 20 of 20 passes and one at 5 of 20 becomes a candidate. Requiring a
    // goal of at least 1 keeps a quest with 0 of 0 from counting as finished.
    if (quest.goal >= 1 && quest.progress >= quest.goal) {
      QueueSynthesizedCompletion(quest, contract::kCompletionSourceAbsence,
                                 "[daemon] warn: build absence quest.completed for {}: {}");
    } else {
      candidates.push_back(&quest);
    }
  }
  // A gold difference needs two readings or more, and their sequence numbers must have risen
  // throughout.
  if (candidates.empty() || bracket_readings_ <= 1 || !bracket_continuous_) return;
  // For example, gold going from 1000 to 1750 gives 750. A single candidate with a reward of 750
  // is taken as completed; with two such candidates it cannot be told which one paid, and neither
  // is reported.
  const int64_t delta = bracket_last_gold_ - bracket_first_gold_;
  const contract::QuestEntry* match = nullptr;
  int matches = 0;
  for (const contract::QuestEntry* quest : candidates) {
    if (quest->reward_quantity && *quest->reward_quantity == delta) {
      match = quest;
      ++matches;
    }
  }
  if (matches != 1) return;
  QueueSynthesizedCompletion(*match, contract::kCompletionSourceRewardDelta,
                             "[daemon] warn: build reward-delta quest.completed for {}: {}");
}

// Queues a completion that was inferred and not read from the log; completion_source tells the
// receiver which kind of evidence it rests on.
void EntryRouter::QueueSynthesizedCompletion(const contract::QuestEntry& quest,
                                             std::string_view source,
                                             std::string_view failure_line) {
  contract::QuestCompletedPayload payload{.quest_id = quest.quest_id,
                                          .quest_name = quest.quest_name,
                                          .progress = quest.progress,
                                          .goal = quest.goal,
                                          .xp_reward = 0,
                                          .completion_source = std::string(source)};
  auto event = Build(contract::kEventQuestCompleted, payload);
  if (!event) {
    // The format text is known only at run time, so the compiler does not check it. It may use at
    // most two placeholders, the quest ID and then the error; a third would make fmt throw.
    base::Log(fmt::format(fmt::runtime(failure_line), base::Quote(quest.quest_id),
                          event.error().message()));
    return;
  }
  d_.add(std::move(*event));
}

base::Result<void> EntryRouter::RouteInventory(const LogEntry& entry) {
  Node info = entry.Json()["InventoryInfo"];
  // Stops an InventoryInfo without any known field from going out as an inventory of blanks. A
  // value of some other kind, such as a string, goes on to the parser.
  if ((info.IsObject() || info.IsNull()) && !logreader::HoldsInventoryFields(entry)) {
    base::Log(
        "[daemon] info: InventoryInfo holds none of the inventory's fields; no "
        "inventory.updated sent");
    return {};
  }
  auto inventory = logreader::ParseInventoryEntry(entry);
  if (!inventory) {
    return ParseFailed(contract::kEventInventoryUpdated, "parse inventory", inventory.error(),
                       entry, true);
  }
  // Only live readings count towards quest rewards, and only those with a sequence number. The
  // inventory event is sent in either case.
  if (!entry.from_backlog) {
    if (auto seq = logreader::InventorySeqID(entry)) {
      RecordQuestInventoryReading(*seq, inventory->gold);
    }
  }
  return Emit(contract::kEventInventoryUpdated, *inventory);
}

void EntryRouter::RecordQuestInventoryReading(int64_t seq, int64_t gold) {
  // The first reading is both ends of the range, so the gold difference is 0 until a second one
  // arrives.
  if (bracket_readings_ == 0) {
    bracket_first_seq_ = bracket_last_seq_ = seq;
    bracket_first_gold_ = bracket_last_gold_ = gold;
    bracket_continuous_ = true;
    bracket_readings_ = 1;
    return;
  }
  // Numbers may skip but must rise: 5 then 7 is fine, while 7 then 7, or 7 then 5, breaks the
  // range. It stays broken until the next reset, even if later numbers rise again.
  if (seq <= bracket_last_seq_) bracket_continuous_ = false;
  bracket_last_seq_ = seq;
  bracket_last_gold_ = gold;
  ++bracket_readings_;
}

void EntryRouter::ResetQuestInventoryBracket() {
  // The reading count is what marks the range as empty; the next reading then overwrites the
  // zeros.
  bracket_readings_ = bracket_first_seq_ = bracket_first_gold_ = 0;
  bracket_last_seq_ = bracket_last_gold_ = 0;
  bracket_continuous_ = false;
}

// ---- Mastery -----------------------------------------------------------------------

void EntryRouter::RouteMastery(const LogEntry& entry) {
  // The graph ID comes from this line or an earlier one, as Route caches it before the class is
  // handled.
  auto mastery = logreader::ParseBattlePassGraphStateEntry(entry, last_battle_pass_graph_id_);
  if (!mastery) {
    static_cast<void>(ParseFailed(contract::kEventMasteryUpdated,
                                  "parse mastery (BattlePass NodeStates)", mastery.error(), entry,
                                  false));
    return;
  }
  // The maximum is the only sign of an unknown set here. This just logs it, and the mastery state
  // is still sent.
  if (mastery->max == kUnknownMasteryMax) {
    base::Logf(
        "[daemon] metric: unknown_mastery_set graphID={} — set not in static table; Max "
        "defaulted to {}. Add to battlePassMaxBySetCode in logreader/mastery_updated",
        base::QuoteForLog(last_battle_pass_graph_id_), kUnknownMasteryMax);
  }
  if (entry.from_backlog) {
    pending_backlog_mastery_ = *mastery;
    return;
  }
  // The held state is older, so it has to be queued before the live one.
  FlushPendingBacklogMastery();
  QueueMastery(*mastery, "[daemon] warn: build mastery event: {}");
}

void EntryRouter::QueueMastery(const contract::MasteryUpdatedPayload& mastery,
                               std::string_view failure_line) {
  std::string key = detail::MasteryKey(mastery);
  // Drops a state with the same level and progress as the last one queued. The key is replaced
  // only after the event is queued, so a failed build does not block the same state next time.
  if (key == *d_.last_emitted_mastery_key) return;
  auto event = Build(contract::kEventMasteryUpdated, mastery);
  if (!event) {
    base::Log(fmt::format(fmt::runtime(failure_line), event.error().message()));
    return;
  }
  d_.add(std::move(*event));
  *d_.last_emitted_mastery_key = std::move(key);
  d_.persist_mastery(mastery);
}

// ---- Matches and sign-in --------------------------------------------------------

base::Result<void> EntryRouter::RouteMatchCompleted(const base::Context& ctx,
                                                    const LogEntry& entry) {
  // These resets come before the parse, so the finished match leaves nothing behind in them even
  // when its result cannot be read.
  CloseMulliganWindow();
  gre_deck_id_.clear();
  match_event_id_.clear();
  // Older clients list the players only in the match's earlier rooms.
  const std::string match_id(logreader::CompletedMatchID(entry));
  auto room = room_players_.find(match_id);
  // Reads the stored room's players, so the room may be removed only afterwards.
  auto match = logreader::ParseMatchCompletedEntry(
      entry, logreader::MatchPlayer{.user_id = PlayerUserID(), .seat_id = match_seat_},
      room == room_players_.end() ? Node() : Node(room->second));
  // The seat belongs to the match that just ended; 0 means unknown until the next ConnectResp.
  match_seat_ = 0;
  if (room != room_players_.end()) {
    room_players_.erase(room);
    // The map and the order list name the same rooms and have to be trimmed together.
    std::erase(room_players_order_, match_id);
  }
  if (!match) {
    return ParseFailed(contract::kEventMatchCompleted, "parse match completed", match.error(),
                       entry, true);
  }
  // Both deck IDs are cleared once attached, so the next match cannot inherit this one's deck.
  logreader::AttachDeckID(&*match, !last_deck_id_.empty() ? last_deck_id_ : event_summary_deck_id_);
  last_deck_id_.clear();
  event_summary_deck_id_.clear();
  if (d_.drafts) {
    auto session = d_.drafts->Get(draftstate::kCurrentSessionID);
    // The current draft is linked only if its course name equals the match format and it was
    // updated recently enough, which keeps an old draft of the same format from being credited.
    if (session && session->course_name == match->format &&
        d_.clock->Now() - session->updated_at < kMatchDraftSessionAge) {
      match->draft_session_id = session->id;
    }
  }
  if (!match->match_id.empty()) {
    match->player_commander_arena_id = d_.gre->PlayerCommanderArenaID(d_.session_id);
    // The buffered games are flushed under this match's ID, so a match without one skips the step.
    // A failed flush is logged and does not hold back the match event.
    if (auto flushed = d_.gre->FlushAllGames(ctx, d_.session_id, match->match_id); !flushed) {
      base::Logf("[daemon] warn: match.completed GRE game-end flush match_id={}: {}",
                 match->match_id, flushed.error().message());
    }
  }
  d_.retained->Flush(d_.session_id);
  return Emit(contract::kEventMatchCompleted, *match);
}

base::Result<void> EntryRouter::RouteAuthenticated(const LogEntry& entry) {
  Node response = entry.Json()["authenticateResponse"];
  // A response without a client ID leaves the earlier user ID in place.
  if (response.IsObject() && !response["clientId"].Str().empty()) {
    mtga_user_id_ = std::string(response["clientId"].Str());
    base::Log("[daemon] cached MTGA user ID from authenticateResponse");
  }
  course_deck_id_.clear();
  return EmitRaw(contract::kEventPlayerAuthenticated, entry);
}

void EntryRouter::ObserveMatchHeader(const LogEntry& entry) {
  auto id = logreader::MatchHeaderUserID(entry);
  if (!id || *id == header_user_id_) return;
  header_user_id_ = *id;
  // Logged only while no sign-in ID is known, because PlayerUserID prefers that one and the
  // header's ID would go unused.
  if (mtga_user_id_.empty()) base::Log("[daemon] cached MTGA user ID from match header");
}

// The view points into one of the two members, so it must not be kept past a later sign-in or
// match header.
std::string_view EntryRouter::PlayerUserID() const {
  return !mtga_user_id_.empty() ? mtga_user_id_ : header_user_id_;
}

base::Result<void> EntryRouter::RouteGRE(const base::Context& ctx, LogEntry& entry) {
  const Node line = entry.Json();
  // The zones must take in this line before mulligan::Detect below, which is given them together
  // with the same line.
  d_.zones->Feed(line);
  if (HoldsConnectResp(line)) {
    // A ConnectResp without a usable seat keeps the seat already known.
    if (int64_t seat = ConnectRespSeat(entry); seat > 0) match_seat_ = seat;
    ObserveConnectRespDeck(ctx, entry);
  }
  if (auto decision = mulligan::Detect(line, d_.zones)) {
    HandleMulliganDecision(ctx, *decision);
  } else {
    ObserveMulliganClose(line);
  }
  // The reader decoded the line from its first "{" already; the buffer takes
  // that tree (copying it costs about as much as decoding again).
  return d_.gre->Append(ctx, d_.session_id, entry.raw, std::move(entry.json));
}

// ---- Collection --------------------------------------------------------------------

base::Result<void> EntryRouter::RouteCollection(const base::Context& ctx, const LogEntry& entry) {
  auto collection = logreader::ParseCollectionEntry(entry);
  if (!collection) {
    return ParseFailed(contract::kEventCollectionUpdated, "parse collection", collection.error(),
                       entry, true);
  }
  // Taken before the collection is moved anywhere, and stored with it if it is held back.
  std::string hash = detail::CollectionContentHash(&*collection);
  if (entry.from_backlog) {
    pending_backlog_collection_ = std::move(*collection);
    pending_backlog_hash_ = std::move(hash);
    return {};
  }
  // The held collection is older and goes first. If it fails and is still held, its event could
  // not be built, and this entry stops too. If it fails but is no longer held, the send had been
  // tried, so the error is logged and the live collection goes on.
  if (auto released = FlushPendingBacklogCollection(ctx); !released) {
    if (pending_backlog_collection_) return released;  // not even built: this one waits too
    base::Logf("[daemon] warn: held-back collection dispatch: {}", released.error().message());
  }
  // Counts card entries, not copies: two cards with four copies each give 2.
  const int64_t count = static_cast<int64_t>(collection->cards.size());
  d_.set_last_known_scan_count(count);
  // The same cards as last time update the scan count above but start no tasks.
  if (hash == last_collection_hash_) return {};
  last_collection_hash_ = std::move(hash);
  // The task holds a plain pointer to the router, so the router has to outlive it.
  d_.start_task("collection-calibration", "[daemon] panic in calibrateCollectionScan: {}",
                [this, ctx, count] {
                  // If the context ends during the wait, the calibration is skipped.
                  if (!base::SleepFor(ctx, kCalibrationDelay, *d_.clock)) return;
                  d_.calibrate_collection_scan(ctx, d_.find_mtga_pid, count);
                });
  StartLiveCollection(ctx, std::move(*collection));
  return {};
}

void EntryRouter::StartLiveCollection(const base::Context& ctx,
                                      contract::CollectionUpdatedPayload payload) {
  // Counted before the task starts, so there is no moment when a dispatch is under way but not
  // counted.
  d_.live_collection_add();
  auto shared = std::make_shared<const contract::CollectionUpdatedPayload>(std::move(payload));
  d_.start_task("live-collection", "[daemon] panic in dispatchLiveCollection: {}",
                [this, ctx, shared] {
                  // The destructor takes the dispatch off the count on every way out, including an
                  // exception.
                  struct Done {
                    const RouterDeps& d;
                    ~Done() { d.live_collection_done(); }
                  } done{d_};
                  DispatchLiveCollection(ctx, *shared);
                });
}

void EntryRouter::DispatchLiveCollection(const base::Context& ctx,
                                         const contract::CollectionUpdatedPayload& payload) {
  auto delivered = DispatchCollection(ctx, payload);
  if (!delivered) {
    base::Logf("[daemon] warn: live collection dispatch: {}", delivered.error().message());
    return;
  }
  // False without an error means the event was not delivered, so the last sync time stays as it
  // was.
  if (*delivered) SetLastSyncedNow();
}

base::Result<contract::DaemonEvent> EntryRouter::BuildCollectionEvent(
    const contract::CollectionUpdatedPayload& payload) {
  auto event = Build(contract::kEventCollectionUpdated, payload);
  if (!event) return base::Fail(base::Wrap(event.error(), "build collection event"));
  return event;
}

// True means delivered, false means not delivered with no error for the caller to report, and an
// error is any other failure. A rejected sign-in ends as false, because it is reported through its
// own task.
base::Result<bool> EntryRouter::SendCollectionEvent(const base::Context& ctx,
                                                    contract::DaemonEvent event) {
  auto [send_ctx, cancel] = base::WithTimeout(ctx, kCollectionSendTimeout, *d_.clock);
  auto delivered = d_.send_or_buffer(send_ctx, std::move(event));
  cancel();
  if (delivered) return delivered;
  if (base::Is(delivered.error(), dispatch::ErrReauthRequired)) {
    // Uses the background context, so the end of the caller's context does not cancel the report.
    d_.start_task("auth-failed", "",
                  [this] { d_.dispatch_auth_failed(base::Context::Background(), "bff_rejected"); });
    return false;
  }
  return delivered;
}

// Joins building and sending for live collections. The backlog release calls the two steps itself,
// as it has to know which one failed.
base::Result<bool> EntryRouter::DispatchCollection(
    const base::Context& ctx, const contract::CollectionUpdatedPayload& payload) {
  auto event = BuildCollectionEvent(payload);
  if (!event) return base::Fail(event.error());
  return SendCollectionEvent(ctx, std::move(*event));
}

void EntryRouter::SetLastSyncedNow() {
  // The current time in UTC: the heartbeat writes it with "Z".
  d_.set_last_synced_at(ZonedTime{d_.clock->Now(), 0});
}

// ---- Held-back backlog snapshots ------------------------------------------------------

void EntryRouter::FlushPendingBacklogMastery() {
  if (!pending_backlog_mastery_) return;
  contract::MasteryUpdatedPayload held = std::move(*pending_backlog_mastery_);
  // The hold ends before the event is queued, so a failed build is logged and not tried again.
  pending_backlog_mastery_.reset();
  QueueMastery(held, "[daemon] warn: build backlog mastery flush event: {}");
}

void EntryRouter::FlushPendingBacklogQuestProgress() {
  if (!pending_backlog_quest_progress_) return;
  contract::QuestProgressPayload held = std::move(*pending_backlog_quest_progress_);
  pending_backlog_quest_progress_.reset();
  std::map<std::string, contract::QuestEntry> quests;
  for (const contract::QuestEntry& quest : held.quests) quests[quest.quest_id] = quest;
  // The held list replaces the remembered one without a comparison, so no completions are inferred
  // from the backlog.
  last_quest_ids_ = std::move(quests);
  ResetQuestInventoryBracket();
  auto event = Build(contract::kEventQuestProgress, held);
  if (!event) {
    base::Logf("[daemon] warn: build flushed backlog quest.progress event: {}",
               event.error().message());
    return;
  }
  d_.add(std::move(*event));
  // Set only once the event is queued, so HandleQuestSnapshot drops a repeat only of a list that
  // really went out.
  released_quest_body_ = base::json::Encode(held);
}

// Returns success when nothing is held. On failure the caller can tell the cases apart by whether
// the collection is still held: it is after a failed build, and it is not after a failed send.
base::Result<void> EntryRouter::FlushPendingBacklogCollection(const base::Context& ctx) {
  if (!pending_backlog_collection_) return {};
  base::Result<void> result;
  // A held collection equal to the last one is not sent, but it still sets the scan count and ends
  // the hold below.
  if (pending_backlog_hash_ != last_collection_hash_) {
    auto event = BuildCollectionEvent(*pending_backlog_collection_);
    if (!event) return base::Fail(event.error());
    // Once built, the event is either delivered or in the ring: the hold
    // ends either way, or a later release would send it a second time.
    auto delivered = SendCollectionEvent(ctx, std::move(*event));
    // Recorded whatever the send gave, so the same cards arriving live are not sent a second time.
    last_collection_hash_ = pending_backlog_hash_;
    if (!delivered) {
      result = base::Fail(delivered.error());
    } else if (*delivered) {
      SetLastSyncedNow();
    }
  }
  d_.set_last_known_scan_count(static_cast<int64_t>(pending_backlog_collection_->cards.size()));
  pending_backlog_collection_.reset();
  pending_backlog_hash_.clear();
  return result;
}

// ---- Helpers -----------------------------------------------------------------------

namespace detail {

// Level 12 with progress 400 gives "12:400". The maximum is not part of the key, so a change in it
// alone does not send a new event.
std::string MasteryKey(const contract::MasteryUpdatedPayload& mastery) {
  return fmt::format("{}:{}", mastery.level, mastery.current_progress);
}

// Gives the same hash for the same cards in whatever order they are listed. Null gives an empty
// string in place of a hash.
std::string CollectionContentHash(const contract::CollectionUpdatedPayload* payload) {
  if (payload == nullptr) return "";
  std::vector<std::string> texts;
  texts.reserve(payload->cards.size());
  for (const contract::CollectionCard& card : payload->cards) {
    texts.push_back(fmt::format("{}:{}", card.arena_id, card.count));
  }
  // Sorted as text and not by number: cards 9 and 70 with counts 1 and 4 become "70:4,9:1". Any
  // fixed order will do, as the text is only hashed and compared.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ',';
    joined += texts[i];
  }
  return base::Sha256Hex(joined);
}

// Finds the deck ID in the summary of an outgoing event request, for requests where
// ParseEventRequestDeckID finds none. Any line that does not fit gives no value instead of an
// error.
std::optional<std::string> EventRequestSummaryDeckID(const LogEntry& entry) {
  Node top = entry.Json();
  if (!top.IsObject()) return std::nullopt;
  const size_t brace = entry.raw.find('{');
  if (brace == std::string::npos) return std::nullopt;
  std::string_view head = std::string_view(entry.raw).substr(0, brace);
  // The same request head ParseEventRequestDeckID accepts: "==> Event<name> ".
  if (!head.ends_with(' ')) return std::nullopt;
  head.remove_suffix(1);
  // Walks back from the end of the head to find where its last word starts.
  size_t start = head.size();
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (start > 0 && word_char(head[start - 1])) --start;
  const std::string_view word = head.substr(start);
  // From "==> EventAbc " the word is "EventAbc" and the rest ends in "==> ", so it passes. A bare
  // "Event" has just 5 characters and is refused.
  if (word.size() <= 5 || !word.starts_with("Event") || !head.substr(0, start).ends_with("==> ")) {
    return std::nullopt;
  }
  // The request may be a string, an object, or absent, in which case the top object is itself
  // taken as the request.
  Node request = top["request"];
  if (request.IsString()) {
    // This look at the text comes first, so a string that cannot hold a summary is never turned
    // into an object.
    if (!logreader::MayHoldFold(request.Str(), "summary")) return std::nullopt;
    request = entry.RequestObject();
  } else if (!request.IsObject()) {
    request = top;
  }
  std::string_view deck_id = request["Summary"]["DeckId"].Str();
  if (deck_id.empty()) return std::nullopt;
  // Copied because the view points into the decoded tree, which does not outlive the entry.
  return std::string(deck_id);
}

}  // namespace detail

}  // namespace qm::daemon
