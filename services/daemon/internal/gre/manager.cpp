#include "services/daemon/internal/gre/manager.h"

#include <boost/json/monotonic_resource.hpp>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/logparse/entry.h"
#include "pkg/logparse/message.h"
#include "pkg/logparse/plays.h"

namespace qm::gre {

using base::json::Node;

namespace {

struct StaleEntry {
  std::string session_key;
  std::vector<std::string> entries;
  base::TimePoint last_updated;
  int64_t player_seat_id = 0;
  std::string match_id;
  size_t dropped_game_entries = 0;
};

}  // namespace

Manager::Manager(int flush_threshold, int stale_minutes, FlushFunc flush, base::Clock& clock)
    : flush_threshold_(flush_threshold),
      // 0 or less would retire live sessions at every sweep.
      stale_minutes_(stale_minutes > 0 ? stale_minutes : kDefaultStaleMinutes),
      flush_(std::move(flush)),
      clock_(clock) {}

std::unique_ptr<Manager> NewManager(int flush_threshold, int stale_minutes, FlushFunc flush,
                                    base::Clock& clock) {
  return std::make_unique<Manager>(flush_threshold, stale_minutes, std::move(flush), clock);
}

base::Result<void> Manager::Append(const base::Context& ctx, const std::string& session_key,
                                   std::string_view line) {
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return AppendScrubbed(ctx, session_key, line, nullptr);
  boost::json::monotonic_resource arena;
  auto tree = base::json::Parse(line.substr(brace), &arena);
  return AppendScrubbed(ctx, session_key, line, tree ? &*tree : nullptr);
}

base::Result<void> Manager::Append(const base::Context& ctx, const std::string& session_key,
                                   std::string_view line, const base::json::value& tree) {
  return AppendScrubbed(ctx, session_key, line, &tree);
}

base::Result<void> Manager::AppendScrubbed(const base::Context& ctx, const std::string& session_key,
                                           std::string_view line, const base::json::value* tree) {
  detail::EntryIdentity identity = detail::GreEntryIdentity(line, tree);
  if (auto orphan = DetachOrphanedMatch(session_key, identity.match_id)) {
    FlushOrphanedMatch(ctx, session_key, std::move(*orphan));
  }

  std::unique_lock lock(mu_);
  int64_t seat_before = PlayerSeatIDLocked(session_key);
  detail::VisibilityState& state = visibility_[session_key];
  std::optional<detail::ScrubbedLine> scrubbed;
  if (tree) scrubbed = detail::SanitizeGREEntry(state, line, *tree);
  if (!scrubbed) return {};

  SessionBuffer& session = sessions_[session_key];
  session.entries.push_back(std::move(scrubbed->text));
  session.last_updated = clock_.Now();
  const std::string& stored = session.entries.back();
  std::string game_key = ResolveGameNumberLocked(session_key, scrubbed->game_number);
  AppendToGameBufferLocked(session_key, game_key, stored);
  NoteEntryLocked(session_key, stored, game_key, identity.is_connect_resp, identity.match_id,
                  seat_before);

  if (session.entries.size() < static_cast<size_t>(std::max(flush_threshold_, 1))) return {};
  std::vector<std::string> window = std::exchange(session.entries, {});
  game_buffers_[session_key].refused.clear();  // they leave in this window
  int64_t seat = PlayerSeatIDLocked(session_key);
  std::string match_id = MatchIDLocked(session_key);
  lock.unlock();
  base::Logf("[gre] session={} threshold={} reached — flushing partial (player_seat={})",
             session_key, flush_threshold_, seat);
  return flush_(ctx, session_key, match_id, std::move(window), true, seat);
}

std::string Manager::ResolveGameNumberLocked(const std::string& session_key, int64_t game_number) {
  auto current = current_game_number_.find(session_key);
  if (game_number <= 0) return current != current_game_number_.end() ? current->second : "0";
  std::string key = std::to_string(game_number);
  if (current == current_game_number_.end()) {
    // Lines from before the first game number belong to this game.
    auto games = game_buffers_.find(session_key);
    if (games != game_buffers_.end()) {
      auto& lines = games->second.lines;
      auto zero = lines.find("0");
      if (zero != lines.end()) {
        std::vector<std::string> early = std::move(zero->second);
        lines.erase(zero);
        std::vector<std::string>& target = lines[key];
        target.insert(target.begin(), std::make_move_iterator(early.begin()),
                      std::make_move_iterator(early.end()));
      }
    }
  }
  current_game_number_[session_key] = key;
  return key;
}

void Manager::AppendToGameBufferLocked(const std::string& session_key, const std::string& game_key,
                                       const std::string& line) {
  Games& games = game_buffers_[session_key];
  std::vector<std::string>& lines = games.lines[game_key];
  if (lines.size() >= kGameBufferCap) {
    base::Logf("[gre] warn: game buffer hard cap reached session={} game={} — dropping entry",
               session_key, game_key);
    games.capped.insert(game_key);
    games.refused.push_back(line);
    return;
  }
  lines.push_back(line);
}

int64_t Manager::PlayerSeatIDLocked(const std::string& session_key) const {
  auto it = visibility_.find(session_key);
  return it == visibility_.end() ? 0 : it->second.player_seat_id;
}

std::string Manager::MatchIDLocked(const std::string& session_key) const {
  auto it = match_ids_.find(session_key);
  return it == match_ids_.end() ? std::string() : it->second;
}

std::optional<std::string> Manager::CurrentGameNumber(const std::string& session_key) const {
  std::lock_guard lock(mu_);
  auto it = current_game_number_.find(session_key);
  if (it == current_game_number_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> Manager::PlayerCommanderArenaID(const std::string& session_key) const {
  std::map<std::string, std::vector<std::string>> games;
  int64_t seat = 0;
  {
    std::lock_guard lock(mu_);
    auto it = game_buffers_.find(session_key);
    if (it == game_buffers_.end() || it->second.lines.empty()) return std::nullopt;
    games = it->second.lines;
    seat = PlayerSeatIDLocked(session_key);
  }
  for (auto& [key, lines] : games) {
    std::vector<logparse::LogEntry> entries;
    entries.reserve(lines.size());
    for (std::string& line : lines) {
      logparse::LogEntry e = logparse::ParseLine(std::move(line));
      if (e.is_json) entries.push_back(std::move(e));
    }
    std::optional<logparse::GREConnection> connection = logparse::GetPlayerSeatID(entries);
    if (!connection && seat > 0) connection = logparse::GREConnection{seat, seat, 0};
    logparse::GamePlaysResult result = logparse::ParseGamePlaysResult(entries, connection);
    if (result.player_commander_arena_id) return result.player_commander_arena_id;
  }
  return std::nullopt;
}

base::Result<void> Manager::FlushAllGames(const base::Context& ctx, const std::string& session_key,
                                          const std::string& match_id) {
  Games games;
  int64_t seat = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = game_buffers_.find(session_key); it != game_buffers_.end()) {
      games = std::move(it->second);
      game_buffers_.erase(it);
    }
    current_game_number_.erase(session_key);
    match_ids_.erase(session_key);
    connect_marks_.erase(session_key);
    seat = PlayerSeatIDLocked(session_key);
    visibility_.erase(session_key);
    if (auto it = sessions_.find(session_key); it != sessions_.end()) it->second.entries.clear();
  }
  if (games.lines.empty()) return {};

  auto [game_ctx, cancel] = base::WithTimeout(ctx, kGameEndFlushTimeout, clock_);
  std::vector<base::Error> errors;
  for (auto& [key, lines] : games.lines) {
    if (lines.empty()) continue;
    base::Logf(
        "[gre] game-end game-buffer flush session={} game={} match_id={} entries={} "
        "player_seat={}",
        session_key, key, match_id, lines.size(), seat);
    // A game that lost lines to the cap, or lines that never saw a game
    // number, are no complete game.
    bool partial = games.capped.contains(key) || key == "0";
    auto r = flush_(game_ctx, session_key, match_id, std::move(lines), partial, seat);
    if (!r) {
      base::Logf("[gre] warn: game-end game-buffer flush session={} game={}: {}", session_key, key,
                 r.error().message());
      errors.push_back(base::Wrapf(r.error(), "game {}", key));
    }
  }
  if (!games.refused.empty()) {
    base::Logf(
        "[gre] game-end refused-lines flush session={} match_id={} entries={} player_seat={}",
        session_key, match_id, games.refused.size(), seat);
    auto r = flush_(game_ctx, session_key, match_id, std::move(games.refused), true, seat);
    if (!r) {
      base::Logf("[gre] warn: game-end refused-lines flush session={}: {}", session_key,
                 r.error().message());
      errors.push_back(base::Wrapf(r.error(), "refused lines"));
    }
  }
  cancel();
  if (errors.empty()) return {};
  if (errors.size() == 1) return base::Fail(errors.front());
  return base::Fail(base::Join(std::move(errors)));
}

void Manager::FlushAll(const base::Context& ctx) {
  struct Noted {
    std::string session_key;
    std::vector<std::string> entries;
    int64_t seat;
    std::string match_id;
  };
  std::vector<Noted> noted;
  std::vector<Noted> games_noted;  // entries unused
  std::unordered_map<std::string, Games> games;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, session] : sessions_) {
      if (session.entries.empty()) continue;
      noted.push_back(
          {key, std::move(session.entries), PlayerSeatIDLocked(key), MatchIDLocked(key)});
    }
    games = std::exchange(game_buffers_, {});
    for (const auto& [key, g] : games) {
      games_noted.push_back({key, {}, PlayerSeatIDLocked(key), MatchIDLocked(key)});
    }
    current_game_number_.clear();
    match_ids_.clear();
    connect_marks_.clear();
    sessions_.clear();
  }
  for (Noted& n : noted) {
    base::Logf("[gre] shutdown flush session={} entries={} player_seat={}", n.session_key,
               n.entries.size(), n.seat);
    auto r = flush_(ctx, n.session_key, n.match_id, std::move(n.entries), true, n.seat);
    if (!r) {
      base::Logf("[gre] warn: shutdown flush session={}: {}", n.session_key, r.error().message());
    }
  }
  for (const Noted& n : games_noted) {
    for (auto& [key, lines] : games[n.session_key].lines) {
      if (lines.empty()) continue;
      base::Logf("[gre] shutdown game-buffer flush session={} game={} entries={} player_seat={}",
                 n.session_key, key, lines.size(), n.seat);
      auto r = flush_(ctx, n.session_key, n.match_id, std::move(lines), true, n.seat);
      if (!r) {
        base::Logf("[gre] warn: shutdown game-buffer flush session={} game={}: {}", n.session_key,
                   key, r.error().message());
      }
    }
  }
}

