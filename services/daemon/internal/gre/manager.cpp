/*
 * Buffers scrubbed log lines by session and hands them to flush_ in windows. Append parses a line;
 * AppendScrubbed settles any match boundary, scrubs the tree against the session's visibility
 * state, and files one shared line in both the session buffer and its game's buffer. The session
 * buffer leaves as a partial window at the threshold, while game buffers wait for FlushAllGames at
 * the match's end. FlushAll empties the sessions at shutdown and SweepStale retires idle ones. mu_
 * guards the sessions, and flush_ is called after it is released.
 */
#include "services/daemon/internal/gre/manager.h"

#include <boost/json/monotonic_resource.hpp>
#include <unordered_set>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "pkg/logparse/message.h"
#include "pkg/logparse/plays.h"

namespace qm::gre {

using base::json::Node;
using logparse::LogEntry;

namespace {

// What SweepStale takes out of a session before erasing it, so that logging and flushing can run
// without the lock.
struct StaleEntry {
  std::string session_key;
  std::vector<LogEntry> entries;
  base::TimePoint last_updated;
  int64_t player_seat_id = 0;
  std::string match_id;
  // Used for the log only; these lines are not sent by the sweep.
  size_t dropped_game_entries = 0;
  int64_t game_number = 0;  // the game the session was in; 0 when none is known
};

// A stored line: the line's prefix with its scrubbed tree read into the
// game's model while the tree is fresh; the tree is not kept.
StoredLine Store(std::string_view line, const base::json::value& tree) {
  auto e = std::make_shared<LogEntry>();
  // Just the text before the first brace is kept, so raw cannot be parsed again; readers have to
  // use model.
  e->raw.assign(line.substr(0, line.find('{')));
  e->timestamp.assign(base::json::SplitLogLine(line).prefix);
  e->is_json = true;
  // Read through a non-owning view of the tree: json stays null.
  LogEntry view;
  view.timestamp = e->timestamp;
  // The aliasing constructor with an empty owner gives a pointer that neither counts nor frees.
  // The view must not outlive tree, which is why it stays local.
  view.json = std::shared_ptr<const base::json::value>(std::shared_ptr<void>(), &tree);
  view.is_json = true;
  e->model = std::make_shared<logparse::GRELine>(logparse::ReadGRELine(view));
  return e;
}

Window NewWindow(const std::string& session_key, std::string match_id,
                 std::vector<LogEntry> entries, bool partial, int64_t seat,
                 int64_t game_number = 0) {
  return Window{.session_key = session_key,
                .match_id = std::move(match_id),
                .game_number = game_number,
                .entries = std::move(entries),
                .partial = partial,
                .player_seat = seat};
}

// The game number of a game key ("0" for lines before any number).
int64_t GameNumberOfKey(const std::string& key) {
  // Keys are "0" or std::to_string of a positive int64_t, so there are digits only and no
  // overflow: "12" goes 1, then 12.
  int64_t n = 0;
  for (char c : key) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

int64_t Manager::KnownGame(const Session& session) {
  return session.current_game ? GameNumberOfKey(*session.current_game) : 0;
}

// Turns shared lines into plain entries in the same order. The result does not depend on who else
// holds a line, only the cost does.
std::vector<LogEntry> Manager::TakeLines(std::vector<StoredLine> lines) {
  std::vector<LogEntry> out;
  out.reserve(lines.size());
  for (StoredLine& line : lines) {
    // A sole holder can give the entry away. Otherwise another buffer or a mark still needs it, so
    // it is copied.
    if (line.use_count() == 1) {
      out.push_back(std::move(*line));
    } else {
      out.push_back(*line);
    }
    // Releasing each hold at once may leave another buffer as sole holder, which can then move the
    // entry later.
    line.reset();
  }
  return out;
}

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

// A line without a brace, or whose JSON does not parse, goes on without a tree; it is stored
// nowhere and the call still succeeds.
base::Result<void> Manager::Append(const base::Context& ctx, const std::string& session_key,
                                   std::string_view line) {
  size_t brace = line.find('{');
  if (brace == std::string_view::npos) return AppendScrubbed(ctx, session_key, line, std::nullopt);
  std::string_view text = line.substr(brace);
  // The tree dies within the call, before the arena, which frees it whole:
  // a plain pointer to the arena spares the walk over its nodes.
  boost::json::monotonic_resource arena(4 * text.size());
  std::optional<base::json::value> tree;
  if (auto parsed = base::json::Parse(text, &arena)) tree.emplace(std::move(*parsed));
  return AppendScrubbed(ctx, session_key, line, std::move(tree));
}

// For callers that have already parsed the line. The text is still needed for its prefix, and a
// line without a brace is ignored even though a tree is given.
base::Result<void> Manager::Append(const base::Context& ctx, const std::string& session_key,
                                   std::string_view line, base::json::value tree) {
  return AppendScrubbed(ctx, session_key, line, std::move(tree));
}

// The common path of both Append forms. The result is an error only when the threshold flush
// fails; a failed flush of an orphaned match is just logged.
base::Result<void> Manager::AppendScrubbed(const base::Context& ctx, const std::string& session_key,
                                           std::string_view line,
                                           std::optional<base::json::value> tree) {
  detail::EntryIdentity identity = detail::GreEntryIdentity(tree ? &*tree : nullptr);
  // Must come before the line is stored, or the first line of the new match would land in the old
  // match's tail. It also has to precede the lock below, since DetachOrphanedMatch locks mu_
  // itself.
  if (auto orphan = DetachOrphanedMatch(session_key, identity.match_id)) {
    FlushOrphanedMatch(ctx, session_key, std::move(*orphan));
  }

  std::unique_lock lock(mu_);
  Session& session = sessions_[session_key];
  // Read before scrubbing, because a ConnectResp can change the seat and an orphaned match needs
  // the earlier one.
  int64_t seat_before = session.visibility.player_seat_id;
  if (!tree || line.find('{') == std::string_view::npos) return {};
  // Read ahead of the scrub so that a change of game resets visibility before this line is judged
  // by it. A line without a number leaves visibility_game as it was.
  const int64_t game_number = detail::GreGameNumber(*tree);
  if (game_number > 0) {
    // An id or zone of the game before says nothing of what this one shows.
    if (session.visibility_game > 0 && game_number != session.visibility_game) {
      session.visibility.NewGame();
    }
    session.visibility_game = game_number;
  }
  if (!detail::ScrubGRETree(session.visibility, *tree)) return {};
  StoredLine stored = Store(line, *tree);
  session.buffer.entries.push_back(stored);
  session.buffer.last_updated = clock_.Now();
  // Resolving comes first because it may move the "0" lines into this game, and they must stand
  // before this one. NoteEntry comes last because it counts this line as buffered.
  std::string game_key = ResolveGameNumber(session, game_number);
  AppendToGameBuffer(session_key, session, game_key, stored);
  NoteEntry(session_key, session, stored, game_key, game_number, identity.is_connect_resp,
            identity.match_id, seat_before);
  // Drops the local hold, so that a line held by nothing but the session buffer can be moved into
  // the window.
  stored.reset();

  // A threshold of 0 or less acts as 1, sending every stored line at once; a negative value cast
  // directly to size_t would become huge and never be reached.
  if (session.buffer.entries.size() < static_cast<size_t>(std::max(flush_threshold_, 1))) return {};
  session.games.refused.clear();  // they leave in this window
  int64_t seat = session.visibility.player_seat_id;
  // The game buffers keep their lines, so these go out again in the whole-game windows at the
  // match's end.
  Window window =
      NewWindow(session_key, session.match_id, TakeLines(std::exchange(session.buffer.entries, {})),
                true, seat, KnownGame(session));
  // A slow flush must not hold up other sessions. From here on session must not be used, since
  // another thread may erase it; the window and seat were taken out beforehand.
  lock.unlock();
  base::Logf("[gre] session={} threshold={} reached — flushing partial (player_seat={})",
             session_key, flush_threshold_, seat);
  return flush_(ctx, std::move(window));
}

// Returns the key to file a line under and makes a positive number the current game, even if it
// goes back from 2 to 1. A line without a number follows the current game, or goes to "0" before
// any is known.
std::string Manager::ResolveGameNumber(Session& session, int64_t game_number) {
  if (game_number <= 0) return session.current_game.value_or("0");
  std::string key = std::to_string(game_number);
  if (!session.current_game) {
    // Lines from before the first game number belong to this game.
    auto& lines = session.games.lines;
    if (auto zero = lines.find("0"); zero != lines.end()) {
      std::vector<StoredLine> early = std::move(zero->second);
      // The "0" entry must go, or FlushAllGames would send it as a partial game of its own.
      lines.erase(zero);
      std::vector<StoredLine>& target = lines[key];
      // Inserted at the front to keep log order: a ConnectResp under "0" becomes the first line of
      // game 1.
      target.insert(target.begin(), std::make_move_iterator(early.begin()),
                    std::make_move_iterator(early.end()));
    }
  }
  session.current_game = key;
  return key;
}

// Needs mu_ held. A full game keeps its oldest lines. Newer ones go to refused, and capped makes
// the game's window partial at the match's end.
void Manager::AppendToGameBuffer(const std::string& session_key, Session& session,
                                 const std::string& game_key, const StoredLine& line) {
  Games& games = session.games;
  std::vector<StoredLine>& lines = games.lines[game_key];
  if (lines.size() >= kGameBufferCap) {
    base::Logf("[gre] warn: game buffer hard cap reached session={} game={} — dropping entry",
               session_key, game_key);
    games.capped.insert(game_key);
    games.refused.push_back(line);
    return;
  }
  lines.push_back(line);
}

// Gives nullopt both for an unknown session and for one that has not seen a game number yet.
std::optional<std::string> Manager::CurrentGameNumber(const std::string& session_key) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.current_game;
}

// Looks backwards for the newest state that names a stage. After GameStage_GameOver, later lines
// without a stage leave the answer true, while a later line with another stage makes it false.
bool Manager::CurrentGameOver(const std::string& session_key) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_key);
  if (it == sessions_.end() || !it->second.current_game) return false;
  const Games& games = it->second.games;
  const std::string& game = *it->second.current_game;
  // The newest stage among lines, newest first; nullopt when none names one.
  auto newest_stage = [](const std::vector<StoredLine>& lines) -> std::optional<bool> {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (!(*line)->model) continue;
      const auto& states = (*line)->model->states;
      for (auto state = states.rbegin(); state != states.rend(); ++state) {
        if (!state->stage.empty()) return state->stage == "GameStage_GameOver";
      }
    }
    return std::nullopt;
  };
  // A capped game's newest lines are the refused ones.
  if (games.capped.contains(game)) {
    // When the refused lines name no stage, for instance because a threshold window just cleared
    // them, the game's own lines decide.
    if (auto over = newest_stage(games.refused)) return *over;
  }
  auto lines = games.lines.find(game);
  if (lines == games.lines.end()) return false;
  return newest_stage(lines->second).value_or(false);
}

