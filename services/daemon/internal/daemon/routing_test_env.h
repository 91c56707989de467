// Tests only: an EntryRouter wired to recording collaborators on a fake
// clock, the real stores, the real GRE session buffer (whose game-end
// windows are recorded in the same order as queued events) and a card
// identity lookup whose answers a test can hold back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/task_set.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/daemon/collection.h"
#include "services/daemon/internal/daemon/entry_routing.h"
#include "services/daemon/internal/logreader/entry.h"

namespace qm::daemon {

// Reads the router's state.
struct EntryRouterTestPeer {
  // Held by reference, so a peer must not outlive the RoutingEnv it came from. The accessors that
  // return a reference show the router's live member, not a copy, and take no lock.
  EntryRouter& r;
  const std::string& LastDeckID() { return r.last_deck_id_; }
  const std::string& CourseDeckID() { return r.course_deck_id_; }
  const std::string& GREDeckID() { return r.gre_deck_id_; }
  const std::string& MTGAUserID() { return r.mtga_user_id_; }
  const std::string& LastCollectionHash() { return r.last_collection_hash_; }
  bool HoldsCollection() { return r.pending_backlog_collection_.has_value(); }
  bool HoldsMastery() { return r.pending_backlog_mastery_.has_value(); }
  bool HoldsQuests() { return r.pending_backlog_quest_progress_.has_value(); }
  bool KnowsDeck(const std::string& id) { return r.deck_cards_by_id_.contains(id); }
  // Asks the router's own method, so a test sees the deck the router would choose and not one
  // stored field.
  std::string MulliganDeckID() { return r.MulliganDeckID(); }
};

namespace testing {

// Card identities by arena id; a card whose gate is set waits until the
// test opens it.
class GatedIdentity final : public draftalgo::IdentityLookup {
 public:
  // Keyed by the id's decimal text, because lookups come with the arena id as a string: Add(101,
  // ...) answers a lookup of "101". Adding an id again replaces its card.
  void Add(int64_t id, std::string name, std::string type_line, std::string cost, double cmc) {
    std::lock_guard lock(mu_);
    cards_[std::to_string(id)] = {.name = std::move(name),
                                  .image_url = "",
                                  .mana_cost = std::move(cost),
                                  .cmc = cmc,
                                  .type_line = std::move(type_line)};
  }
  // Every lookup waits until Open; the number of lookups waiting so far.
  void Close() {
    // No notify is needed: closing can only turn the wait condition false, so no waiting lookup
    // has to wake.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    {
      // The flag changes under the lock so that a lookup about to sleep cannot miss it. The notify
      // comes after the unlock, so woken lookups can take mu_ at once.
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  // Goes up on entry to CardIdentityByArenaID and down once the gate is passed. With the gate open
  // both happen under one hold of mu_, so this reads 0; a nonzero value means lookups are really
  // stuck.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Identity lookups asked for so far.
  int Calls() const {
    // Includes lookups that missed and those still waiting. Oracle text lookups are not counted.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Lookups of a resolution that was cancelled (overtaken) wait until
  // ReleaseCancelled, so a test decides which resolution finishes last.
  void HoldCancelled() {
    std::lock_guard lock(mu_);
    hold_cancelled_ = true;
  }
  void ReleaseCancelled() {
    {
      std::lock_guard lock(mu_);
      hold_cancelled_ = false;
    }
    cv_.notify_all();
  }

  // Counts the call before waiting, so Calls and Waiting show a blocked lookup. The card table is
  // read only after the gate is passed, so a card added during the wait is found.
  std::pair<draftalgo::CardIdentity, draftalgo::ArenaLookupResult> CardIdentityByArenaID(
      const base::Context& ctx, const std::string& arena_id) override {
    std::unique_lock lock(mu_);
    ++calls_;
    ++waiting_;
    // Cancelling ctx does not end the wait. With the gate closed, the hold set and ctx cancelled,
    // Open alone is not enough: the second half of the condition still fails until
    // ReleaseCancelled. A lookup whose ctx is live passes on Open.
    cv_.wait(lock, [&] { return !closed_ && !(hold_cancelled_ && ctx.Done()); });
    --waiting_;
    auto it = cards_.find(arena_id);
    if (it == cards_.end()) return {{}, draftalgo::ArenaLookupMiss};
    return {it->second, draftalgo::ArenaLookupFound};
  }
  // Does not wait at the gate. A type line containing "Land" gets a mana ability, and other known
  // cards get empty text with Found, so empty text is not the sign of a miss.
  std::pair<std::string, draftalgo::ArenaLookupResult> OracleTextByArenaID(
      const base::Context&, const std::string& arena_id) override {
    std::lock_guard lock(mu_);
    auto it = cards_.find(arena_id);
    if (it == cards_.end()) return {"", draftalgo::ArenaLookupMiss};
    return {it->second.type_line.find("Land") != std::string::npos ? "({T}: Add {G}.)" : "",
            draftalgo::ArenaLookupFound};
  }

 private:
  // Guards the card table, both flags and both counters, and is the mutex cv_ waits with.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, draftalgo::CardIdentity> cards_;
  bool closed_ = false;
  int calls_ = 0;
  bool hold_cancelled_ = false;
  int waiting_ = 0;
};

// Drives one EntryRouter. Feed and Drain call it on the test's thread, its callbacks record into
// lists under mu_, and the getters return copies, so a test can read while the router's tasks
// still run.
class RoutingEnv {
 public:
  // With with_drafts false the router gets a null draft store, though the drafts member still
  // exists. The callbacks capture this and the deps hold addresses of members, so the env has to
  // stay where it was built.
  explicit RoutingEnv(bool with_drafts = true) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Made before the deps, which take its raw pointer.
    gre_ = gre::NewManager(
        2000, 15,
        [this](const base::Context&, gre::Window window) -> base::Result<void> {
          std::lock_guard lock(mu_);
          contract::DaemonEvent marker;
          marker.type = "match.game_ended";
          // base::Quote supplies the quotes: match id m1 gives {"match_id":"m1"}.
          marker.payload.text = "{\"match_id\":" + base::Quote(window.match_id) + "}";
          queued_.push_back(std::move(marker));
          return {};
        },
        clock);
    RouterDeps deps{
        .clock = &clock,
        .account_id = [] { return std::string("acct"); },
        .session_id = "live-test",
        .add =
            [this](contract::DaemonEvent e) {
              std::lock_guard lock(mu_);
              queued_.push_back(std::move(e));
            },
        .flush_now =
            [this] {
              std::lock_guard lock(mu_);
              ++flushes_;
              // A flush removes nothing from queued_, so the sizes only grow: two events, a flush,
              // one more event and a flush give {2, 3}. Game-end markers count too.
              flushed_at_.push_back(queued_.size());
            },
        .send_or_buffer = [this](const base::Context&,
                                 contract::DaemonEvent e) -> base::Result<bool> {
          // The event is recorded before the answer is made, so Sent also lists sends that
          // send_answer fails. send_answer runs with mu_ held: calling one of the env's locking
          // getters from it would deadlock.
          std::lock_guard lock(mu_);
          sent_.push_back(e);
          return send_answer ? send_answer() : base::Result<bool>(true);
        },
        .gre = gre_.get(),
        .drafts = with_drafts ? &drafts : nullptr,
        .hand = &hand,
        .retained = &retained,
        .zones = &zones,
        .deck_params = &deck_params,
        .identity = &identity,
        .health = &health,
        .entry_mu = &entry_mu,
        .last_emitted_mastery_key = &mastery_key,
        .persist_mastery =
            [this](const contract::MasteryUpdatedPayload& m) {
              std::lock_guard lock(mu_);
              // Only the key is kept, so a test compares Persisted with the key of the payload it
              // expects.
              persisted_.push_back(detail::MasteryKey(m));
            },
        .set_last_synced_at =
            [this](ZonedTime t) {
              std::lock_guard lock(mu_);
              synced_.push_back(t);
            },
        .set_last_known_scan_count =
            [this](int64_t n) {
              std::lock_guard lock(mu_);
              scan_counts_.push_back(n);
            },
        .calibrate_collection_scan =
            [this](const base::Context&, const ProcessLookup& lookup, int64_t expected) {
              // Called before mu_ is taken, so a lookup that reaches one of the recording
              // callbacks cannot deadlock. Its error text is kept, or empty on success, and a
              // later calibration overwrites it.
              auto pid = lookup();
              std::lock_guard lock(mu_);
              calibrations_.push_back(expected);
              calibration_lookup_error_ = pid ? "" : pid.error().message();
            },
        .dispatch_auth_failed =
            [this](const base::Context&, const std::string& reason) {
              std::lock_guard lock(mu_);
              auth_failed_.push_back(reason);
            },
        .start_task =
            [this](std::string name, std::string, std::function<void()> body) {
              // The calibration waits on the fake clock: WaitTasks leaves it out.
              const bool counted = name != "collection-calibration";
              // Raised before the task starts, not inside it, so a WaitTasks right after Feed
              // cannot see 0 while the new thread has yet to run.
              if (counted) ++running_;
              tasks_.Start(std::move(name), [this, counted, body = std::move(body)] {
                body();
                if (counted) --running_;
              });
            },
        .live_collection_add = [this] { ++live_in_flight; },
        .live_collection_done = [this] { --live_in_flight; },
        .show_mulligan_recommendation =
            [this](std::shared_ptr<const mulligan::Evaluation> e) {
              std::lock_guard lock(mu_);
              shown_.push_back(std::move(e));
            },
        .clear_mulligan_recommendation =
            [this] {
              std::lock_guard lock(mu_);
              ++clears_;
            },
        .game_process_probe = [this] { return probe; },
        .find_mtga_pid = [] { return base::Result<int64_t>(base::Fail(ErrMTGANotRunning)); }};
    router = std::make_unique<EntryRouter>(std::move(deps));
  }
  // The cancel ends what waits on the context, but gated lookups ignore it, and the cancel even
  // makes a set hold apply to them. Both gates must open before the wait, or a lookup the test
  // left held would block it for good.
  ~RoutingEnv() {
    cancel_();
    identity.Open();
    identity.ReleaseCancelled();
    tasks_.Wait();
  }

  // The decoded entry is handled before Feed returns; only tasks the router starts go on after it.
  // backlog marks the line as one read from the existing log.
  base::Result<void> Feed(std::string_view line, bool backlog = false) {
    logreader::LogEntry entry = logreader::EntryFromLine(line);
    entry.from_backlog = backlog;
    return router->HandleEntry(ctx_, entry);
  }
  // Feeding backlog lines does not signal their end, so a test that needs it calls this itself.
  base::Result<void> Drain() { return router->HandleDrainComplete(ctx_); }
  // Waits for every task but the calibration, which waits on the clock.
  void WaitTasks() {
    // Polls on real time, since the fake clock moves only when a test moves it. After 10 seconds
    // the assertion fails, which ends only this function, not the calling test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running_.load() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(running_.load(), 0) << "tasks still running";
  }
  const base::Context& ctx() const { return ctx_; }
  EntryRouterTestPeer Peer() { return {*router}; }

  // The copy lets a test walk the events while tasks add more. QueuedTypes and Payloads build on
  // it and so must not hold mu_ themselves, as the mutex is not recursive.
  std::vector<contract::DaemonEvent> Queued() const {
    std::lock_guard lock(mu_);
    return queued_;
  }
  std::vector<std::string> QueuedTypes() const {
    std::vector<std::string> out;
    for (const auto& e : Queued()) out.push_back(e.type);
    return out;
  }
  // Payloads of the queued events of one type, as their JSON text.
  std::vector<std::string> Payloads(std::string_view type) const {
    std::vector<std::string> out;
    for (const auto& e : Queued()) {
      if (e.type == type) out.push_back(e.payload.text);
    }
    return out;
  }
  std::vector<contract::DaemonEvent> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  // How many events were queued when each flush was asked for.
  std::vector<size_t> FlushedAt() const {
    std::lock_guard lock(mu_);
    return flushed_at_;
  }
  std::vector<std::string> Persisted() const {
    std::lock_guard lock(mu_);
    return persisted_;
  }
  std::vector<int64_t> ScanCounts() const {
    std::lock_guard lock(mu_);
    return scan_counts_;
  }
  std::vector<int64_t> Calibrations() const {
    std::lock_guard lock(mu_);
    return calibrations_;
  }
  std::string CalibrationLookupError() const {
    std::lock_guard lock(mu_);
    return calibration_lookup_error_;
  }
  std::vector<std::string> AuthFailed() const {
    std::lock_guard lock(mu_);
    return auth_failed_;
  }
  int Synced() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(synced_.size());
  }
  std::vector<ZonedTime> SyncedTimes() const {
    std::lock_guard lock(mu_);
    return synced_;
  }
  std::vector<std::shared_ptr<const mulligan::Evaluation>> Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  int Clears() const {
    std::lock_guard lock(mu_);
    return clears_;
  }

