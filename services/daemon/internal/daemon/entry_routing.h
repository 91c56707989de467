// EntryRouter: what each game-log entry means to the service core. It picks
// the parser of an entry, keeps the service state the log feeds (deck
// sources, quests, mastery, the collection hash), decides which event the
// entry becomes and how the event leaves: the batch queue, the batch queue
// with an immediate flush, a direct send with the durable ring as fallback,
// the GRE session buffer, or nothing.
//
//   EntryRouter router(deps);                  // one per service
//   router.HandleEntry(ctx, entry);            // every log entry, in log order
//   router.HandleDrainComplete(ctx);           // a history resync's drain marker
//   router.ReapStaleMulliganWindow();          // every 5 s from the loop
//
// Re-reading the whole log at every start is harmless: of the backlog pass
// only the latest mastery, quest and collection snapshot is kept, and it is
// released by the first live entry of its kind or a drain marker; backlog
// quest completions are never sent; identical mastery and collection
// snapshots are not sent twice, nor a live quest list identical to the one
// just released. Backlog games look up no cards; the one the backlog leaves
// open (a hand on offer, or a deck in play with no game end read) is
// advised at the drain marker as a live one.
//
// Draft identity (draft_identity.cpp) decides which draft session each
// "draft.*" event names; the mulligan window (mulligan_window.cpp) works out
// the deck in play and resolves it on tasks of its own.
//
// Locking: HandleEntry and HandleDrainComplete hold the entry lock (given in
// RouterDeps) for their whole run; every field of the router is touched only
// under it. The reaper reads the hand tracker without it and takes it only to
// close the window. Resolution tasks touch only the deck-parameter store,
// the hand tracker, the retained store, the GRE buffer's game number and the
// tray callbacks, each of which guards itself.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/draftalgo/lookups.h"
#include "services/contract/event.h"
#include "services/contract/payloads.h"
#include "services/daemon/internal/daemon/health.h"
#include "services/daemon/internal/daemon/seams.h"
#include "services/daemon/internal/draftstate/store.h"
#include "services/daemon/internal/gre/manager.h"
#include "services/daemon/internal/handstate/tracker.h"
#include "services/daemon/internal/logreader/deck_parsers.h"
#include "services/daemon/internal/logreader/draft_parsers.h"
#include "services/daemon/internal/logreader/entry.h"
#include "services/daemon/internal/logreader/match_parsers.h"
#include "services/daemon/internal/mulligan/deck.h"
#include "services/daemon/internal/mulligan/detect.h"
#include "services/daemon/internal/mulligan/evaluate.h"