// Copies light entries under the lock and searches them after releasing it, so a long search does
// not block Append. The first game with a commander wins, in the string order of the keys: "1",
// "10", "2".
std::optional<int64_t> Manager::PlayerCommanderArenaID(const std::string& session_key) const {
  std::map<std::string, std::vector<LogEntry>> games;
  int64_t seat = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_key);
    if (it == sessions_.end() || it->second.games.lines.empty()) return std::nullopt;
    // The models are shared, never changed while a table holds them; the
    // texts are not needed.
    for (const auto& [key, lines] : it->second.games.lines) {
      std::vector<LogEntry>& copy = games[key];
      copy.reserve(lines.size());
      for (const StoredLine& e : lines) copy.push_back({{}, {}, nullptr, e->is_json, e->model});
    }
    seat = it->second.visibility.player_seat_id;
  }
  for (const auto& [key, entries] : games) {
    // The seat found in the game's own lines comes first, then the session's seat, and the
    // recipient's seat is the last resort.
    std::optional<logparse::GREConnection> connection = logparse::GetPlayerSeatID(entries);
    if (!connection && seat > 0) connection = logparse::GREConnection{seat, seat, 0};
    if (!connection) connection = logparse::GetRecipientSeatID(entries);
    if (auto commander = logparse::FindPlayerCommanderArenaID(entries, connection)) {
      return commander;
    }
  }
  return std::nullopt;
}

