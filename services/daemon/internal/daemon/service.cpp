/*
 * Puts the service together and holds the small shared pieces its other parts lean on. The
 * constructor only stores options and defaults, and Construct then builds in dependency order: key
 * and dispatcher, ring file, card clients, game-end flush, batch buffer, router. Routed entries
 * leave through closures into the batch buffer or straight to the dispatcher, which shares the
 * ring with the file saver. Two background threads, the batch flusher and the ring saver, run
 * until the destructor cancels their common context. State read from several tasks sits behind its
 * own mutex, an atomic or a swapped shared pointer.
 */
#include "services/daemon/internal/daemon/service.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/base/text.h"
#include "services/contract/event_types.h"
#include "services/daemon/internal/daemon/game_end.h"
#include "services/daemon/internal/daemon/log_location.h"
#include "services/daemon/internal/daemon/session_id.h"
#include "services/daemon/internal/daemonstate/daemonstate.h"
#include "services/daemon/internal/dispatch/envelope.h"
#include "services/daemon/internal/recovery/recovery.h"
#include "services/daemon/internal/sentryhook/scrub.h"
#include "services/daemon/internal/sentryhook/sentryhook.h"

namespace qm::daemon {
namespace {

// A credential-store read may wait on an unlock prompt; New does not wait longer.
constexpr base::Duration kCredentialReadTimeout = std::chrono::seconds(10);

// The error_code overload reports a missing or unusable folder through ec instead of throwing, so
// construction goes on with "/tmp".
std::string SystemTempDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

// ---- WaitGroup ------------------------------------------------------------------

void Service::WaitGroup::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void Service::WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

// The result depends on the count alone: if the last Done and the cancellation coincide, the
// answer is still true. With nothing in flight it returns true at once, even on a cancelled
// context.
bool Service::WaitGroup::Wait(const base::Context& ctx) {
  // The callback takes the mutex before notifying, so a cancellation cannot fall between the
  // waiter's check of the condition and its sleep and go unnoticed. wake is declared before lock,
  // so the mutex is already released when wake is destroyed.
  auto wake = ctx.AfterCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0 || ctx.Done(); });
  return count_ <= 0;
}

// ---- Construction -----------------------------------------------------------------

std::unique_ptr<Service> New(config::Config& cfg, Options options) {
  // The constructor is private and New is a friend, which std::make_unique is not, hence the plain
  // new.
  std::unique_ptr<Service> service(new Service(cfg, std::move(options)));
  service->Construct();
  return service;
}

// Members are initialised in the order service.h declares them, not in the order of this list.
// clock_ and identity_ are declared ahead of the members that read them here, and draft_state_
// also takes clock_ in its declaration; moving those fields would hand out unset values.
Service::Service(config::Config& cfg, Options options)
    : cfg_(cfg),
      clock_(options.clock ? *options.clock : base::RealClock()),
      http_(std::move(options.http)),
      crash_(std::move(options.crash)),
      watchdog_ops_(std::move(options.watchdog)),
      seams_(std::move(options.seams)),
      local_api_port_(options.local_api_port),
      temp_dir_(options.temp_dir.empty() ? SystemTempDir() : std::move(options.temp_dir)),
      default_log_path_(options.default_log_path ? std::move(options.default_log_path)
                                                 : std::function(DefaultLogPath)),
      run_poller_(std::move(options.run_poller)),
      identity_(install::Identity(install::Channel)),
      version_(std::make_shared<const std::string>("dev")),
      tray_(std::make_shared<const TrayHooks>()),
      credentials_(std::move(options.credentials)),
      add_breadcrumb_(std::move(options.add_breadcrumb)),
      mulligan_advice_(options.mulligan_advice),
      unusable_archive_dir_(std::move(options.unusable_archive_dir)),
      update_hooks_(std::move(options.updates)),
      health_(clock_),
      collection_hooks_(std::move(options.collection)),
      tasks_([this](const base::Error& err) { Report(err); }) {
  // Any negative port selects the channel's own; 0 is kept as given.
  if (local_api_port_ < 0) local_api_port_ = identity_.local_api_port;
  if (!watchdog_ops_.identity)
    watchdog_ops_.identity = [] { return install::Identity(install::Channel); };
  if (!watchdog_ops_.probe) watchdog_ops_.probe = watchdog::ProbeRegistered;
  if (!watchdog_ops_.reconcile) watchdog_ops_.reconcile = watchdog::ReconcileBootstrap;
  if (!credentials_) credentials_ = credstore::New(identity_.keychain_service);
  // Created here rather than in Construct, so the destructor has a valid stop function even if
  // Construct throws partway.
  auto [background, stop] = base::WithCancel(base::Context::Background());
  background_ = background;
  stop_background_ = stop;
}

