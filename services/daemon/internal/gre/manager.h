// The GRE session buffer: every game-rules-engine line of the log, scrubbed
// of hidden information (scrub.h), kept per session twice (in arrival order
// in the session buffer, and per game), and handed to the service core in
// windows through a flush callback.
//
//   auto manager = gre::NewManager(threshold, stale_minutes, flush);
//   manager->Append(ctx, session_id, entry.raw, entry.json);  // each GRE line
//   manager->FlushAllGames(ctx, session_id, match_id);        // match completed
//   manager->FlushAll(ctx);                                   // shutdown
//
// Windows leave on five occasions (flush arguments: match id, partial):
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
//  - shutdown (FlushAll): every session buffer, then every game buffer, all
//    partial.
// Threshold, sweep and shutdown windows carry the session's recorded match
// id (empty when none was named yet).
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
#include "services/daemon/internal/gre/scrub.h"
#include "services/daemon/internal/recovery/recovery.h"

namespace qm::gre {

// Receives one window: (context, session key, match id, lines oldest first
// (never empty; the callee owns them), partial, player seat or 0).
using FlushFunc = std::function<base::Result<void>(
    const base::Context& ctx, const std::string& session_key, const std::string& match_id,
    std::vector<std::string> window, bool partial, int64_t player_seat)>;

// One session's lines since its last window, in arrival order.
struct SessionBuffer {
  std::vector<std::string> entries;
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
  // reader's tree): the line is not decoded again.
  base::Result<void> Append(const base::Context& ctx, const std::string& session_key,
                            std::string_view line, const base::json::value& tree);

  // The game key ("1", "2", ...) last read for the session; nullopt before
  // the first game number, after the match-end flush, the sweep, shutdown,
  // and after a match boundary until a line names a game again.
  std::optional<std::string> CurrentGameNumber(const std::string& session_key) const;

  // The player's own commander (arena id) as the session's game buffers
  // show it; nullopt when none does. Parses outside the lock.
  std::optional<int64_t> PlayerCommanderArenaID(const std::string& session_key) const;

  // Match end: sends every game of the session (see above) and forgets the
  // session's match, seat and visibility. Success when the session has no
  // games.
  base::Result<void> FlushAllGames(const base::Context& ctx, const std::string& session_key,
                                   const std::string& match_id);

  // Shutdown: sends everything (see above); the Manager stays usable.
  void FlushAll(const base::Context& ctx);

  // The sweep task's body: every kSweepInterval on the clock, retires the
  // sessions idle longer than the stale minutes; returns when ctx ends. Runs
  // under the crash guard as "gre-sweep" (report receives a fault; the task
  // then ends and is not restarted).
  void RunSweep(const base::Context& ctx, const recovery::ReportFunc& report = {});

 private:
  // Lines after a ConnectResp while a match is recorded, until one names a
  // match: they open the new match if that one differs.
  struct MarkedEntry {
    std::string raw;       // as stored
    std::string game_key;  // as filed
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
    std::vector<std::string> tail;  // its unsent session-buffer lines, oldest first
    size_t dropped_entries = 0;     // its game-buffer lines discarded
  };
  struct Games {
    std::map<std::string, std::vector<std::string>> lines;  // game key -> lines
    std::set<std::string> capped;                           // games that refused lines
    std::vector<std::string> refused;  // refused lines not yet sent in a window
  };

  base::Result<void> AppendScrubbed(const base::Context& ctx, const std::string& session_key,
                                    std::string_view line, const base::json::value* tree);
  std::string ResolveGameNumberLocked(const std::string& session_key, int64_t game_number);
  void AppendToGameBufferLocked(const std::string& session_key, const std::string& game_key,
                                const std::string& line);
  int64_t PlayerSeatIDLocked(const std::string& session_key) const;
  std::string MatchIDLocked(const std::string& session_key) const;
  void SweepStale(const base::Context& ctx);

  // Match boundaries (boundary.cpp).
  std::optional<OrphanedMatch> DetachOrphanedMatch(const std::string& session_key,
                                                   const std::string& match_id);
  void FlushOrphanedMatch(const base::Context& ctx, const std::string& session_key,
                          OrphanedMatch match);
  void NoteEntryLocked(const std::string& session_key, const std::string& line,
                       const std::string& game_key, bool is_connect_resp,
                       const std::string& match_id, int64_t seat_before);

  const int flush_threshold_;
  const int stale_minutes_;
  const FlushFunc flush_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards every table below
  std::unordered_map<std::string, SessionBuffer> sessions_;
  std::unordered_map<std::string, Games> game_buffers_;
  std::unordered_map<std::string, std::string> current_game_number_;
  std::unordered_map<std::string, detail::VisibilityState> visibility_;
  std::unordered_map<std::string, std::string> match_ids_;
  std::unordered_map<std::string, ConnectMark> connect_marks_;
};

std::unique_ptr<Manager> NewManager(int flush_threshold, int stale_minutes, FlushFunc flush,
                                    base::Clock& clock = base::RealClock());

namespace detail {

struct EntryIdentity {
  std::string match_id;  // the first non-empty gameStateMessage.gameInfo.matchID
  bool is_connect_resp = false;
};

// The match a line names and whether it holds a ConnectResp, from the
// unscrubbed line (tree: the line decoded from its first "{", or null to
// decode it here). A line that does not decode names nothing.
EntryIdentity GreEntryIdentity(std::string_view line, const base::json::value* tree);

// The first gameInfo.gameNumber > 0 of a stored line, decoded from its first
// "{"; 0 when there is none or the line does not decode.
int64_t GreGameNumberFromRaw(std::string_view line);

// Idle time as hours, minutes and seconds ("1h2m3s", "15m0s", "0s"),
// rounded to whole seconds.
std::string FormatIdle(base::Duration idle);

}  // namespace detail

}  // namespace qm::gre