void Manager::SweepStale(const base::Context& ctx) {
  base::TimePoint now = clock_.Now();
  base::TimePoint cutoff = now - std::chrono::minutes(stale_minutes_);
  std::vector<StaleEntry> stale;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const std::string& key = it->first;
      auto games = game_buffers_.find(key);
      bool has_games = games != game_buffers_.end() && !games->second.lines.empty();
      if ((it->second.entries.empty() && !has_games) || !(it->second.last_updated < cutoff)) {
        ++it;
        continue;
      }
      StaleEntry s{key, std::move(it->second.entries), it->second.last_updated,
                   PlayerSeatIDLocked(key), MatchIDLocked(key)};
      if (games != game_buffers_.end()) {
        for (const auto& [game, lines] : games->second.lines)
          s.dropped_game_entries += lines.size();
        game_buffers_.erase(games);
      }
      visibility_.erase(key);
      current_game_number_.erase(key);
      match_ids_.erase(key);
      connect_marks_.erase(key);
      stale.push_back(std::move(s));
      it = sessions_.erase(it);
    }
  }
  for (StaleEntry& s : stale) {
    base::Logf(
        "[gre] stale sweep flushing session={} match_id={} entries={} idle={} player_seat={} "
        "(discarding {} per-game entries, already delivered by threshold/tail flushes)",
        s.session_key, s.match_id, s.entries.size(), detail::FormatIdle(now - s.last_updated),
        s.player_seat_id, s.dropped_game_entries);
    if (s.entries.empty()) continue;
    auto r = flush_(ctx, s.session_key, s.match_id, std::move(s.entries), true, s.player_seat_id);
    if (!r) {
      base::Logf("[gre] warn: stale sweep flush session={}: {}", s.session_key,
                 r.error().message());
    }
  }
}