// Cancelling comes first because both loops watch background_; joining before that would wait on
// loops nobody has told to end. The joinable checks cover a service whose construction stopped
// before the threads were started. tasks_ is waited for last, while the members its bodies use
// still exist.
Service::~Service() {
  stop_background_();
  if (ring_saver_.joinable()) ring_saver_.join();
  if (batch_flusher_.joinable()) batch_flusher_.join();
  tasks_.Wait();
}

// The order matters: each step uses what earlier ones made. The settings are copied once, so the
// values taken from them here agree with each other even if the configuration changes meanwhile;
// closures that need the current account call cfg_.Get() again.
void Service::Construct() {
  const config::Settings settings = cfg_.Get();
  // The key, collection and update work fills the seams a caller left empty.
  if (!http_) http_ = platform::NewHttpClient();
  FillCredentialSeams();
  FillCollectionSeams();
  FillUpdateSeams();
  // Also creates dispatcher_, which the refresher, the callbacks and the batch buffer below
  // dereference.
  ChooseInitialKey();

  session_id_ = settings.session_id.empty() ? NewSessionID() : settings.session_id;
  state_file_path_ = settings.state_file_path;
  // The ring file's path is derived from state_file_path_, so that must be set first.
  ring_file_ = std::make_unique<RingFile>(ring_, DispatchBufferPath(state_file_path_), clock_);
  // Runs before the flusher and saver threads exist, so the previous run's events are in the ring
  // before this run adds or saves any.
  ReloadUndelivered();
  // Only loads the value into memory. Sending it waits for QueueStartupMastery, since there is no
  // batch buffer yet.
  RestoreMastery();

  ratingsclient::Options ratings_options;
  ratings_options.clock = &clock_;
  ratings_options.http = http_;
  ratings_ =
      std::make_unique<ratingsclient::Client>(settings.cloud_api_url, api_key_, ratings_options);
  identityclient::Options identity_options;
  identity_options.clock = &clock_;
  identity_options.http = http_;
  identity_client_ =
      std::make_unique<identityclient::Client>(settings.cloud_api_url, api_key_, identity_options);
  gihwr_view_ = std::make_unique<localapi::GIHWRDistributionOf>(*ratings_);
  deck_params_store_ = mulligan::NewDeckParamsStore();
  collection_access_revoked_.store(settings.collection_access_revoked);

  if (settings.keychain && seams_.keychain_refresher) {
    dispatcher_->WithRefresher(seams_.keychain_refresher);
  }
  // The sink is copied into the flush closure but holds pointers to the retained store and the
  // clock, so both must outlive gre_manager_. The account is asked for at each use, while the
  // session id is fixed for the life of the service.
  GameEndSink sink{
      .retained = &retained_store_,
      .account_id = [this] { return cfg_.Get().account_id; },
      .session_id = session_id_,
      .send = [this](const base::Context& ctx, contract::DaemonEvent event) -> base::Result<void> {
        return dispatcher_->SendOrBuffer(ctx, std::move(event));
      },
      .clock = &clock_};
  gre_manager_ = gre::NewManager(
      static_cast<int>(settings.gre_session_flush_threshold),
      static_cast<int>(settings.gre_session_stale_minutes),
      [sink](const base::Context& ctx, gre::Window window) {
        return FlushGREBuffer(ctx, std::move(window), sink);
      },
      clock_);
  dispatcher_->WithOnBFFFailure([this](int status) { RecordBFFFailure(status); })
      .WithOnBFFSuccess([this] { ClearBFFFailureCounter(); })
      .WithOnUpgradeRequired([this] {
        if (seams_.handle_upgrade_required) {
          seams_.handle_upgrade_required();
        } else {
          upgrade_required_.store(true);
        }
      });

  dispatch::BatchBufferConfig batches;
  batches.size = kBatchSize;
  batches.interval = kBatchInterval;
  batches.flush_fn = [this](const base::Context& ctx,
                            std::vector<contract::DaemonEvent>& events) -> base::Result<void> {
    auto sent = dispatcher_->SendBatch(ctx, events);
    {
      // The count grows whether or not the send succeeded. FlushBatchesAndWait waits for a flush
      // to finish, not for delivery, so a failed send does not hold it up.
      std::lock_guard lock(batch_flushed_mu_);
      batch_flushed_ += events.size();
    }
    batch_flushed_cv_.notify_all();
    return sent;
  };
  batches.stamp = [this](contract::DaemonEvent& event) {
    dispatcher_->StampSeq(event);
    // This total is the goal FlushBatchesAndWait reads, and batch_flushed_ catches up with it.
    batch_stamped_.fetch_add(1);
  };
  batches.on_err_reauth_required = [this] {
    if (!seams_.dispatch_auth_failed) return;
    // Runs as its own task so that the flush reporting the rejection does not wait for the
    // handling, and on a background context so that the end of the flush's context does not cut it
    // short.
    StartShortTask("auth-failed", "", [this] {
      seams_.dispatch_auth_failed(base::Context::Background(), "bff_rejected");
    });
  };
  batches.ring = &ring_;
  batches.clock = &clock_;
  batch_buffer_ = std::make_unique<dispatch::BatchBuffer>(std::move(batches));
  // Lets the ring file ask for events still waiting in the batch buffer, which the ring itself
  // does not hold yet. Set before the saver thread starts.
  ring_file_->SetPending([this] { return batch_buffer_->Pending(); });
  batch_flusher_ = base::StartTask(
      std::string(recovery::kTaskBatchBuffer), [this](const base::Error& err) { Report(err); },
      background_, [this](const base::Context& ctx) { batch_buffer_->Run(ctx); });

  // Must precede ConstructRouter: it writes last_emitted_mastery_key_ without handle_entry_mu_,
  // which is sound only while no router exists to use the key.
  QueueStartupMastery();
  ConstructRouter();

  // Keeps the ring file current while the service lives, so a crash loses
  // at most the last few seconds of undelivered events.
  ring_saver_ = base::StartTask(
      "ring-saver", [this](const base::Error& err) { Report(err); }, background_,
      [this](const base::Context& ctx) { ring_file_->Run(ctx); });
}

