// The GRE session buffer: every game-rules-engine line of the log, scrubbed
// of hidden information (scrub.h), kept per session twice (in arrival order
// in the session buffer, and per game), and handed to the service core in
// windows through a flush callback.
//
//   auto manager = gre::NewManager(threshold, stale_minutes, flush);
//   std::jthread sweep = base::StartTask(std::string(recovery::kTaskGRESweep), report,
//                                        [&](std::stop_token) { manager->RunSweep(ctx); });
//   manager->Append(ctx, session_id, entry.raw, std::move(entry.json));  // each GRE line
//   manager->FlushAllGames(ctx, session_id, match_id);                   // match completed
//   manager->FlushAll(ctx);                                              // shutdown
//
// Each stored line keeps its prefix and its scrubbed tree read into the
// game's model (logparse::ReadGRELine) at once, while the tree is fresh in
// memory; the tree itself is dropped then. One model serves both buffers, so
// a window reaches the callback read (Window), ready for GetPlayerSeatID and
// ParseGamePlaysResult. No one sends a stored line's bytes. Models are never
// changed once stored: windows that share one may be read on different tasks
// (ParseGamePlaysResult reads the states in place).
//
// Windows leave on five occasions (Window's match id, partial):
//  - the session buffer reaches the threshold: a partial window, from Append,
//    whose error Append returns; "[gre] session=%s threshold=%d reached — ...";
//  - the match completes (FlushAllGames): each game complete, in ascending
//    game key order, all within one 5 s deadline; errors joined as
//    "game <key>: <error>". A game that reached the cap of 5000 lines is sent
//    partial, followed by a partial window of the lines it refused;
//  - a line names a match other than the recorded one (a new match after a
//    reconnect, or without one): the old match's unsent lines, partial, under
//    its id; only logged;
//  - the sweep finds a session idle for the stale minutes: its session
//    buffer, partial, under its last match id; the game buffers are dropped;
//  - shutdown (FlushAll): every game buffer, partial, each game once; before
//    them a session's buffered lines that no game holds (a full game refused
//    them), when there are any.
// Threshold, sweep and shutdown windows carry the session's recorded match
// id (empty when none was named yet) and the game it is in (0 when none).
//
// Lines that arrive before any game number is known are not a game of their
// own: they join the game whose number comes next.
//
// Locking: one lock over every table. The flush callback always runs after
// the lock is released, on the calling task, and may call the Manager
// again; the window is detached first and never put back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/logparse/entry.h"
#include "services/daemon/internal/gre/scrub.h"