// Takes the whole session out, then sends one window per game under the caller's match_id,
// followed by the refused lines. An unknown session is a success with nothing sent, so a repeated
// call does no harm.
base::Result<void> Manager::FlushAllGames(const base::Context& ctx, const std::string& session_key,
                                          const std::string& match_id) {
  std::map<std::string, std::vector<LogEntry>> games;
  std::set<std::string> capped;
  std::vector<LogEntry> refused;
  int64_t seat = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_key);
    if (it == sessions_.end()) return {};
    // Match, seat, visibility, marks and the session buffer (whose lines are
    // in the game buffers) all go with the match.
    Games taken = std::move(it->second.games);
    seat = it->second.visibility.player_seat_id;
    // Erasing before TakeLines releases the session buffer's and the mark's holds, so the lines
    // can be moved rather than copied.
    sessions_.erase(it);
    for (auto& [key, lines] : taken.lines) games[key] = TakeLines(std::move(lines));
    capped = std::move(taken.capped);
    refused = TakeLines(std::move(taken.refused));
  }
  if (games.empty()) return {};

  // One timeout covers all the flushes below, so a slow game leaves less time for the rest.
  auto [game_ctx, cancel] = base::WithTimeout(ctx, kGameEndFlushTimeout, clock_);
  std::vector<base::Error> errors;
  for (auto& [key, lines] : games) {
    if (lines.empty()) continue;
    base::Logf(
        "[gre] game-end game-buffer flush session={} game={} match_id={} entries={} "
        "player_seat={}",
        session_key, key, match_id, lines.size(), seat);
    // A game that lost lines to the cap, or lines that never saw a game
    // number, are no complete game.
    bool partial = capped.contains(key) || key == "0";
    auto r = flush_(game_ctx, NewWindow(session_key, match_id, std::move(lines), partial, seat,
                                        GameNumberOfKey(key)));
    if (!r) {
      base::Logf("[gre] warn: game-end game-buffer flush session={} game={}: {}", session_key, key,
                 r.error().message());
      // A failed game does not stop the others; its error is kept and returned at the end.
      errors.push_back(base::Wrapf(r.error(), "game {}", key));
    }
  }
  if (!refused.empty()) {
    base::Logf(
        "[gre] game-end refused-lines flush session={} match_id={} entries={} player_seat={}",
        session_key, match_id, refused.size(), seat);
    // Refused lines may come from several games, so their window carries game number 0 and is
    // partial.
    auto r = flush_(game_ctx, NewWindow(session_key, match_id, std::move(refused), true, seat));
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

// Builds all windows under the lock and sends them afterwards, session buffers before games.
// Failures are only logged, and the lines of a failed window are not put back.
void Manager::FlushAll(const base::Context& ctx) {
  std::vector<Window> buffers;  // each session buffer's window
  std::vector<Window> games;    // then each game's, by session and game key
  {
    std::lock_guard lock(mu_);
    for (auto& [key, session] : sessions_) {
      int64_t seat = session.visibility.player_seat_id;
      // Each unfinished game leaves once, in its own window; the session
      // buffer's window holds only what no game does (lines a full game
      // refused).
      std::unordered_set<const LogEntry*> in_games;
      for (const auto& [game, lines] : session.games.lines) {
        for (const StoredLine& line : lines) in_games.insert(line.get());
      }
      std::vector<StoredLine> rest;
      for (StoredLine& line : std::exchange(session.buffer.entries, {})) {
        if (!in_games.contains(line.get())) rest.push_back(std::move(line));
      }
      if (!rest.empty()) {
        buffers.push_back(NewWindow(key, session.match_id, TakeLines(std::move(rest)), true, seat,
                                    KnownGame(session)));
      }
      session.games.refused.clear();  // in the session buffer's window
      for (auto& [game, lines] : session.games.lines) {
        if (lines.empty()) continue;
        games.push_back(NewWindow(key, session.match_id, TakeLines(std::move(lines)), true, seat,
                                  GameNumberOfKey(game)));
      }
      // Only the visibility state stays.
      session.buffer = {};
      session.games = {};
      session.current_game.reset();
      session.match_id.clear();
      session.mark.reset();
    }
  }
  for (Window& w : buffers) {
    // Copied because w is moved into flush_ and the warning below still needs the key.
    std::string key = w.session_key;
    base::Logf("[gre] shutdown flush session={} entries={} player_seat={}", key, w.entries.size(),
               w.player_seat);
    auto r = flush_(ctx, std::move(w));
    if (!r) base::Logf("[gre] warn: shutdown flush session={}: {}", key, r.error().message());
  }
  for (Window& w : games) {
    std::string key = w.session_key;
    int64_t game = w.game_number;
    base::Logf("[gre] shutdown game-buffer flush session={} game={} entries={} player_seat={}", key,
               game, w.entries.size(), w.player_seat);
    auto r = flush_(ctx, std::move(w));
    if (!r) {
      base::Logf("[gre] warn: shutdown game-buffer flush session={} game={}: {}", key, game,
                 r.error().message());
    }
  }
}

// Idle time counts from the last stored line, so lines that are not stored do not keep a session
// alive.
void Manager::SweepStale(const base::Context& ctx) {
  base::TimePoint now = clock_.Now();
  base::TimePoint cutoff = now - std::chrono::minutes(stale_minutes_);
  std::vector<StaleEntry> stale;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& session = it->second;
      // A session with nothing buffered stays, and its visibility state with it. At 15 minutes and
      // a sweep at 12:00, a last line at 11:45 exactly stays and an older one goes.
      if ((session.buffer.entries.empty() && session.games.lines.empty()) ||
          !(session.buffer.last_updated < cutoff)) {
        ++it;
        continue;
      }
      size_t dropped = 0;
      for (const auto& [game, lines] : session.games.lines) dropped += lines.size();
      // Lines in the game buffers also passed through the session buffer, so dropping them here
      // loses none. Doing it before TakeLines lets the remaining entries be moved.
      session.games = {};
      stale.push_back({it->first, TakeLines(std::move(session.buffer.entries)),
                       session.buffer.last_updated, session.visibility.player_seat_id,
                       session.match_id, dropped, KnownGame(session)});
      // Erasing gives the next iterator, so the loop header does not advance.
      it = sessions_.erase(it);
    }
  }
  for (StaleEntry& s : stale) {
    base::Logf(
        "[gre] stale sweep flushing session={} match_id={} entries={} idle={} player_seat={} "
        "(discarding {} per-game entries, already delivered by threshold/tail flushes)",
        s.session_key, s.match_id, s.entries.size(),
        base::FormatDuration(std::chrono::round<std::chrono::seconds>(now - s.last_updated)),
        s.player_seat_id, s.dropped_game_entries);
    // The buffer is empty when a threshold window took the last lines and only game buffers were
    // left to discard.
    if (s.entries.empty()) continue;
    auto r = flush_(ctx, NewWindow(s.session_key, s.match_id, std::move(s.entries), true,
                                   s.player_seat_id, s.game_number));
    if (!r) {
      base::Logf("[gre] warn: stale sweep flush session={}: {}", s.session_key,
                 r.error().message());
    }
  }
}

