// Lines and a recording flush callback for the session-buffer tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/logparse/message.h"
#include "services/daemon/internal/gre/manager.h"

namespace qm::gre::test_lines {

// A game state whose stored form is told apart by its gameStateId n; game
// and match go in gameInfo when given.
inline std::string Gsm(int n, int game = 0, const std::string& match = "") {
  std::string info;
  if (game || !match.empty()) {
    info = R"("gameInfo":{)";
    if (game) info += R"("gameNumber":)" + std::to_string(game);
    if (!match.empty()) info += std::string(game ? "," : "") + R"("matchID":")" + match + "\"";
    info += "},";
  }
  return R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_GameStateMessage","gameStateMessage":{)" +
         info + R"("gameStateId":)" + std::to_string(n) + "}}]}}";
}

inline std::string Connect(int seat) {
  return R"({"greToClientEvent":{"greToClientMessages":[{"type":"GREMessageType_ConnectResp","systemSeatIds":[)" +
         std::to_string(seat) + "]}]}}";
}

// The gameStateId of each stored line's first game state; -1 for a line
// without one. Each entry is the line read under the line's prefix.
inline std::vector<int64_t> Ids(const std::vector<logparse::LogEntry>& entries) {
  std::vector<int64_t> out;
  for (const logparse::LogEntry& e : entries) {
    EXPECT_TRUE(e.is_json && e.model && e.raw.find('{') == std::string::npos) << e.raw;
    out.push_back(e.model && !e.model->states.empty() ? e.model->states[0].game_state_id : -1);
  }
  return out;
}

inline std::vector<int64_t> Range(int from, int to) {
  std::vector<int64_t> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

struct Call {
  std::string session, match;
  int64_t game;
  std::vector<int64_t> ids;
  bool partial;
  int64_t seat;
  std::optional<base::Duration> time_left;  // until the context's deadline
};

// Records every window; fail_on says which call (from 0) fails.
struct Recorder {
  base::FakeClock* clock = nullptr;
  std::mutex mu;
  std::vector<Call> calls;
  int fail_on = -1;
  std::function<void()> reenter;

  FlushFunc Func() {
    return [this](const base::Context& ctx, Window w) -> base::Result<void> {
      Call c{w.session_key, w.match_id,    w.game_number, Ids(w.entries),
             w.partial,     w.player_seat, std::nullopt};
      if (clock && ctx.Deadline()) c.time_left = *ctx.Deadline() - clock->SteadyNow();
      int index;
      {
        std::lock_guard lock(mu);
        calls.push_back(c);
        index = static_cast<int>(calls.size()) - 1;
      }
      if (reenter) reenter();
      if (index == fail_on) return base::Fail(base::Error("send refused"));
      return {};
    };
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

inline const base::Context kBg = base::Context::Background();

inline void MustAppend(Manager& m, const std::string& line, const std::string& session = "s") {
  ASSERT_TRUE(m.Append(kBg, session, line).has_value()) << line;
}

}  // namespace qm::gre::test_lines