namespace qm::gre {

// One window of stored lines, as the flush callback receives it (the callee
// owns it).
struct Window {
  std::string session_key;
  std::string match_id;  // empty when none is known
  // The game whose buffer this is, or for a window of session lines the
  // game the session was in; 0 when none is known.
  int64_t game_number = 0;
  // Never empty, oldest first: each stored line as a read entry (raw is
  // the line's prefix, the text before its first "{"; model the scrubbed
  // line read; json null; is_json always true).
  std::vector<logparse::LogEntry> entries;
  bool partial = true;      // false only for a complete game at match end
  int64_t player_seat = 0;  // the session's seat; 0 when none is known
};

// Receives one window; its error is returned by Append (threshold) or
// FlushAllGames, and only logged otherwise.
using FlushFunc = std::function<base::Result<void>(const base::Context& ctx, Window window)>;

// A stored line: its prefix and scrubbed model. The session buffer, the
// line's game buffer and a connect mark share it; a window takes it over once
// no table holds it any more, and copies it (the model shared) before that.
using StoredLine = std::shared_ptr<logparse::LogEntry>;

// One session's lines since its last window, in arrival order.
struct SessionBuffer {
  std::vector<StoredLine> entries;
  base::TimePoint last_updated{};  // when the last line was stored
};

inline constexpr size_t kGameBufferCap = 5000;
inline constexpr base::Duration kSweepInterval = std::chrono::minutes(10);
inline constexpr base::Duration kGameEndFlushTimeout = std::chrono::seconds(5);
inline constexpr int kDefaultStaleMinutes = 15;

class Manager {
 public:
  // flush_threshold is used as given (the configuration keeps it within
  // 50..2000); stale_minutes <= 0 means the default 15. The clock times the
  // sweep and the idle test; it must outlive the Manager.
  Manager(int flush_threshold, int stale_minutes, FlushFunc flush,
          base::Clock& clock = base::RealClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores one GRE line (scrubbed) for the session; may flush. A line the
  // scrubber keeps nothing of is dropped and Append succeeds. Returns the
  // threshold flush's result, else success.
  base::Result<void> Append(const base::Context& ctx, const std::string& session_key,
                            std::string_view line);
  // As above, with tree the line decoded from its first "{" on (the log
  // reader's tree): the line is not decoded again, and tree itself is
  // scrubbed, read and dropped within the call (a caller that still needs it
  // passes a copy). It may live in memory the caller frees after the call.
  base::Result<void> Append(const base::Context& ctx, const std::string& session_key,
                            std::string_view line, base::json::value tree);

  // The game key ("1", "2", ...) last read for the session; nullopt before
  // the first game number, after the match-end flush, the sweep, shutdown,
  // and after a match boundary until a line names a game again.
  std::optional<std::string> CurrentGameNumber(const std::string& session_key) const;

  // Whether the session's current game is over: the newest game stage its
  // stored lines read is "GameStage_GameOver". False when no game is current
  // or none of its lines names a stage.
  bool CurrentGameOver(const std::string& session_key) const;

  // The player's own commander (arena id) as the session's game buffers
  // show it; nullopt when none does. Derives outside the lock.
  std::optional<int64_t> PlayerCommanderArenaID(const std::string& session_key) const;

  // Match end: sends every game of the session (see above) and forgets the
  // session's match, seat and visibility. Success when the session has no
  // games.
  base::Result<void> FlushAllGames(const base::Context& ctx, const std::string& session_key,
                                   const std::string& match_id);

  // Shutdown: sends everything (see above); the Manager stays usable.
  void FlushAll(const base::Context& ctx);

  // The sweep task's body: every kSweepInterval on the clock, retires the
  // sessions idle longer than the stale minutes; returns when ctx ends. Its
  // owner starts it with base::StartTask as recovery::kTaskGRESweep, whose
  // crash guard ends the task on a fault (it is not restarted).
  void RunSweep(const base::Context& ctx);

 private:
  // Lines after a ConnectResp while a match is recorded, until one names a
  // match: they open the new match if that one differs.
  struct MarkedEntry {
    StoredLine line;
    std::string game_key;     // as filed
    int64_t game_number = 0;  // the line's own (GreGameNumber)
  };
  struct ConnectMark {
    int64_t prior_seat = 0;  // the session's seat before the ConnectResp
    std::vector<MarkedEntry> entries;
  };
  static constexpr size_t kMaxMarkedEntries = 64;
  // What a new match detaches of the one it replaces.
  struct OrphanedMatch {
    std::string match_id;
    int64_t seat = 0;
    std::vector<logparse::LogEntry> tail;  // its unsent session-buffer lines, oldest first
    size_t dropped_entries = 0;            // its game-buffer lines discarded
  };
  struct Games {
    std::map<std::string, std::vector<StoredLine>> lines;  // game key -> lines
    std::set<std::string> capped;                          // games that refused lines
    std::vector<StoredLine> refused;                       // refused lines not yet sent in a window
  };
  // Everything the Manager keeps of one session key.
  struct Session {
    SessionBuffer buffer;
    Games games;
    std::optional<std::string> current_game;  // the game key last read
    detail::VisibilityState visibility;
    int64_t visibility_game = 0;  // the game visibility was built on; 0 when none was named
    std::string match_id;         // the match last named by a line; empty before one
    std::optional<ConnectMark> mark;
  };

  base::Result<void> AppendScrubbed(const base::Context& ctx, const std::string& session_key,
                                    std::string_view line, std::optional<base::json::value> tree);
  // The entries of lines for a window: taken over where no table holds them
  // any more, else copied. Under the lock, as the tables share the lines.
  static std::vector<logparse::LogEntry> TakeLines(std::vector<StoredLine> lines);
  static std::string ResolveGameNumber(Session& session, int64_t game_number);
  // The game a session is in, as its windows name it: 0 when none is known.
  static int64_t KnownGame(const Session& session);
  static void AppendToGameBuffer(const std::string& session_key, Session& session,
                                 const std::string& game_key, const StoredLine& line);
  void SweepStale(const base::Context& ctx);

  // Match boundaries (boundary.cpp).
  std::optional<OrphanedMatch> DetachOrphanedMatch(const std::string& session_key,
                                                   const std::string& match_id);
  void FlushOrphanedMatch(const base::Context& ctx, const std::string& session_key,
                          OrphanedMatch match);
  static void NoteEntry(const std::string& session_key, Session& session, const StoredLine& line,
                        const std::string& game_key, int64_t game_number, bool is_connect_resp,
                        const std::string& match_id, int64_t seat_before);

  const int flush_threshold_;
  const int stale_minutes_;
  const FlushFunc flush_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards sessions_
  std::unordered_map<std::string, Session> sessions_;
};

std::unique_ptr<Manager> NewManager(int flush_threshold, int stale_minutes, FlushFunc flush,
                                    base::Clock& clock = base::RealClock());

namespace detail {

struct EntryIdentity {
  std::string match_id;  // the first non-empty gameStateMessage.gameInfo.matchID
  bool is_connect_resp = false;
};

// The match a line names and whether it holds a ConnectResp, from the
// unscrubbed line's tree (decoded from its first "{"); null, for a line that
// does not decode, names nothing.
EntryIdentity GreEntryIdentity(const base::json::value* tree);

// The first gameInfo.gameNumber > 0 of a stored line's tree; 0 when there is
// none.
int64_t GreGameNumber(const base::json::value& tree);

}  // namespace detail

}  // namespace qm::gre