// Hands the router pointers to the service's stores and closures over its operations, so the
// router needs no knowledge of Service. router_ is declared after those stores and is therefore
// destroyed before them. The seam closures test for an empty function at each call, so an unset
// seam simply does nothing.
void Service::ConstructRouter() {
  RouterDeps deps{
      .clock = &clock_,
      .account_id = [this] { return cfg_.Get().account_id; },
      .session_id = session_id_,
      .add = [this](contract::DaemonEvent event) { batch_buffer_->Add(std::move(event)); },
      .flush_now = [this] { batch_buffer_->FlushNow(); },
      .send_or_buffer =
          [this](const base::Context& ctx, contract::DaemonEvent event) {
            return dispatcher_->SendOrBufferDelivered(ctx, std::move(event));
          },
      .gre = gre_manager_.get(),
      .drafts = &draft_state_,
      .hand = &hand_state_,
      .retained = &retained_store_,
      .zones = &zone_state_,
      .deck_params = deck_params_store_.get(),
      .identity = identity_client_.get(),
      .resolve_decks = mulligan_advice_,
      .health = &health_,
      .entry_mu = &handle_entry_mu_,
      .last_emitted_mastery_key = &last_emitted_mastery_key_,
      .persist_mastery =
          [this](const contract::MasteryUpdatedPayload& m) { PersistMasterySnapshot(m); },
      .set_last_synced_at = [this](ZonedTime t) { SetLastSyncedAt(t); },
      .set_last_known_scan_count =
          [this](int64_t n) {
            if (seams_.set_last_known_scan_count) seams_.set_last_known_scan_count(n);
          },
      .calibrate_collection_scan =
          [this](const base::Context& ctx, const ProcessLookup& lookup, int64_t expected) {
            if (seams_.calibrate_collection_scan)
              seams_.calibrate_collection_scan(ctx, lookup, expected);
          },
      .dispatch_auth_failed =
          [this](const base::Context& ctx, const std::string& reason) {
            if (seams_.dispatch_auth_failed) seams_.dispatch_auth_failed(ctx, reason);
          },
      .start_task =
          [this](std::string name, std::string fault_line, std::function<void()> body) {
            StartShortTask(std::move(name), std::move(fault_line), std::move(body));
          },
      .live_collection_add = [this] { live_collection_wg_.Add(); },
      .live_collection_done = [this] { live_collection_wg_.Done(); },
      .show_mulligan_recommendation =
          [this](std::shared_ptr<const mulligan::Evaluation> evaluation) {
            // The local shared pointer keeps one set of hooks alive for both the check and the
            // call, even if WithTray swaps in another meanwhile.
            auto tray = Tray();
            if (tray->show_mulligan_recommendation)
              tray->show_mulligan_recommendation(std::move(evaluation));
          },
      .clear_mulligan_recommendation =
          [this] {
            auto tray = Tray();
            if (tray->clear_mulligan_recommendation) tray->clear_mulligan_recommendation();
          },
      .game_process_probe =
          [this] {
            const auto [running, known] = MTGAProcessRunning();
            return GameProcessAnswer{.running = running, .known = known};
          },
      .find_mtga_pid = [this] { return collection_hooks_.find_mtga_pid(); }};
  router_ = std::make_unique<EntryRouter>(std::move(deps));
  // Each seam is filled only when empty, so a function supplied through Options stays in force
  // although the router is built anyway.
  if (!seams_.handle_entry) {
    seams_.handle_entry = [this](const base::Context& ctx, logreader::LogEntry& entry) {
      return router_->HandleEntry(ctx, entry);
    };
  }
  if (!seams_.handle_drain_complete) {
    seams_.handle_drain_complete = [this](const base::Context& ctx) {
      return router_->HandleDrainComplete(ctx);
    };
  }
  if (!seams_.reap_stale_mulligan_window) {
    seams_.reap_stale_mulligan_window = [this] { router_->ReapStaleMulliganWindow(); };
  }
}

