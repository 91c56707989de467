// Match boundaries: telling a new match from the one buffered, so that the
// lines of two matches never mix in one game record.
#include <algorithm>
#include <map>
#include <utility>

#include "pkg/base/log.h"
#include "services/daemon/internal/gre/manager.h"

namespace qm::gre {

using logparse::LogEntry;

// Records match_id as the session's match. If a different match was recorded, the session buffer
// is cut in two: lines before the mark become the orphan's tail, and the marked lines are filed
// again for the new match. An empty match_id changes nothing; a first or repeated id returns
// nullopt.
std::optional<Manager::OrphanedMatch> Manager::DetachOrphanedMatch(const std::string& session_key,
                                                                   const std::string& match_id) {
  if (match_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  Session& session = sessions_[session_key];
  std::string recorded = std::exchange(session.match_id, match_id);
  // The mark goes even when the id repeats, because a line naming the recorded match shows that
  // the reconnect led back into it.
  std::optional<ConnectMark> mark = std::exchange(session.mark, std::nullopt);
  if (recorded.empty() || recorded == match_id) return std::nullopt;

  OrphanedMatch orphan;
  orphan.match_id = recorded;
  orphan.seat = session.visibility.player_seat_id;
  std::vector<MarkedEntry> marked;
  if (mark) {
    marked = std::move(mark->entries);
    // Scrubbing the ConnectResp may already have changed the seat in visibility, so the old
    // match's seat comes from the mark.
    orphan.seat = mark->prior_seat;
  } else {
    session.visibility = {};  // the new match starts seeing afresh
  }
  std::vector<StoredLine>& entries = session.buffer.entries;
  // A threshold window may have emptied the buffer after the mark began. With 1 line buffered and
  // 3 marked, keep is 1 and the tail is empty.
  size_t keep = std::min(entries.size(), marked.size());
  auto split = entries.end() - static_cast<std::ptrdiff_t>(keep);
  std::vector<StoredLine> tail(std::make_move_iterator(entries.begin()),
                               std::make_move_iterator(split));
  entries.erase(entries.begin(), split);
  std::map<std::string, size_t> marked_per_game;
  for (const MarkedEntry& e : marked) ++marked_per_game[e.game_key];
  for (const auto& [key, lines] : session.games.lines) {
    size_t still = marked_per_game[key];
    if (lines.size() > still) orphan.dropped_entries += lines.size() - still;
  }
  session.games = {};
  // Comes after games is cleared, so that TakeLines can move the tail's lines instead of copying
  // them.
  orphan.tail = TakeLines(std::move(tail));
  session.current_game.reset();
  for (const MarkedEntry& e : marked) {
    std::string key = ResolveGameNumber(session, e.game_number);
    AppendToGameBuffer(session_key, session, key, e.line);
  }
  return orphan;
}

// Called without mu_ held. A failed flush is logged and not retried, and the caller goes on to
// file the new match's line.
void Manager::FlushOrphanedMatch(const base::Context& ctx, const std::string& session_key,
                                 OrphanedMatch match) {
  base::Logf(
      "[gre] match boundary session={}: match {} ended without a finalMatchResult and a new match "
      "began — flushing {} tail entries as partial under its own id (player_seat={}), dropping {} "
      "per-game entries (qm#5295)",
      session_key, match.match_id, match.tail.size(), match.seat, match.dropped_entries);
  if (match.tail.empty()) return;
  auto r = flush_(ctx, Window{.session_key = session_key,
                              .match_id = match.match_id,
                              .entries = std::move(match.tail),
                              .partial = true,
                              .player_seat = match.seat});
  if (!r) {
    base::Logf("[gre] warn: abandoned-match flush session={} match_id={}: {}", session_key,
               match.match_id, r.error().message());
  }
}

// Needs mu_ held, and the line already in the session buffer. A line that names a match is
// skipped, since DetachOrphanedMatch has by then dealt with the mark.
void Manager::NoteEntry(const std::string& session_key, Session& session, const StoredLine& line,
                        const std::string& game_key, int64_t game_number, bool is_connect_resp,
                        const std::string& match_id, int64_t seat_before) {
  if (!match_id.empty()) return;
  if (!session.mark) {
    if (!is_connect_resp) return;
    if (session.match_id.empty()) {
      // The count includes the ConnectResp itself: four earlier lines give n = 5 and a logged 4.
      size_t n = session.buffer.entries.size();
      if (n >= 2) {
        base::Logf(
            "[gre] warn: session={} ConnectResp arrived over {} buffered entries that name no "
            "match; cannot tell a reconnect from a new match, leaving the buffers as they are "
            "(qm#5295)",
            session_key, n - 1);
      }
      return;
    }
    // A later ConnectResp joins this mark, so prior_seat stays the seat from before the first one.
    session.mark = ConnectMark{seat_before, {}};
  }
  if (session.mark->entries.size() >= kMaxMarkedEntries) {
    session.mark.reset();
    base::Logf(
        "[gre] warn: session={} no entry named the match within {} entries of a ConnectResp; "
        "dropping the boundary mark, a new match starting here cannot be separated (qm#5295)",
        session_key, kMaxMarkedEntries);
    return;
  }
  session.mark->entries.push_back({line, game_key, game_number});
}

}  // namespace qm::gre