namespace qm::daemon {

// How long a collection send, and the release of a held one, may take.
inline constexpr base::Duration kCollectionSendTimeout = std::chrono::seconds(5);
// How long after a changed live collection the calibration scan starts.
inline constexpr base::Duration kCalibrationDelay = std::chrono::seconds(3);
// Matches whose room players are kept at once (rooms of a few matches may
// interleave; a match that never completes is dropped eventually).
inline constexpr size_t kRoomPlayersKept = 8;
// A draft session updated longer ago than this is not a match's draft.
inline constexpr base::Duration kMatchDraftSessionAge = std::chrono::hours(48);

// What the game-process probe knows: whether the game runs, and whether
// that answer is definite.
struct GameProcessAnswer {
  bool running = false;
  bool known = false;
};

// The game's process under Wine or Proton: a process of this user named so
// (its command name, or its executable's).
inline constexpr std::string_view kMTGAProcessName = "MTGA.exe";

// The game-process probe of this system: running or not from a scan of
// the process table (proc_root, /proc unless a test gives its own) for
// kMTGAProcessName; unknown only when it cannot be listed.
GameProcessAnswer ProbeGameProcess(const std::string& proc_root = "/proc");

// The game-process lookup of this system: the lowest id of the processes
// ProbeGameProcess looks for; ErrMTGANotRunning when there is none, "MTGA
// process lookup: <cause>" when the process table cannot be listed.
base::Result<int64_t> FindMTGAPID(const std::string& proc_root = "/proc");

// Whether line (a whole log line) is a game-rules-engine line that nothing
// reads: not the GRE buffer (its scrubber keeps ConnectResp and game-state
// messages), mulligan detection and the zone picture, the opening-hand
// window, the deck source, nor any reader of other log lines. A skim of its
// text decides (classify::PlainAndUnkept) and says false when in doubt; a
// reader given it (logreader::Reader::SetLineSkip) need not decode such a
// line, and HandleEntry passes its entry (tree_skipped) to no one.
bool UnkeptGRELine(std::string_view line);

// The members of a game-rules-engine line that no consumer reads, left out
// of its tree as it is decoded (base::json::PruneRules): a game state's
// "actions" (the player's choices, over a third of a line's bytes) and an
// ActionsAvailableReq message's own payload. Only a line whose root holds a
// GRE line's keys alone is pruned: a line of any other kind is read whole.
const base::json::PruneRules& UnreadGREMembers();

// What the router needs of the service. Pointers are not owned and must
// outlive the router; every function value is required unless marked.
struct RouterDeps {
  base::Clock* clock = &base::RealClock();
  std::function<std::string()> account_id;  // the configuration's, read at each use
  std::string session_id;                   // the service's own
  // The batch queue.
  std::function<void(contract::DaemonEvent)> add;
  std::function<void()> flush_now;
  // One event sent at once with the durable ring as fallback: whether it
  // was delivered (the dispatcher's SendOrBufferDelivered).
  std::function<base::Result<bool>(const base::Context&, contract::DaemonEvent)> send_or_buffer;
  gre::Manager* gre = nullptr;
  draftstate::Store* drafts = nullptr;  // null: no draft store
  handstate::Tracker* hand = nullptr;
  handstate::RetainedStore* retained = nullptr;
  mulligan::ZoneState* zones = nullptr;
  mulligan::DeckParamsStore* deck_params = nullptr;
  draftalgo::IdentityLookup* identity = nullptr;
  // Deck resolution, and with it every card lookup, runs only where the
  // mulligan advice is read (the tray and the local API of a live run).
  bool resolve_decks = true;
  Health* health = nullptr;
  std::mutex* entry_mu = nullptr;
  // The service's mastery key of the last mastery event queued (New sets it
  // from the saved state); touched only under entry_mu.
  std::string* last_emitted_mastery_key = nullptr;
  std::function<void(const contract::MasteryUpdatedPayload&)> persist_mastery;
  std::function<void(ZonedTime)> set_last_synced_at;
  std::function<void(int64_t)> set_last_known_scan_count;
  std::function<void(const base::Context&, const ProcessLookup&, int64_t expected)>
      calibrate_collection_scan;
  std::function<void(const base::Context&, const std::string& reason)> dispatch_auth_failed;
  // Starts a short task under the crash guard; a fault logs fault_line with
  // "{}" replaced by the fault, and is reported.
  std::function<void(std::string name, std::string fault_line, std::function<void()> body)>
      start_task;
  // The live collection sends in flight (the stop sequence waits for them).
  std::function<void()> live_collection_add;
  std::function<void()> live_collection_done;
  // The tray's mulligan advice; may be called from resolution tasks.
  std::function<void(std::shared_ptr<const mulligan::Evaluation>)> show_mulligan_recommendation;
  std::function<void()> clear_mulligan_recommendation;
  // Replaceable for tests; ProbeGameProcess when empty.
  std::function<GameProcessAnswer()> game_process_probe;
  // The process lookup the calibration scan is given; FindMTGAPID when empty.
  std::function<base::Result<int64_t>()> find_mtga_pid;
};

class EntryRouter {
 public:
  explicit EntryRouter(RouterDeps deps);
  EntryRouter(const EntryRouter&) = delete;
  EntryRouter& operator=(const EntryRouter&) = delete;