// A failed store read is not fatal: the key stays empty, the error is kept for the start of the
// run, and the dispatcher is built all the same.
void Service::ChooseInitialKey() {
  const config::Settings settings = cfg_.Get();
  std::string key;
  if (settings.keychain) {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), kCredentialReadTimeout, clock_);
    auto got = credentials_->Get(ctx);
    cancel();
    if (got) {
      key = std::move(*got);
    } else {
      base::Logf("[daemon] warn: credential store read failed: {} — will retry on startup",
                 got.error().message());
      SetKeychainErr(got.error());
    }
  } else {
    // The daemon token wins over the API key. With an empty daemon_jwt and an api_key of "k1", the
    // key is "k1"; with both empty, the key is empty.
    key = !settings.daemon_jwt.empty() ? settings.daemon_jwt : settings.api_key;
  }
  // Clients share this holder rather than a copy of the text, so a later Set on it needs no client
  // to be rebuilt.
  api_key_->Set(std::move(key));
  // Crash reports and diagnostics never carry this holder's key, whatever
  // text it hides in.
  sentryhook::WatchOwnKey(api_key_);
  dispatcher_ =
      dispatch::New(settings.cloud_api_url, settings.ingest_path, api_key_, http_, clock_);
  dispatcher_->WithBuffer(&ring_);
}

