// Dispatcher: delivers event envelopes to the cloud API's ingest endpoint.
//
// Four ways in, which differ in what they do with an event that cannot be
// delivered:
//   SendBatch               back into the ring; success callback when
//                           something got through, ring drain after a
//                           complete success; failure callback
//   SendOrBuffer(Delivered) into the ring; success callback and drain;
//                           failure callback
//   SendUnbuffered          dropped, error returned; success callback and
//                           drain; failure callback
//   Send                    dropped, error returned; no callbacks, no drain
// All four call the upgrade callback on HTTP 426.
//
// Each request is a POST of cloud_api_url + ingest_path with a 10 s limit;
// an event or chunk gets at most three attempts (waits of 500 ms and 1 s, or
// the Retry-After wait of a 429); a batch goes out in chunks of at most 25,
// and a chunk refused with 400 or 413 is split in halves down to the event
// the cloud refuses on its own. Such an event goes back into the ring and is
// dropped (counted as rejected) only when it is refused on its own again at
// least kRefusalGap after the first time, so that a cloud refusing
// everything for a while loses nothing.
//
//   auto d = dispatch::New(cfg.cloud_api_url, cfg.ingest_path, api_key, client);
//   d->WithBuffer(&ring).WithOnBFFFailure([&](int status) { ... });
//   if (auto sent = d->SendBatch(ctx, events); !sent) ...;
//
// Safe from many tasks at once once the With* collaborators are attached;
// no lock is held over a send. Callbacks and the refresher run on the
// sending task and must tolerate concurrent calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/api_key.h"
#include "pkg/platform/http_client.h"
#include "services/contract/event.h"
#include "services/daemon/internal/dispatch/ring_buffer.h"

namespace qm::dispatch {

// "reauth required: user interaction needed": only the user can restore a
// valid key. A Refresher returns it; the dispatcher passes it on unwrapped.
extern const base::Error ErrReauthRequired;
// "upgrade required: daemon version below server's minimum supported
// version": the cloud API answered 426; always returned wrapped as
// "dispatch: <ErrUpgradeRequired>".
extern const base::Error ErrUpgradeRequired;

// Asked for a new API key when the cloud API answers 401.
class Refresher {
 public:
  virtual ~Refresher() = default;
  // A new key, or an error (ErrReauthRequired when only the user can help).
  virtual base::Result<std::string> Refresh(const base::Context& ctx) = 0;
};

// Time limit of one request.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);
// Most events in one request.
inline constexpr size_t kMaxChunk = 25;
// Attempts per event or chunk.
inline constexpr int kMaxAttempts = 3;
// Ceiling of a wait after HTTP 429.
inline constexpr base::Duration kBackoff429Max = std::chrono::seconds(60);
// How far apart two refusals of an event on its own must be for it to be
// dropped.
inline constexpr base::Duration kRefusalGap = std::chrono::minutes(1);

// The wait after a 429: a Retry-After of n whole seconds (an optional sign,
// no blanks, not negative) held between 1 s and 300 s and then below
// ceiling; anything else (missing, empty, a word, a fraction, a date, a
// negative number) waits ceiling.
base::Duration Parse429Wait(const platform::HttpHeaders& headers, base::Duration ceiling);

class Dispatcher {
 public:
  // api_key: the key holder shared with the program's other clients (null:
  // no key), read afresh for every attempt and set here after a refresh.
  // client: the program's HTTP client (NewHttpClient() when null). clock
  // times the waits between attempts and the refusals; it must outlive the
  // dispatcher.
  Dispatcher(std::string cloud_api_url, std::string ingest_path,
             std::shared_ptr<platform::ApiKey> api_key,
             std::shared_ptr<platform::HttpClient> client = nullptr,
             base::Clock& clock = base::RealClock());
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Collaborators, each optional, attached right after construction and
  // before the dispatcher is shared. The ring is not owned and must outlive
  // the dispatcher.
  Dispatcher& WithBuffer(RingBuffer* ring);
  Dispatcher& WithRefresher(std::shared_ptr<Refresher> refresher);
  // Told the last HTTP status (0: no answer) when delivery failed for good.
  Dispatcher& WithOnBFFFailure(std::function<void(int)> fn);
  // Told that the cloud API accepted something.
  Dispatcher& WithOnBFFSuccess(std::function<void()> fn);
  // Told that the cloud API answered 426.
  Dispatcher& WithOnUpgradeRequired(std::function<void()> fn);

  // The bearer key as it is now; empty sends no Authorization header.
  std::string Token() const { return api_key_->Get(); }

  // Sets the event's sequence to the next number of this dispatcher (the
  // first is 1).
  void StampSeq(contract::DaemonEvent& event);