// Blocks until ctx is done, so it needs a thread of its own.
void Manager::RunSweep(const base::Context& ctx) {
  base::Ticker ticker = clock_.NewTicker(kSweepInterval);
  bool done = false;
  base::Select select;
  select.Done(ctx, [&] { done = true; }).Tick(ticker, [&](base::TimePoint) { SweepStale(ctx); });
  while (!done) select.Wait();
  ticker.Stop();
}

namespace detail {

// One log line can carry several messages. A ConnectResp in any of them sets the flag, and the
// first non-empty matchID wins. A null tree gives an empty identity, which triggers no boundary.
EntryIdentity GreEntryIdentity(const base::json::value* tree) {
  EntryIdentity id;
  if (!tree) return id;
  for (Node msg : Node(*tree)["greToClientEvent"]["greToClientMessages"].Objects()) {
    if (msg["type"].Str() == "GREMessageType_ConnectResp") id.is_connect_resp = true;
    std::string_view match = msg["gameStateMessage"]["gameInfo"]["matchID"].Str();
    if (id.match_id.empty() && !match.empty()) id.match_id = match;
  }
  return id;
}

// Returns the first positive game number among the messages, so 0 followed by 2 gives 2. A result
// of 0 means the line names no game.
int64_t GreGameNumber(const base::json::value& tree) {
  for (Node msg : Node(tree)["greToClientEvent"]["greToClientMessages"].Objects()) {
    Node number = msg["gameStateMessage"]["gameInfo"]["gameNumber"];
    if (number.IsNumber() && number.Num() > 0) return number.Int();
  }
  return 0;
}

}  // namespace detail

}  // namespace qm::gre