void Service::ReloadUndelivered() {
  const std::string& path = ring_file_->path();
  if (path.empty()) return;
  // A failed probe only warns and marks the file as failing; the reload below is still tried,
  // since a file that cannot be written may yet be readable.
  if (auto keepable = ProbeKeepable(path); !keepable) {
    base::Logf(
        "[daemon] warn: undelivered events cannot be kept in {}: {} — they are still "
        "delivered, but those not delivered by the stop are lost",
        base::Quote(path), keepable.error().message());
    ring_file_->AssumeFailing();
  }
  if (const size_t reloaded = ReloadRingFile(ring_, path); reloaded > 0) {
    base::Logf("[daemon] reloaded {} undelivered event(s) from the previous run", reloaded);
  }
}

// With no state path, an unreadable file or no saved mastery, last_known_mastery_ stays empty and
// QueueStartupMastery then sends nothing.
void Service::RestoreMastery() {
  if (state_file_path_.empty()) return;
  auto state = daemonstate::Load(state_file_path_);
  if (!state) {
    base::Logf("[daemon] warn: load daemon-state.json {}: {} — starting with nil lastKnownMastery",
               base::Quote(state_file_path_), state.error().message());
    return;
  }
  if (!state->last_known_mastery) return;
  const daemonstate::MasterySnapshot& m = *state->last_known_mastery;
  last_known_mastery_ = contract::MasteryUpdatedPayload{.level = m.level,
                                                        .pass_type = m.pass_type,
                                                        .max = m.max,
                                                        .current_progress = m.current_progress};
}

void Service::QueueStartupMastery() {
  if (!last_known_mastery_) return;
  auto event =
      dispatch::BuildEvent(std::string(contract::kEventMasteryUpdated), cfg_.Get().account_id,
                           session_id_, *last_known_mastery_, clock_);
  if (!event) {
    base::Logf("[daemon] warn: build startup mastery flush event: {}", event.error().message());
    return;
  }
  batch_buffer_->Add(std::move(*event));
  // Level 12 with progress 400 gives "12:400". The key is set only after the event is queued, so a
  // failed build leaves it empty. The router works on this same string through its pointer.
  last_emitted_mastery_key_ =
      fmt::format("{}:{}", last_known_mastery_->level, last_known_mastery_->current_progress);
  base::Logf("[daemon] startup-flush: mastery Level={} from persisted state",
             last_known_mastery_->level);
}

// ---- Setters ---------------------------------------------------------------------

void Service::WithVersion(std::string version) {
  if (!version.empty()) version_.store(std::make_shared<const std::string>(std::move(version)));
}

std::string Service::Version() const { return *version_.load(); }

void Service::WithPreRunHealth(std::shared_ptr<localapi::Server> server) {
  // A null server is ignored and leaves an earlier one in place.
  if (server) pre_run_api_.store(std::move(server));
}

void Service::WithAuthPaused(bool paused) { auth_paused_.store(paused); }

void Service::ClearAuthPaused() { auth_paused_.store(false); }

void Service::WithReauthFunc(std::function<base::Result<void>(const base::Context&)> reauth) {
  std::lock_guard lock(reauth_mu_);
  reauth_func_ = std::move(reauth);
}

void Service::WithTray(TrayHooks hooks) {
  // Replaces the whole set: a hook missing from the new one is absent afterwards, not inherited
  // from the old.
  tray_.store(std::make_shared<const TrayHooks>(std::move(hooks)));
}