  // Handles one entry under the entry lock. Fails only with "build event:
  // <cause>" when the event could not be built, with the GRE buffer's own
  // error, or with the error of a held-back collection that could not be
  // built; a parse failure is logged, counted and sent raw instead. A GRE
  // line's tree moves into the GRE buffer (entry.json is null after).
  base::Result<void> HandleEntry(const base::Context& ctx, logreader::LogEntry& entry);
  // The end of a backlog pass (the start's or a resync's), under the entry
  // lock: releases the held mastery, quest and collection snapshots, in that
  // order, then advises the game the backlog leaves open as a live one (see
  // AdviseOpenGame); returns the collection release's error.
  base::Result<void> HandleDrainComplete(const base::Context& ctx);
  // When the probe says for certain that the game is not running, closes
  // an open mulligan window under the entry lock.
  void ReapStaleMulliganWindow();
  // Whether a mulligan window is open (the reaper has work only then).
  bool MulliganWindowOpen() const;

 private:
  friend struct EntryRouterTestPeer;

  // ---- Routing (entry_routing.cpp) -----------------------------------------------
  base::Result<void> Route(const base::Context& ctx, logreader::LogEntry& entry);
  base::Result<void> RouteClass(const base::Context& ctx, std::string_view cls,
                                logreader::LogEntry& entry);
  // The class's warning line, the counted failure and, with send_raw, the
  // entry's object sent under the class.
  base::Result<void> ParseFailed(std::string_view cls, std::string_view what,
                                 const base::Error& err, const logreader::LogEntry& entry,
                                 bool send_raw);
  base::Result<void> EmitRaw(std::string_view cls, const logreader::LogEntry& entry);
  template <class Payload>
  base::Result<void> Emit(std::string_view cls, const Payload& payload);
  template <class Payload>
  base::Result<contract::DaemonEvent> Build(std::string_view type, const Payload& payload);

  base::Result<void> RouteDeck(const base::Context& ctx, const logreader::LogEntry& entry);
  void RouteCourseDeck(const logreader::LogEntry& entry);
  base::Result<void> RouteQuestProgress(const logreader::LogEntry& entry);
  base::Result<void> RouteQuestCompleted(const logreader::LogEntry& entry);
  base::Result<void> HandleQuestSnapshot(contract::QuestProgressPayload snapshot,
                                         std::string_view just_completed);
  void SynthesizeQuestCompletions(const std::map<std::string, contract::QuestEntry>& next);
  void QueueSynthesizedCompletion(const contract::QuestEntry& quest, std::string_view source,
                                  std::string_view failure_line);
  base::Result<void> RouteInventory(const logreader::LogEntry& entry);
  void RecordQuestInventoryReading(int64_t seq, int64_t gold);
  void ResetQuestInventoryBracket();
  void RouteMastery(const logreader::LogEntry& entry);
  void QueueMastery(const contract::MasteryUpdatedPayload& mastery, std::string_view failure_line);
  base::Result<void> RouteMatchCompleted(const base::Context& ctx,
                                         const logreader::LogEntry& entry);
  base::Result<void> RouteAuthenticated(const logreader::LogEntry& entry);
  void ObserveMatchHeader(const logreader::LogEntry& entry);
  std::string_view PlayerUserID() const;
  base::Result<void> RouteCollection(const base::Context& ctx, const logreader::LogEntry& entry);
  base::Result<void> RouteGRE(const base::Context& ctx, logreader::LogEntry& entry);

  void FlushPendingBacklogMastery();
  void FlushPendingBacklogQuestProgress();
  base::Result<void> FlushPendingBacklogCollection(const base::Context& ctx);
  void SettleDeckDelete(const std::string& deck_id, logreader::DeckDeleteOutcome outcome);

