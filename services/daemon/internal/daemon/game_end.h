// The game-end flush: each window the GRE session buffer lets go becomes
// exactly one "match.game_ended" event (a GamePlayPayload of schema 2), sent
// at once outside the batch queue with the durable ring as fallback.
//
// A window is final only when it arrived complete, its player seat is known
// (from a ConnectResp in it, else the session's recorded seat) and it names
// its match and game; otherwise the record is sent marked partial, never
// dropped. The mulligan advice kept for the game (session key, game number)
// rides along.
//
// Safe from several tasks at once (the loop, the idle sweep, shutdown): it
// holds no lock of its own.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "services/contract/event.h"
#include "services/contract/payloads.h"
#include "services/daemon/internal/gre/manager.h"
#include "services/daemon/internal/handstate/tracker.h"

namespace qm::daemon {

// How long the send of one game-end event may take.
inline constexpr base::Duration kGameEndSendTimeout = std::chrono::seconds(5);

// What the flush needs of the service.
struct GameEndSink {
  const handstate::RetainedStore* retained = nullptr;  // may be null: no advice
  // The configuration's account id at the moment of the flush.
  std::function<std::string()> account_id;
  std::string session_id;  // the service's own (not the window's key)
  // The dispatcher's SendOrBuffer.
  std::function<base::Result<void>(const base::Context&, contract::DaemonEvent)> send;
  base::Clock* clock = &base::RealClock();
};

// Sends the window's record under a 5 s limit derived from ctx and returns
// the send's error (an undelivered event is in the ring by then, except
// when the send gives up early: re-authentication, upgrade, deadline).
// A window passed as an rvalue gives up the game states of the lines it
// alone holds instead of having them copied.
base::Result<void> FlushGREBuffer(const base::Context& ctx, gre::Window window,
                                  const GameEndSink& sink);

namespace detail {

// The record of the window (every step but the envelope and the send),
// logging the seat and finality lines.
contract::GamePlayPayload GameEndPayload(gre::Window window,
                                         const handstate::RetainedStore* retained);

}  // namespace detail

}  // namespace qm::daemon