// ---- Tasks and reports --------------------------------------------------------------

void Service::Report(const base::Error& err) const {
  if (crash_.capture_error) {
    crash_.capture_error(err);
  } else {
    static_cast<void>(sentryhook::CaptureError(err));
  }
}

void Service::CaptureEvent(platform::sentry::Event event) const {
  if (crash_.capture_event) {
    crash_.capture_event(std::move(event));
  } else if (auto client = platform::sentry::CurrentClient()) {
    static_cast<void>(client->CaptureEvent(std::move(event)));
  }
}

// fault_line is an fmt pattern filled with the fault's message, so a literal brace in it must be
// doubled. fmt::runtime is needed because the pattern is not known at compile time.
void Service::StartShortTask(std::string name, std::string fault_line, std::function<void()> body) {
  auto report = [this, fault_line = std::move(fault_line)](const base::Error& err) {
    if (!fault_line.empty()) base::Log(fmt::format(fmt::runtime(fault_line), err.message()));
    Report(err);
  };
  try {
    tasks_.Start(std::move(name), std::move(report), std::move(body));
  } catch (const std::system_error& e) {
    // std::system_error is what the standard library throws when a thread cannot be created. The
    // body does not run then, and the caller learns of it only through this log line.
    base::Logf("[daemon] warn: could not start a task: {}", e.what());
  }
}

// ---- Shared state ------------------------------------------------------------------

std::optional<base::Error> Service::GetKeychainErr() const {
  std::lock_guard lock(keychain_err_mu_);
  return keychain_err_;
}

// Passing nullopt clears the recorded error.
void Service::SetKeychainErr(std::optional<base::Error> err) {
  std::lock_guard lock(keychain_err_mu_);
  keychain_err_ = std::move(err);
}

std::optional<ZonedTime> Service::GetLastSyncedAt() const {
  std::lock_guard lock(last_synced_at_mu_);
  return last_synced_at_;
}

void Service::SetLastSyncedAt(ZonedTime t) {
  std::lock_guard lock(last_synced_at_mu_);
  last_synced_at_ = t;
}

void Service::PersistMasterySnapshot(const contract::MasteryUpdatedPayload& mastery) {
  if (state_file_path_.empty()) return;
  // These values are positional and must follow MasterySnapshot's member order, with max ahead of
  // pass_type; the payload has those two the other way round.
  const daemonstate::MasterySnapshot snapshot{mastery.level, mastery.max, mastery.pass_type,
                                              mastery.current_progress};
  // A file that cannot be read is replaced: the mastery still gets written,
  // with the other fields at their zero values.
  auto updated = daemonstate::UpdateOrReplace(
      state_file_path_, [&](daemonstate::State& state) { state.last_known_mastery = snapshot; },
      [](const base::Error& e) {
        base::Logf("[daemon] warn: load daemon-state for mastery persist: {}", e.message());
      });
  if (!updated) {
    base::Logf("[daemon] warn: persist mastery snapshot (Level={}): {}", mastery.level,
               updated.error().message());
  }
}

// Returns true once every event stamped before the call has been through a finished flush, and
// false when ctx ends first.
bool Service::FlushBatchesAndWait(const base::Context& ctx) {
  // Read before the flush is requested, so later events do not move the goal. With 40 stamped and
  // 25 flushed, the target is 40 and the wait ends when a flush of the other 15 returns, even if
  // more have been stamped by then. Neither total is ever reset.
  const uint64_t target = batch_stamped_.load();
  batch_buffer_->FlushNow();
  auto wake = ctx.AfterCancel([this] {
    std::lock_guard lock(batch_flushed_mu_);
    batch_flushed_cv_.notify_all();
  });
  std::unique_lock lock(batch_flushed_mu_);
  batch_flushed_cv_.wait(lock, [&] { return batch_flushed_ >= target || ctx.Done(); });
  return batch_flushed_ >= target;
}

}  // namespace qm::daemon
