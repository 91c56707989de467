// The game-end flush of the 2020 session's one game: the whole flush of its
// window (decode each line, derive the game, build the payload, send it to a
// local server) next to the derivation alone over already-parsed lines; and
// the cost of saving a full durable ring (1,000 events, fsync included).
//
//   build/bench/game_end_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/fixture_logs.h"
#include "pkg/base/crypto.h"
#include "pkg/logparse/entry.h"
#include "pkg/logparse/message.h"
#include "pkg/logparse/plays.h"
#include "pkg/platform/api_key.h"
#include "pkg/testutil/fake_http.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/daemon/game_end.h"
#include "services/daemon/internal/daemon/service.h"
#include "services/daemon/internal/dispatch/dispatcher.h"
#include "services/daemon/internal/dispatch/envelope.h"
#include "services/daemon/internal/dispatch/ring_buffer.h"

namespace {

namespace base = qm::base;
namespace daemon = qm::daemon;
namespace logparse = qm::logparse;

// Copies the matching lines out in log order, so the parsed entries later stand in the order the
// game produced them. The test is a plain substring search, done before any parsing. With the
// fixture absent the result is empty, and both callers turn that into a skipped benchmark.
std::vector<std::string> GameLines() {
  std::vector<std::string> lines;
  for (std::string_view line : qm::bench::LoadFixtureLog(0).lines) {
    if (line.find("greToClientEvent") != std::string_view::npos) lines.emplace_back(line);
  }
  return lines;
}

// The server, dispatcher, ring and retained store are set up once, outside the timing. Each
// iteration then covers parsing, deriving and a real HTTP round trip.
void BM_FlushGREBuffer(benchmark::State& state) {
  const std::vector<std::string> lines = GameLines();
  if (lines.empty()) return state.SkipWithError("fixture logs not found");
  qm::testutil::FakeHttpServer cloud;
  cloud.server().Post("/ingest/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // Turns off Nagle's algorithm on the server side, so that small replies are not held back and
  // the wait counted as flush time.
  cloud.server().set_tcp_nodelay(true);
  cloud.Start();
  qm::dispatch::RingBuffer ring(1000);
  auto dispatcher = qm::dispatch::New(cloud.URL(), "/ingest/events",
                                      std::make_shared<qm::platform::ApiKey>("key"));
  dispatcher->WithBuffer(&ring);
  qm::handstate::RetainedStore retained;
  // The sink keeps a pointer to retained, and its send callback captures by reference, so both the
  // store and the dispatcher must outlive every flush. The store is shared by all iterations.
  daemon::GameEndSink sink{.retained = &retained,
                           .account_id = [] { return std::string("acct-1"); },
                           .session_id = "live-0b9e5a0e-7d4b-4f0e-9a51-2c1f3e4d5a6b",
                           .send =
                               [&](const base::Context& ctx, qm::contract::DaemonEvent e) {
                                 return dispatcher->SendOrBuffer(ctx, std::move(e));
                               }};
  size_t bytes = 0;
  for (const std::string& l : lines) bytes += l.size();
  for (auto _ : state) {
    // The window is built anew inside the loop because decoding the lines is part of the measured
    // flush.
    qm::gre::Window window;
    window.session_key = sink.session_id;
    window.match_id = "4aa81e9f-4cc2-4170-afc3-861a18107930";
    window.partial = false;
    window.entries.reserve(lines.size());
    for (const std::string& l : lines) {
      logparse::LogEntry e = logparse::ParseLine(l);
      // Lines without JSON are left out of the window, though their bytes still count towards the
      // throughput.
      if (e.is_json) window.entries.push_back(std::move(e));
    }
    auto sent = daemon::FlushGREBuffer(base::Context::Background(), window, sink);
    if (!sent) return state.SkipWithError(sent.error().message().c_str());
  }
  // Events left in the ring did not reach the local server, so the timings would not describe a
  // flush with delivery; the run is reported as an error instead.
  if (ring.Len() != 0) state.SkipWithError("an event went to the ring");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FlushGREBuffer)->Unit(benchmark::kMillisecond);

// Entries are parsed once before the loop, while the seat is looked up again in each iteration as
// part of the derivation. Throughput uses the raw line bytes, as in the flush benchmark, so the
// two rates compare directly.
void BM_DeriveOnly(benchmark::State& state) {
  const std::vector<std::string> lines = GameLines();
  if (lines.empty()) return state.SkipWithError("fixture logs not found");
  std::vector<logparse::LogEntry> entries;
  for (const std::string& l : lines) {
    logparse::LogEntry e = logparse::ParseLine(l);
    if (e.is_json) entries.push_back(std::move(e));
  }
  size_t bytes = 0;
  for (const std::string& l : lines) bytes += l.size();
  for (auto _ : state) {
    auto seat = logparse::GetPlayerSeatID(entries);
    benchmark::DoNotOptimize(logparse::ParseGamePlaysResult(entries, seat));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DeriveOnly)->Unit(benchmark::kMillisecond);

// A full ring saved as the service saves it, with a realistic event size.
void BM_SaveFullRing(benchmark::State& state) {
  qm::dispatch::RingBuffer ring(daemon::kRingCapacity);
  // The argument is the pad's length in bytes, not the whole event's. The letter x needs no JSON
  // escaping, so the payload stays valid at any length.
  const std::string payload(state.range(0), 'x');
  for (size_t i = 0; i < daemon::kRingCapacity; ++i) {
    auto e = qm::dispatch::BuildEvent("draft.pick", "acct-1", "live-s",
                                      base::json::RawJSON{R"({"pad":")" + payload + R"("})"});
    // Id and sequence must be set before EncodeEvent, since the ring is given the encoded form.
    // Sequences run from 1 to kRingCapacity.
    e->event_id = base::NewUUIDv4();
    e->sequence = i + 1;
    ring.Enqueue(*qm::dispatch::EncodeEvent(*e));
  }
  qm::testutil::TempDir dir;
  const std::string path = (dir / "dispatch-buffer.jsonl").string();
  // Each iteration saves to the same path, so from the second one on the file already exists.
  for (auto _ : state) {
    if (auto saved = ring.SaveTo(path); !saved)
      return state.SkipWithError(saved.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * daemon::kRingCapacity));
}
BENCHMARK(BM_SaveFullRing)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