void Manager::RunSweep(const base::Context& ctx, const recovery::ReportFunc& report) {
  recovery::RecoverGoroutine(recovery::kTaskGRESweep, report, [&] {
    base::Ticker ticker = clock_.NewTicker(kSweepInterval);
    bool done = false;
    base::Select select;
    select.Done(ctx, [&] { done = true; }).Tick(ticker, [&](base::TimePoint) { SweepStale(ctx); });
    while (!done) select.Wait();
    ticker.Stop();
  });
}

namespace detail {

EntryIdentity GreEntryIdentity(std::string_view line, const base::json::value* tree) {
  EntryIdentity id;
  std::optional<base::json::value> parsed;
  boost::json::monotonic_resource arena;
  if (!tree) {
    // Most lines name neither: skip decoding them.
    if (line.find("\"matchID\"") == std::string_view::npos &&
        line.find("GREMessageType_ConnectResp") == std::string_view::npos) {
      return id;
    }
    size_t brace = line.find('{');
    if (brace == std::string_view::npos) return id;
    auto r = base::json::Parse(line.substr(brace), &arena);
    if (!r) return id;
    parsed = std::move(*r);
    tree = &*parsed;
  }
  for (Node msg : Node(*tree)["greToClientEvent"]["greToClientMessages"].Objects()) {
    if (msg["type"].Str() == "GREMessageType_ConnectResp") id.is_connect_resp = true;
    std::string_view match = msg["gameStateMessage"]["gameInfo"]["matchID"].Str();
    if (id.match_id.empty() && !match.empty()) id.match_id = match;
  }
  return id;
}

int64_t GreGameNumberFromRaw(std::string_view line) {
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return 0;
  boost::json::monotonic_resource arena;
  auto tree = base::json::Parse(line.substr(brace), &arena);
  if (!tree) return 0;
  for (Node msg : Node(*tree)["greToClientEvent"]["greToClientMessages"].Objects()) {
    Node number = msg["gameStateMessage"]["gameInfo"]["gameNumber"];
    if (number.IsNumber() && number.Num() > 0) return number.Int();
  }
  return 0;
}

std::string FormatIdle(base::Duration idle) {
  auto rounded = std::chrono::round<std::chrono::seconds>(idle).count();
  std::string out;
  if (rounded < 0) {
    out += '-';
    rounded = -rounded;
  }
  int64_t h = rounded / 3600, m = rounded / 60 % 60, s = rounded % 60;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}s", s);
  return out;
}

}  // namespace detail

}  // namespace qm::gre