  // Stamps the next sequence and a missing id on its own copy, then sends.
  // Errors: "marshal event: ...", "dispatch: <ErrUpgradeRequired>",
  // ErrReauthRequired, the context's error, or "all 3 attempts failed:
  // <last>" where last is "create request: ...", "post event: ..." or
  // "BFF returned <status>". Calls no callback but the upgrade one.
  base::Result<void> Send(const base::Context& ctx, contract::DaemonEvent event);

  // As Send, with callbacks and a drain of the ring after a success; the
  // event is in the ring as taken from before its first attempt until the
  // cloud answers, and stays there when it is not delivered (then: no
  // error). On a dispatcher without a ring it fails as Send does.
  base::Result<void> SendOrBuffer(const base::Context& ctx, contract::DaemonEvent event);
  // As SendOrBuffer, telling whether the event was delivered.
  base::Result<bool> SendOrBufferDelivered(const base::Context& ctx, contract::DaemonEvent event);
  // As SendOrBuffer, but an undelivered event is dropped and the error
  // returned ("all 3 attempts failed: ..." after the failure callback).
  base::Result<void> SendUnbuffered(const base::Context& ctx, contract::DaemonEvent event);

  // Sends events with the ids (filled here when missing, in the caller's
  // records) and sequence numbers they carry, as JSON arrays of at most 25.
  // The batch is in the ring as taken from before its first attempt until
  // the run settles, and whatever is not delivered stays there. Returns no error when
  // everything was delivered, or delivered but for events refused on their
  // own (kept in the ring or dropped as above; the ring is then drained);
  // "dispatch: <ErrUpgradeRequired>", ErrReauthRequired or the context's
  // error when the run stopped early (no failure callback); else
  // "SendBatch: all 3 attempts failed: <last>" after the failure callback.
  base::Result<void> SendBatch(const base::Context& ctx,
                               std::vector<contract::DaemonEvent>& events);

  // Events this dispatcher dropped for good (refused on their own twice, or
  // not encodable).
  int64_t Rejected() const { return rejected_.load(std::memory_order_relaxed); }

 private:
  enum class Mode { kPlain, kBuffered, kUnbuffered };
  enum class Step;
  struct Attempt;
  struct Run;
  class Holding;

  base::Result<bool> SendOne(const base::Context& ctx, contract::DaemonEvent event, Mode mode);
  Attempt DoSend(const base::Context& ctx, const std::string& body);
  // The one decision table of both send loops after failed attempt k; chunk
  // is the size of a batch's chunk, nullopt for a single event.
  Step AfterFailure(const base::Context& ctx, const Attempt& a, int k, std::optional<size_t> chunk);
  void SendItems(const base::Context& ctx, const std::vector<BufferedEvent>& events, Run& run);
  bool SendSpan(const base::Context& ctx, std::span<const BufferedEvent> chunk, Run& run);
  bool Isolate(const base::Context& ctx, std::span<const BufferedEvent> chunk, int status,
               Run& run);
  void Settle(Run& run);
  void DrainBuffer(const base::Context& ctx);
  // Puts what the run did not deliver back into the ring; drain, when
  // given, is settled in the same step.
  void Requeue(const Run& run, std::optional<uint64_t> drain = std::nullopt);
  // Refresh after a 401; true when only the user can help (ErrReauthRequired).
  bool ReauthRequired(const base::Context& ctx);

  const std::string url_;
  const std::shared_ptr<platform::ApiKey> api_key_;
  std::shared_ptr<platform::HttpClient> client_;
  base::Clock& clock_;
  std::shared_ptr<Refresher> refresher_;
  RingBuffer* buffer_ = nullptr;
  std::function<void(int)> on_bff_failure_;
  std::function<void()> on_bff_success_;
  std::function<void()> on_upgrade_required_;
  std::atomic<uint64_t> seq_{0};
  const base::Duration backoff429_max_ = kBackoff429Max;
  std::atomic<int64_t> rejected_{0};
};

// A dispatcher for cloud_api_url + ingest_path with no refresher, ring or
// callbacks.
std::unique_ptr<Dispatcher> New(std::string cloud_api_url, std::string ingest_path,
                                std::shared_ptr<platform::ApiKey> api_key,
                                std::shared_ptr<platform::HttpClient> client = nullptr,
                                base::Clock& clock = base::RealClock());

namespace detail {
// The request body of a chunk: with single_bare and one event, its JSON
// as is; otherwise a JSON array of them.
std::string JoinEvents(std::span<const BufferedEvent> events, bool single_bare);
// "type=<type> seq=<sequence> event_id=<id>" of an encoded event, or
// "unparseable event".
std::string DescribeEvent(const std::string& event);
}  // namespace detail

}  // namespace qm::dispatch