  base::Result<contract::DaemonEvent> BuildCollectionEvent(
      const contract::CollectionUpdatedPayload& payload);
  // Sends a built collection event: whether it was delivered. A refusal
  // that needs the user starts the "bff_rejected" report and counts as not
  // delivered.
  base::Result<bool> SendCollectionEvent(const base::Context& ctx, contract::DaemonEvent event);
  base::Result<bool> DispatchCollection(const base::Context& ctx,
                                        const contract::CollectionUpdatedPayload& payload);
  void StartLiveCollection(const base::Context& ctx, contract::CollectionUpdatedPayload payload);
  void DispatchLiveCollection(const base::Context& ctx,
                              const contract::CollectionUpdatedPayload& payload);
  void SetLastSyncedNow();

  // ---- Draft identity (draft_identity.cpp) -----------------------------------------
  void RegisterDraftCourseIDs(const logreader::LogEntry& entry);
  void MaybeRegisterCourse(base::json::Node course);
  void EmitCorrectiveDraftStarted(const std::optional<draftstate::Session>& session,
                                  const std::string& reason);
  base::Result<void> RouteDraftPack(const logreader::LogEntry& entry);
  base::Result<void> RouteDraftPick(const logreader::LogEntry& entry);
  // An outgoing join request: its event names the next draft to start.
  void RouteEventJoin(const logreader::LogEntry& entry);
  base::Result<void> RouteDraftScene(std::string_view cls, const logreader::LogEntry& entry);
  void RecordDraftUnresolved(std::string_view event_type, std::string_view reason);

  // ---- Mulligan window (mulligan_window.cpp) ---------------------------------------
  // A line that holds a ConnectResp: its deck becomes the mulligan deck.
  void ObserveConnectRespDeck(const base::Context& ctx, const logreader::LogEntry& entry);
  void ObserveMatchRoomEvent(const base::Context& ctx, const logreader::LogEntry& entry);
  void RememberRoomPlayers(logreader::MatchRoomPlayers room);
  void GREDeckResolution(const base::Context& ctx);
  std::string MulliganDeckID() const;
  void SpawnDeckResolution(const base::Context& ctx, const std::string& deck_id,
                           const std::string& format, bool retry,
                           std::vector<contract::DeckCard> cards);
  // The best format known for the deck in play: its match's (the game's
  // own), else the one its deck update named.
  std::string WindowDeckFormat(const std::string& deck_id) const;
  // The line saying the deck's hands get no evaluation: its match's event
  // names no format.
  void LogAbstain(const std::string& deck_id) const;
  // The line saying a window opened on a deck whose cards are not all known.
  void LogIncompleteWindow(const std::string& deck_id) const;
  void HandleMulliganDecision(const base::Context& ctx, const mulligan::Decision& decision);
  // The game still open when a backlog pass ends is being played: an open
  // window's deck is resolved (its hand then evaluated and shown), else the
  // deck of a game in play whose end no line showed, for the hand to come.
  void AdviseOpenGame(const base::Context& ctx);
  void RefreshOpenHand(const std::string& deck_id, std::shared_ptr<const mulligan::CardNames> names,
                       std::shared_ptr<const mulligan::DeckParams> params);
  void ObserveMulliganClose(const base::json::Node& line);
  bool CloseMulliganWindow();
  std::optional<int64_t> CurrentGameNumber() const;
  const std::vector<contract::DeckCard>* KnownCards(const std::string& deck_id) const;
  void ShowHand(const handstate::Hand& hand) const;
  void ClearHand() const;

  RouterDeps d_;