  // Declared first because health and drafts are built from it, and members are built in order of
  // declaration.
  base::FakeClock clock;
  std::mutex entry_mu;
  std::string mastery_key;
  Health health{clock};
  draftstate::Store drafts{clock};
  handstate::Tracker hand;
  handstate::RetainedStore retained;
  mulligan::ZoneState zones;
  mulligan::DeckParamsStore deck_params;
  GatedIdentity identity;
  // Read without mu_, so set it before the step that makes the router probe.
  GameProcessAnswer probe;
  // Up on live_collection_add and down on live_collection_done: a value other than 0 once the
  // tasks have ended means the two calls did not pair up. Atomic, since no lock covers it.
  std::atomic<int> live_in_flight{0};
  // The answer of the direct send (delivered by default); under the env's lock.
  std::function<base::Result<bool>()> send_answer;
  std::unique_ptr<gre::Manager> gre_;
  // Declared after gre_ and the stores, so it is destroyed before the objects it points to.
  std::unique_ptr<EntryRouter> router;

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  // Guards the recorded lists and counts below, but not running_, which is atomic. It is separate
  // from entry_mu, which is handed to the router.
  mutable std::mutex mu_;
  std::vector<contract::DaemonEvent> queued_;
  std::vector<contract::DaemonEvent> sent_;
  int flushes_ = 0;
  std::vector<size_t> flushed_at_;
  std::vector<std::string> persisted_;
  std::vector<int64_t> scan_counts_;
  std::vector<int64_t> calibrations_;
  std::string calibration_lookup_error_;
  std::vector<std::string> auth_failed_;
  std::vector<ZonedTime> synced_;
  std::vector<std::shared_ptr<const mulligan::Evaluation>> shown_;
  int clears_ = 0;
  // Started tasks that have not ended, without the calibration. WaitTasks polls it without taking
  // mu_.
  std::atomic<int> running_{0};
  base::TaskSet tasks_;  // last: its tasks end before what they use
};

}  // namespace testing
}  // namespace qm::daemon
