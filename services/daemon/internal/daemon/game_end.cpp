/*
 * Turns one window of buffered game-engine lines into a single game record and sends it as one
 * event. GameEndPayload settles the player's seat, parses the entries with it, copies or moves the
 * results over, and fills the match id and game number from ever weaker sources. Its order
 * matters: the seat comes before the parse, the mulligan advice before the weaker game numbers,
 * and the finality check after all of them. FlushGREBuffer then wraps the record in an envelope
 * and passes it to the sink's send under a time limit. No state is kept between calls, and the
 * retained store is only read.
 */
#include "services/daemon/internal/daemon/game_end.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "pkg/logparse/message.h"
#include "pkg/logparse/plays.h"
#include "services/contract/event_types.h"

namespace qm::daemon {
namespace {

constexpr int64_t kParamsVersion = 2;

// A fall from 20 to 18 on turn 3 for team 2 becomes {2, 18, -2, 3}: the total after the change,
// then the signed difference.
contract::LifeChangeEntry LifeChange(const logparse::GamePlayEvent& p) {
  return {p.team_id, p.life_to, p.LifeDelta(), p.turn_number};
}

// The texts are moved out of the game record, which is dropped after.
contract::CardPlayEntry CardPlay(logparse::GamePlayEvent& p) {
  return {p.game_number,
          p.turn_number,
          std::move(p.phase),
          p.card_id,
          std::move(p.player_type),
          std::move(p.action_type),
          std::move(p.zone_from),
          std::move(p.zone_to)};
}

contract::GameSnapshotEntry Snapshot(const logparse::GameSnapshot& s) {
  return {s.game_number,          s.turn_number,           s.player_life,
          s.opponent_life,        s.player_cards_in_hand,  s.opponent_cards_in_hand,
          s.player_lands_in_play, s.opponent_lands_in_play};
}

contract::OpponentCardEntry OpponentCard(logparse::OpponentCard& c) {
  return {c.card_id, std::move(c.zone_observed), c.turn_first_seen, c.times_seen, c.is_commander};
}

contract::CounterChangeEntry CounterChange(logparse::CounterChangeEvent& c) {
  return {c.instance_id,           c.arena_id,   std::move(c.counter_type), c.count, c.delta,
          std::move(c.controller), c.turn_number};
}

// Takes a match id and game number from a play or snapshot while missing.
void TakeIdentity(contract::GamePlayPayload& p, const std::string& match_id, int64_t game_number) {
  // The two fields fill independently and the first usable value stays, so a play with a match id
  // but game number 0 leaves the number open for a later play or snapshot.
  if (p.match_id.empty() && !match_id.empty()) p.match_id = match_id;
  if (p.game_number == 0 && game_number > 0) p.game_number = game_number;
}

void AttachRetainedAdvice(contract::MulliganEntry& m, const handstate::RetainedStore& retained,
                          const std::string& session_key, int64_t game_number) {
  // An entry may be kept without an evaluation, so both are tested. The parameter version is set
  // only beside a recommendation, which lets a reader tell absent advice from advice of a known
  // version.
  if (auto kept = retained.Get(session_key, game_number); kept && kept->evaluation) {
    m.recommendation = kept->evaluation->recommendation;
    m.margin = kept->evaluation->margin;
    m.params_version = kParamsVersion;
  }
  // Looked up apart from the evaluation, so a deck list is attached even when no advice was kept.
  if (auto deck = retained.DeckCards(session_key, game_number)) m.deck_cards = *deck;
}

}  // namespace

namespace detail {

contract::GamePlayPayload GameEndPayload(gre::Window window,
                                         const handstate::RetainedStore* retained) {
  // The seat is sought in order of preference: the window's own connection response, the seat
  // recorded for the session, then the recipient of the messages.
  std::optional<logparse::GREConnection> seat = logparse::GetPlayerSeatID(window.entries);
  if (!seat && window.player_seat > 0) {
    seat = logparse::GREConnection{window.player_seat, window.player_seat, 0};
    base::Logf(
        "[daemon] flushGREBuffer: session={} match_id={} — seat not in flush window, using "
        "session seat {}",
        window.session_key, window.match_id, window.player_seat);
  }
  if (!seat) seat = logparse::GetRecipientSeatID(window.entries);
  const size_t entry_count = window.entries.size();
  // The parse runs even without a seat. Its plays then carry the player type "unknown", and the
  // record is marked partial below.
  logparse::GamePlaysResult game = logparse::ParseGamePlaysResult(window.entries, seat);

  contract::GamePlayPayload p;
  p.partial = window.partial;
  p.player_seat_resolved = seat.has_value();
  if (!seat) {
    base::Logf(
        "[daemon] WARN flushGREBuffer: session={} match_id={} entries={} — player seat "
        "UNRESOLVED (no ConnectResp in window and none recorded for the session); {} plays "
        "emitted with player_type=unknown, snapshots and opponent cards suppressed, flush "
        "downgraded to partial",
        window.session_key, window.match_id, entry_count, game.plays.size());
    p.partial = true;
  }
  // Skipped when the record is already partial, so this line is logged only where the missing
  // start is what downgrades it.
  if (!game.game_start_seen && !p.partial) {
    // Joined mid-game (a restart, a log found late): only part of the game.
    base::Logf(
        "[daemon] flushGREBuffer: session={} match_id={} entries={} — window holds neither the "
        "game's first state nor the offer of the hand, so it is not the whole game; sent as "
        "partial",
        window.session_key, window.match_id, entry_count);
    p.partial = true;
  }

  int64_t turns = 0;
  for (logparse::GamePlayEvent& play : game.plays) {
    turns = std::max(turns, play.turn_number);
    TakeIdentity(p, play.match_id, play.game_number);
    // The kind must be read before CardPlay, which moves the action type's text out of the play.
    if (play.action_type == "life_change") {
      p.life_changes.push_back(LifeChange(play));
    } else {
      p.card_plays.push_back(CardPlay(play));
    }
  }
  if (turns > 0) p.turn_count = turns;
  for (const logparse::GameSnapshot& s : game.snapshots) {
    TakeIdentity(p, s.match_id, s.game_number);
    // Snapshots can raise the count but not lower it. Plays up to turn 3 and a board from turn 5
    // give 5.
    p.turn_count = std::max(p.turn_count, s.turn_number);
    p.snapshots.push_back(Snapshot(s));
  }
  for (logparse::OpponentCard& c : game.opponent_cards) {
    p.opponent_cards.push_back(OpponentCard(c));
  }
  for (logparse::CounterChangeEvent& c : game.counter_changes) {
    p.counter_changes.push_back(CounterChange(c));
  }
  if (game.mulligan) {
    contract::MulliganEntry& m = p.mulligan.emplace();
    m.opening_hand_size = game.mulligan->opening_hand_size;
    m.mulligan_count = game.mulligan->mulligan_count;
    m.kept_card_ids = game.mulligan->kept_card_ids;
    m.bottomed_card_ids = game.mulligan->bottomed_card_ids;
    // Before the game-number fallback below: a game numbered only by the
    // window's result gets no advice.
    if (p.game_number > 0 && retained != nullptr) {
      AttachRetainedAdvice(m, *retained, window.session_key, p.game_number);
    }
  }
  // Left unset, rather than false, when either the first active seat or the player's seat is
  // unknown.
  if (game.first_active_seat > 0 && seat)
    p.player_on_play = game.first_active_seat == seat->seat_id;
  const logparse::Instant none{};
  // A default Instant stands for no date. Undated, equal or reversed ends leave the duration
  // alone, and a span of 599.9 s is cut to 599.
  if (game.first_entry_at != none && game.last_entry_at != none &&
      game.last_entry_at > game.first_entry_at) {
    p.duration_secs =
        std::chrono::duration_cast<std::chrono::seconds>(game.last_entry_at - game.first_entry_at)
            .count();
  }
  if (p.match_id.empty()) p.match_id = game.match_id;
  if (p.game_number == 0 && game.game_number > 0) p.game_number = game.game_number;
  // Lines cut from the middle of a game may name none; the buffer knows it.
  if (p.game_number == 0 && window.game_number > 0) p.game_number = window.game_number;
  if (p.match_id.empty()) p.match_id = window.match_id;

  // Has to follow every fallback above, since it judges the final match id and game number. It
  // marks an incomplete record partial itself and reports nothing for one that was partial
  // already.
  if (const std::vector<std::string> missing = p.FinalizeGameEnd(); !missing.empty()) {
    base::Logf(
        "[daemon] WARN flushGREBuffer: session={} match_id={} entries={} — game-end flush is "
        "missing [{}], so it is not a finalized game record; downgraded to partial rather than "
        "emitted as a game the projection worker would reject (match_id={} game_number={})",
        window.session_key, base::Quote(window.match_id), entry_count, fmt::join(missing, " "),
        base::Quote(p.match_id), p.game_number);
  }
  return p;
}

}  // namespace detail

base::Result<void> FlushGREBuffer(const base::Context& ctx, gre::Window window,
                                  const GameEndSink& sink) {
  const contract::GamePlayPayload payload =
      detail::GameEndPayload(std::move(window), sink.retained);
  base::Clock& clock = sink.clock ? *sink.clock : base::RealClock();
  contract::DaemonEvent event;
  event.type = std::string(contract::kEventMatchGameEnded);
  event.account_id = sink.account_id ? sink.account_id() : "";
  event.session_id = sink.session_id;
  // The event is dated by the moment of the flush, not by the last line of the game.
  event.occurred_at = contract::FormatOccurredAt(clock.Now());
  event.payload.text = base::json::Encode(payload);
  event.payload_compact = true;
  // The limit runs on the sink's clock, so a fake clock governs both the event's date and its
  // deadline.
  auto [send_ctx, cancel] = base::WithTimeout(ctx, kGameEndSendTimeout, clock);
  auto sent = sink.send(send_ctx, std::move(event));
  // Releases the timeout once the send has returned; the result is already held in sent.
  cancel();
  return sent;
}

}  // namespace qm::daemon