  // ---- Entry routing state (under *d_.entry_mu) ----
  std::string mtga_user_id_;  // from authenticateResponse
  // From the newest match header ("Match to <userId>: ..."): the player's id
  // while no authenticateResponse gave one.
  std::string header_user_id_;
  // The player's seat in the current match, by its ConnectResp; 0 when none
  // was seen since the last match result.
  int64_t match_seat_ = 0;
  std::string last_deck_id_;
  // The deck an event request names only under "Summary"."DeckId": used for
  // the next match result when last_deck_id_ is empty, never by the window.
  std::string event_summary_deck_id_;
  std::string course_deck_id_;
  std::map<std::string, std::vector<contract::DeckCard>> deck_cards_by_id_;
  std::map<std::string, std::string> deck_format_by_id_;
  std::string last_battle_pass_graph_id_;
  std::optional<contract::MasteryUpdatedPayload> pending_backlog_mastery_;
  std::optional<contract::QuestProgressPayload> pending_backlog_quest_progress_;
  // The JSON of the quest list last released, until the next live list.
  std::string released_quest_body_;
  std::optional<contract::CollectionUpdatedPayload> pending_backlog_collection_;
  std::string pending_backlog_hash_;
  std::string last_collection_hash_;
  std::optional<std::map<std::string, contract::QuestEntry>> last_quest_ids_;
  int64_t bracket_readings_ = 0;
  int64_t bracket_first_seq_ = 0;
  int64_t bracket_first_gold_ = 0;
  int64_t bracket_last_seq_ = 0;
  int64_t bracket_last_gold_ = 0;
  bool bracket_continuous_ = false;
  logreader::DeckDeleteTracker deck_deletes_;
  // The last pack queued per draft session: the game logs some packs twice.
  std::map<std::string, logreader::DraftPackDetail> last_pack_by_session_;

  // ---- Deck source of the mulligan window (under *d_.entry_mu) ----
  std::string gre_deck_id_;
  std::string match_event_id_;
  std::map<std::string, std::string> gre_deck_format_;
  // The resolution task last started per deck: a request for the same
  // format and cards while it runs waits for it instead of cancelling it.
  struct StartedResolution {
    uint64_t seq = 0;
    std::string format;
    std::string cards_key;  // DeckContentKey of its cards
  };
  std::map<std::string, StartedResolution> started_resolutions_;
  // Whether the entry being handled is of the backlog: its games are over,
  // so their decks are not resolved (no card lookups), as in a replay; the
  // one still open when the backlog ends is taken up then (AdviseOpenGame).
  bool backlog_entry_ = false;
  // The reserved players of the latest room state of each match in play, by
  // match id (oldest first in room_players_order_, at most
  // kRoomPlayersKept), for a completed room that lists none.
  std::map<std::string, base::json::value> room_players_;
  std::deque<std::string> room_players_order_;
};

namespace detail {

// "<level>:<current progress>".
std::string MasteryKey(const contract::MasteryUpdatedPayload& mastery);
// SHA-256 (64 lower-case hex digits) of the "<arena id>:<count>" texts in
// ascending byte order joined by ","; "" for an absent payload.
std::string CollectionContentHash(const contract::CollectionUpdatedPayload* payload);
// The first 8 bytes of the SHA-256 of "<arena id>:<quantity>," per entry in
// list order, as 16 lower-case hex digits.
std::string DeckContentKey(const std::vector<contract::DeckCard>& cards);
// As DeckContentKey after merging entries of one arena id and sorting by id.
std::string DeckContentKeyAny(const std::vector<contract::DeckCard>& cards);
// (format, set code) of a draft's event name, split at "_": the set code is
// the second-to-last of three or more parts, the format the parts before it.
std::pair<std::string, std::string> DeriveDraftFormatAndSet(std::string_view event_name);
// The "Summary"."DeckId" of an outgoing event request whose request object
// names no deck at its top level.
std::optional<std::string> EventRequestSummaryDeckID(const logreader::LogEntry& entry);

// The payload of "draft.started" and "draft.completed"; every key written.
struct DraftScenePayload {
  std::string session_id;
  std::string event_name;
  std::string set_code;
  std::string draft_type;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = DraftScenePayload;
    return std::tuple{Field("session_id", &P::session_id), Field("event_name", &P::event_name),
                      Field("set_code", &P::set_code), Field("draft_type", &P::draft_type)};
  }
};

// The payload of the first completed draft course among courses (in order),
// or nothing; drafts (may be null) re-keys provisional sessions on the way.
std::optional<DraftScenePayload> BuildCoursesCompletedPayload(
    const std::vector<base::json::Node>& courses, draftstate::Store* drafts);

}  // namespace detail

}  // namespace qm::daemon
