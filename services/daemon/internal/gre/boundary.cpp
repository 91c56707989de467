// Match boundaries: telling a new match from the one buffered, so that the
// lines of two matches never mix in one game record.
#include <algorithm>
#include <map>

#include "pkg/base/log.h"
#include "services/daemon/internal/gre/manager.h"

namespace qm::gre {

std::optional<Manager::OrphanedMatch> Manager::DetachOrphanedMatch(const std::string& session_key,
                                                                   const std::string& match_id) {
  if (match_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  std::string recorded = MatchIDLocked(session_key);
  match_ids_[session_key] = match_id;
  std::optional<ConnectMark> mark;
  if (auto it = connect_marks_.find(session_key); it != connect_marks_.end()) {
    mark = std::move(it->second);
    connect_marks_.erase(it);
  }
  if (recorded.empty() || recorded == match_id) return std::nullopt;

  OrphanedMatch orphan;
  orphan.match_id = recorded;
  orphan.seat = PlayerSeatIDLocked(session_key);
  std::vector<MarkedEntry> marked;
  if (mark) {
    marked = std::move(mark->entries);
    orphan.seat = mark->prior_seat;
  } else {
    visibility_.erase(session_key);  // the new match starts seeing afresh
  }
  if (auto it = sessions_.find(session_key); it != sessions_.end()) {
    std::vector<std::string>& entries = it->second.entries;
    size_t keep = std::min(entries.size(), marked.size());
    auto split = entries.end() - static_cast<std::ptrdiff_t>(keep);
    orphan.tail.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(split));
    entries.erase(entries.begin(), split);
  }
  std::map<std::string, size_t> marked_per_game;
  for (const MarkedEntry& e : marked) ++marked_per_game[e.game_key];
  if (auto it = game_buffers_.find(session_key); it != game_buffers_.end()) {
    for (const auto& [key, lines] : it->second.lines) {
      size_t still = marked_per_game[key];
      if (lines.size() > still) orphan.dropped_entries += lines.size() - still;
    }
    game_buffers_.erase(it);
  }
  current_game_number_.erase(session_key);
  for (const MarkedEntry& e : marked) {
    std::string key = ResolveGameNumberLocked(session_key, detail::GreGameNumberFromRaw(e.raw));
    AppendToGameBufferLocked(session_key, key, e.raw);
  }
  return orphan;
}

void Manager::FlushOrphanedMatch(const base::Context& ctx, const std::string& session_key,
                                 OrphanedMatch match) {
  base::Logf(
      "[gre] match boundary session={}: match {} ended without a finalMatchResult and a new match "
      "began — flushing {} tail entries as partial under its own id (player_seat={}), dropping {} "
      "per-game entries (qm#5295)",
      session_key, match.match_id, match.tail.size(), match.seat, match.dropped_entries);
  if (match.tail.empty()) return;
  auto r = flush_(ctx, session_key, match.match_id, std::move(match.tail), true, match.seat);
  if (!r) {
    base::Logf("[gre] warn: abandoned-match flush session={} match_id={}: {}", session_key,
               match.match_id, r.error().message());
  }
}

void Manager::NoteEntryLocked(const std::string& session_key, const std::string& line,
                              const std::string& game_key, bool is_connect_resp,
                              const std::string& match_id, int64_t seat_before) {
  if (!match_id.empty()) return;
  auto it = connect_marks_.find(session_key);
  if (it == connect_marks_.end()) {
    if (!is_connect_resp) return;
    if (MatchIDLocked(session_key).empty()) {
      size_t n = sessions_[session_key].entries.size();
      if (n >= 2) {
        base::Logf(
            "[gre] warn: session={} ConnectResp arrived over {} buffered entries that name no "
            "match; cannot tell a reconnect from a new match, leaving the buffers as they are "
            "(qm#5295)",
            session_key, n - 1);
      }
      return;
    }
    it = connect_marks_.emplace(session_key, ConnectMark{seat_before, {}}).first;
  }
  if (it->second.entries.size() >= kMaxMarkedEntries) {
    connect_marks_.erase(it);
    base::Logf(
        "[gre] warn: session={} no entry named the match within {} entries of a ConnectResp; "
        "dropping the boundary mark, a new match starting here cannot be separated (qm#5295)",
        session_key, kMaxMarkedEntries);
    return;
  }
  it->second.entries.push_back({line, game_key});
}

}  // namespace qm::gre
