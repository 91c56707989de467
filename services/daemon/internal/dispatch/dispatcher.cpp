/*
 * Posts daemon events as JSON to one URL, singly or in chunks, and puts what stays undelivered
 * into the ring, if there is one. DoSend makes one request, and AfterFailure turns a failed one
 * into the next step for both retry loops: SendOne for a single event, SendSpan for a chunk.
 * Batches and drains share a path: SendItems cuts chunks, SendSpan sends them, Isolate halves
 * refused ones, and the Run they fill goes through Settle and Requeue. Events under way are held
 * in the ring, and each hold must be ended exactly once, also when a send throws.
 */
#include "services/daemon/internal/dispatch/dispatcher.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/dispatch/envelope.h"

namespace qm::dispatch {

const base::Error ErrReauthRequired("reauth required: user interaction needed");
const base::Error ErrUpgradeRequired(
    "upgrade required: daemon version below server's minimum supported version");

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The wait grows by this step with each failed attempt: 500 ms after the first, 1 s after the
// second.
constexpr base::Duration kRetryStep = milliseconds(500);
constexpr base::Duration kRetryAfterMin = seconds(1);
constexpr base::Duration kRetryAfterMax = seconds(300);

// Statuses that one event, or the size of the body, can cause for a whole chunk, so sending less
// at once may get the rest through.
bool IsPerEventRejection(int status) { return status == 400 || status == 413; }

// Falls back to ErrCanceled so that a caller gets an error even when the context gives none.
base::Error ContextError(const base::Context& ctx) { return ctx.Err().value_or(base::ErrCanceled); }

// Wrapped, so base::Is still finds ErrUpgradeRequired in it.
base::Error UpgradeError() { return base::Wrap(ErrUpgradeRequired, "dispatch"); }

// The three keys describeEvent reads; decoding fails on a wrong JSON type.
struct EventKeys {
  std::string type;
  uint64_t sequence = 0;
  std::string event_id;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("type", &EventKeys::type), Field("sequence", &EventKeys::sequence),
                      Field("event_id", &EventKeys::event_id)};
  }
};

}  // namespace

namespace detail {

// Pastes the stored bytes together without encoding them again, so each event goes out exactly as
// it was buffered. With single_bare a lone event is sent as a plain object instead of an array of
// one. An empty span gives "[]".
std::string JoinEvents(std::span<const BufferedEvent> events, bool single_bare) {
  if (single_bare && events.size() == 1) return events.front().bytes;
  // Two brackets plus one byte per event, which covers the commas with one to spare: events of 10
  // and 20 bytes reserve 34 and use 33.
  size_t total = 2 + events.size();
  for (const BufferedEvent& e : events) total += e.bytes.size();
  std::string body;
  body.reserve(total);
  body += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) body += ',';
    body += events[i].bytes;
  }
  body += ']';
  return body;
}

// Used for log lines: only these three keys are shown, so the payload stays out of the log, and
// bytes that do not decode give a fixed text instead of an error.
std::string DescribeEvent(const std::string& event) {
  auto keys = base::json::DecodeWhole<EventKeys>(event);
  if (!keys) return "unparseable event";
  return fmt::format("type={} seq={} event_id={}", keys->type, keys->sequence, keys->event_id);
}

}  // namespace detail

// Reads Retry-After as whole seconds. No header, an empty value, a negative number or anything
// else that is not a number, such as an HTTP date, gives the ceiling. A number is held between 1 s
// and 300 s and then cut to the ceiling: with a ceiling of 60 s, "0" gives 1 s, "45" gives 45 s
// and "900" gives 60 s.
base::Duration Parse429Wait(const platform::HttpHeaders& headers, base::Duration ceiling) {
  const std::optional<std::string> value = headers.Get("Retry-After");
  if (!value) return ceiling;
  std::string_view digits = *value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return ceiling;
  uint64_t n = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return ceiling;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap to a small number. The scan
    // goes on after an overflow because a later character that is no digit must still give the
    // ceiling.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) n = n * 10 + digit;
  }
  // "-0" passes as zero and gives the minimum of 1 s; "-5" gives the ceiling.
  if (negative && (n != 0 || overflow)) return ceiling;
  base::Duration wait = kRetryAfterMax;
  // The comparison is made on the plain integer, before seconds(n) is built, so a huge n never
  // reaches the duration type. An overflow or more than 300 keeps the 300 s set above.
  if (!overflow && n <= static_cast<uint64_t>(kRetryAfterMax / seconds(1))) {
    wait = std::max<base::Duration>(seconds(n), kRetryAfterMin);
  }
  return std::min(wait, ceiling);
}

// The outcome of one request.
struct Dispatcher::Attempt {
  bool ok = false;
  int status = 0;  // 0: no answer
  platform::HttpHeaders headers;
  // Set whenever ok is false; AfterFailure and SendOne read it without a check.
  std::optional<base::Error> err;
};

// The tally of one batch run (one SendBatch or one drain).
struct Dispatcher::Run {
  bool single_bare = false;
  // Counts events, not requests. Settle uses it to tell a refusal of some events from a refusal of
  // everything.
  int delivered = 0;
  std::vector<BufferedEvent> kept;     // undelivered: back into the ring, the run failed
  std::vector<BufferedEvent> held;     // refused on their own beside delivered events: back
                                       // into the ring for a second look
  int rejected = 0;                    // refused single events dropped by Settle
  std::vector<BufferedEvent> refused;  // single events refused with 400 or 413
  // Status of the latest failed attempt, 0 when there was no answer. Later successes leave it as
  // it is.
  int last_status = 0;
  std::optional<base::Error> last_err;
  std::optional<base::Error> terminal;  // why the run stopped early
};

// Events held in the ring as taken while they are sent, so that a save meanwhile keeps them.
// Settled once by the sender; a send that ends by a fault puts them all back.
class Dispatcher::Holding {
 public:
  Holding(RingBuffer& ring, const std::vector<BufferedEvent>& events)
      : ring_(ring), events_(events), id_(ring.Hold(events)) {}
  // Reached unsettled only when the send was left by an exception. Everything goes back then, as
  // it is not known here what was delivered.
  ~Holding() {
    if (!settled_) ring_.EndDrain(id_, events_);
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

  // The id to settle with; the caller settles it now.
  uint64_t Take() {
    // Marked before the caller ends the hold, so the destructor cannot end the same id a second
    // time.
    settled_ = true;
    return id_;
  }
  void Settle(std::vector<BufferedEvent> put_back) { ring_.EndDrain(Take(), std::move(put_back)); }

 private:
  RingBuffer& ring_;
  // A reference, not a copy: the vector must be declared before the Holding and stay unchanged,
  // because the destructor may still read it.
  const std::vector<BufferedEvent>& events_;
  const uint64_t id_;
  bool settled_ = false;
};

// What a send loop does after a failed attempt.
enum class Dispatcher::Step {
  kRetry,            // the next attempt, if any is left
  kIsolate,          // a batch's chunk refused per event: bisect it
  kUpgrade,          // 426
  kReauth,           // the refresher says only the user can help
  kContextEnded,     // during a wait, or (a batch) after the attempt
  kContextEnded429,  // during the wait after a 429
};

// The two URL parts are joined as they are, with no slash added. A null api_key or client is
// replaced by a new one, so the send code uses both without a check.
Dispatcher::Dispatcher(std::string cloud_api_url, std::string ingest_path,
                       std::shared_ptr<platform::ApiKey> api_key,
                       std::shared_ptr<platform::HttpClient> client, base::Clock& clock)
    : url_(std::move(cloud_api_url) + std::move(ingest_path)),
      api_key_(api_key ? std::move(api_key) : std::make_shared<platform::ApiKey>()),
      client_(client ? std::move(client) : platform::NewHttpClient()),
      clock_(clock) {}

std::unique_ptr<Dispatcher> New(std::string cloud_api_url, std::string ingest_path,
                                std::shared_ptr<platform::ApiKey> api_key,
                                std::shared_ptr<platform::HttpClient> client, base::Clock& clock) {
  return std::make_unique<Dispatcher>(std::move(cloud_api_url), std::move(ingest_path),
                                      std::move(api_key), std::move(client), clock);
}

// The ring is not owned, and null means no buffering. Like the other With functions it takes no
// lock, so call it before sends begin.
Dispatcher& Dispatcher::WithBuffer(RingBuffer* ring) {
  buffer_ = ring;
  return *this;
}
Dispatcher& Dispatcher::WithRefresher(std::shared_ptr<Refresher> refresher) {
  refresher_ = std::move(refresher);
  return *this;
}
Dispatcher& Dispatcher::WithOnBFFFailure(std::function<void(int)> fn) {
  on_bff_failure_ = std::move(fn);
  return *this;
}
Dispatcher& Dispatcher::WithOnBFFSuccess(std::function<void()> fn) {
  on_bff_success_ = std::move(fn);
  return *this;
}
Dispatcher& Dispatcher::WithOnUpgradeRequired(std::function<void()> fn) {
  on_upgrade_required_ = std::move(fn);
  return *this;
}

// fetch_add returns the old value, hence the + 1: after 7 the next event gets 8. Relaxed order is
// enough, since the counter need only give each event its own number and publishes no other data.
void Dispatcher::StampSeq(contract::DaemonEvent& event) {
  event.sequence = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Makes one request and never retries. Status 0 means that no answer came, be it a bad URL scheme
// or a failed transfer; any status outside 200 to 299 is a failure, redirects included. The
// headers are kept only on failure, where AfterFailure needs Retry-After.
Dispatcher::Attempt Dispatcher::DoSend(const base::Context& ctx, const std::string& body) {
  Attempt a;
  if (!url_.starts_with("http://") && !url_.starts_with("https://")) {
    a.err = base::Wrap(base::Errorf("unsupported URL {}", base::Quote(url_)), "create request");
    return a;
  }
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  // Read anew for each attempt, so a key set by ReauthRequired is used by the very next one.
  req.bearer_token = api_key_->Get();
  req.timeout = kRequestTimeout;
  // The answer's body is of no use: drop it as it arrives.
  req.max_body_bytes = std::numeric_limits<size_t>::max();
  req.body_sink = [](std::string_view) -> base::Result<void> { return {}; };
  auto resp = client_->Do(ctx, req);
  if (!resp) {
    a.err = base::Wrap(resp.error(), "post event");
    return a;
  }
  a.status = resp->status;
  if (resp->status >= 200 && resp->status <= 299) {
    a.ok = true;
    return a;
  }
  a.err = base::Errorf("BFF returned {}", resp->status);
  a.headers = std::move(resp->headers);
  return a;
}

// True only when the refresher says the user must act, which ends the send. Any other refresh
// error returns false, and the loop goes on with the old key as after an ordinary failure. Needs a
// refresher; AfterFailure checks for it first.
bool Dispatcher::ReauthRequired(const base::Context& ctx) {
  base::Log("[dispatch] 401 received; attempting token refresh");
  auto key = refresher_->Refresh(ctx);
  if (!key) {
    if (base::Is(key.error(), ErrReauthRequired)) {
      base::Log("[dispatch] reauth required; aborting retry loop");
      return true;
    }
    base::Logf("[dispatch] token refresh failed: {}", key.error().message());
    return false;
  }
  // One Set, and every client sharing the holder sends the new key.
  api_key_->Set(std::move(*key));
  base::Log("[dispatch] token refreshed; retrying");
  return false;
}

// Picks the next step after failed attempt k and does the waiting itself, so kRetry means the loop
// may go on at once. chunk is the number of events in a batch's request, and empty for a single
// event. A single event refused with 400 is therefore retried like any other failure; only batches
// and drains are split.
Dispatcher::Step Dispatcher::AfterFailure(const base::Context& ctx, const Attempt& a, int k,
                                          std::optional<size_t> chunk) {
  const bool batch = chunk.has_value();
  // The order of the tests matters: a refusal or a 426 is an answer from the server and counts
  // even if the context has ended meanwhile. The context is tested before the 401 case so that a
  // batch whose time is up starts no token refresh.
  if (batch && IsPerEventRejection(a.status)) return Step::kIsolate;
  if (a.status == 426) return Step::kUpgrade;
  if (batch && ctx.Done()) return Step::kContextEnded;
  if (a.status == 429) {
    const base::Duration wait = Parse429Wait(a.headers, backoff429_max_);
    if (batch) {
      base::Logf("[dispatch] 429 received (attempt {}/{}, {} events); backing off {}", k,
                 kMaxAttempts, *chunk, base::FormatDuration(wait));
    } else {
      base::Logf("[dispatch] 429 received (attempt {}/{}); backing off {}", k, kMaxAttempts,
                 base::FormatDuration(wait));
    }
    // No wait follows the last attempt, here or below: there is nothing left to wait for.
    if (k < kMaxAttempts && !base::SleepFor(ctx, wait, clock_)) return Step::kContextEnded429;
    return Step::kRetry;
  }
  // After a successful refresh control falls through to the ordinary wait, so the new key is tried
  // after the usual pause and the 401 uses up one attempt.
  if (a.status == 401 && refresher_ && ReauthRequired(ctx)) return Step::kReauth;
  if (k < kMaxAttempts) {
    const base::Duration wait = k * kRetryStep;
    base::Logf("[dispatch] attempt {}/{} failed: {}; retrying in {}", k, kMaxAttempts,
               a.err->message(), base::FormatDuration(wait));
    if (!base::SleepFor(ctx, wait, clock_)) return Step::kContextEnded;
  }
  return Step::kRetry;
}

base::Result<void> Dispatcher::Send(const base::Context& ctx, contract::DaemonEvent event) {
  auto r = SendOne(ctx, std::move(event), Mode::kPlain);
  if (!r) return base::Fail(r.error());
  return {};
}

// Succeeds also when every attempt failed but the event is in the ring: SendOne's false is no
// error. Use SendOrBufferDelivered to tell the two apart.
base::Result<void> Dispatcher::SendOrBuffer(const base::Context& ctx, contract::DaemonEvent event) {
  auto r = SendOne(ctx, std::move(event), Mode::kBuffered);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<bool> Dispatcher::SendOrBufferDelivered(const base::Context& ctx,
                                                     contract::DaemonEvent event) {
  return SendOne(ctx, std::move(event), Mode::kBuffered);
}

base::Result<void> Dispatcher::SendUnbuffered(const base::Context& ctx,
                                              contract::DaemonEvent event) {
  auto r = SendOne(ctx, std::move(event), Mode::kUnbuffered);
  if (!r) return base::Fail(r.error());
  return {};
}

// Returns true when delivered, false when all attempts failed and the event went into the ring,
// and an error otherwise. A buffered event is in the ring too when the error is an upgrade, a
// reauth or an ended context. Plain mode touches neither the ring nor the success and failure
// callbacks; unbuffered mode calls them and drains the ring after a success, but never puts its
// own event there.
base::Result<bool> Dispatcher::SendOne(const base::Context& ctx, contract::DaemonEvent event,
                                       Mode mode) {
  StampSeq(event);
  EnsureEventID(event);
  auto encoded = EncodeEvent(event);
  if (!encoded) return base::Fail(encoded.error());
  // Declared before hold, which refers to it, so it is destroyed after it.
  const std::vector<BufferedEvent> one{{.bytes = std::move(*encoded)}};
  const std::string* body = &one.front().bytes;

  const bool plain = mode == Mode::kPlain;
  const bool buffered = mode == Mode::kBuffered && buffer_ != nullptr;
  // In the ring as taken from before the first attempt until the answer.
  std::optional<Holding> hold;
  if (buffered) hold.emplace(*buffer_, one);
  auto buffer = [&](std::string_view line) {
    hold->Settle(one);
    base::Logf("[dispatch] {}; buffered event seq={}", line, event.sequence);
  };
  auto context_ended = [&](std::string_view line) -> base::Result<bool> {
    if (buffered) buffer(line);
    return base::Fail(ContextError(ctx));
  };

  // Lives outside the loop because the last attempt's error and status are reported after it.
  Attempt a;
  for (int k = 1; k <= kMaxAttempts; ++k) {
    a = DoSend(ctx, *body);
    if (a.ok) {
      base::Logf("[dispatch] event {} sent (session={})", base::Quote(event.type),
                 event.session_id);
      if (plain) return true;
      // The hold is ended before the callback and the drain: if either threw with it still open,
      // its destructor would put the delivered event back and it would be sent again.
      if (hold) hold->Settle({});
      if (on_bff_success_) on_bff_success_();
      DrainBuffer(ctx);
      return true;
    }
    switch (AfterFailure(ctx, a, k, std::nullopt)) {
      case Step::kUpgrade:
        base::Log("[dispatch] 426 received; upgrade required, aborting retry loop");
        if (buffered) buffer("upgrade required");
        if (on_upgrade_required_) on_upgrade_required_();
        return base::Fail(UpgradeError());
      case Step::kReauth:
        if (buffered) buffer("reauth required");
        return base::Fail(ErrReauthRequired);
      case Step::kContextEnded:
        return context_ended("context cancelled");
      case Step::kContextEnded429:
        return context_ended("context cancelled during 429 wait");
      case Step::kIsolate:
      case Step::kRetry:
        break;
    }
  }

  const base::Error all_failed = base::Wrapf(*a.err, "all {} attempts failed", kMaxAttempts);
  if (plain) return base::Fail(all_failed);
  // Without a ring, buffered mode has nowhere to keep the event, so the caller gets the error as
  // in plain mode, and the failure callback is not called.
  if (mode == Mode::kBuffered && buffer_ == nullptr) return base::Fail(all_failed);
  if (buffered) {
    hold->Settle(one);
    base::Logf("[dispatch] all {} attempts failed; buffered event seq={} (dropped_total={})",
               kMaxAttempts, event.sequence, buffer_->Dropped());
  }
  if (on_bff_failure_) on_bff_failure_(a.status);
  if (buffered) return false;
  return base::Fail(all_failed);
}

// Assigns missing ids in the caller's vector but no sequence numbers: those must be stamped
// before, as BatchBuffer does in Add. An event that cannot be encoded is dropped and counted, and
// the others still go out. Returns an error if the run ended early or left events in kept; events
// in held alone do not fail the batch.
base::Result<void> Dispatcher::SendBatch(const base::Context& ctx,
                                         std::vector<contract::DaemonEvent>& events) {
  if (events.empty()) return {};
  std::vector<BufferedEvent> encoded;
  encoded.reserve(events.size());
  for (contract::DaemonEvent& event : events) {
    EnsureEventID(event);
    auto bytes = EncodeEvent(event);
    if (!bytes) {
      const int64_t total = rejected_.fetch_add(1, std::memory_order_relaxed) + 1;
      base::Logf(
          "[dispatch] batch: dropped 1 event that cannot be marshaled seq={} type={} "
          "(rejected_total={}): {}",
          event.sequence, event.type, total, bytes.error().message());
      continue;
    }
    encoded.push_back({.bytes = std::move(*bytes)});
  }

  // In the ring as taken from before the first attempt until the answer.
  std::optional<Holding> hold;
  if (buffer_ != nullptr && !encoded.empty()) hold.emplace(*buffer_, encoded);
  Run run;
  run.single_bare = false;
  SendItems(ctx, encoded, run);
  if (run.delivered > 0) {
    base::Logf("[dispatch] batch: {} of {} events sent", run.delivered, encoded.size());
    if (on_bff_success_) on_bff_success_();
  }
  // The undelivered events are back in the ring before any callback below runs or an error is
  // returned.
  Requeue(run, hold ? std::optional<uint64_t>(hold->Take()) : std::nullopt);
  if (run.terminal && base::Is(*run.terminal, ErrUpgradeRequired)) {
    base::Log("[dispatch] batch: 426 received; upgrade required, aborting retry loop");
    if (on_upgrade_required_) on_upgrade_required_();
    return base::Fail(UpgradeError());
  }
  if (run.terminal) return base::Fail(*run.terminal);
  // Without a terminal error, kept is filled by used-up attempts or by refusals in a run that
  // delivered nothing. Both follow a failed attempt, so last_err is set.
  if (!run.kept.empty()) {
    if (on_bff_failure_) on_bff_failure_(run.last_status);
    return base::Fail(
        base::Wrapf(*run.last_err, "SendBatch: all {} attempts failed", kMaxAttempts));
  }
  DrainBuffer(ctx);
  return {};
}

// Sends the events in order, at most kMaxChunk per request; if that were 10, 25 events would go as
// 10, 10 and 5. The first chunk that fails for good stops the run: SendSpan has put its own events
// into kept, and the rest is added here untried, in order. With a context already ended nothing is
// sent and everything is kept.
void Dispatcher::SendItems(const base::Context& ctx, const std::vector<BufferedEvent>& events,
                           Run& run) {
  const std::span<const BufferedEvent> all(events);
  size_t next = 0;
  while (next < all.size()) {
    if (ctx.Done()) {
      run.terminal = ContextError(ctx);
      run.kept.insert(run.kept.end(), all.begin() + next, all.end());
      break;
    }
    const size_t end = std::min(next + kMaxChunk, all.size());
    if (!SendSpan(ctx, all.subspan(next, end - next), run)) {
      run.kept.insert(run.kept.end(), all.begin() + end, all.end());
      break;
    }
    next = end;
  }
  // Runs after an early stop as well, or events refused so far would be in neither kept nor held
  // and be lost.
  Settle(run);
}

// True means the run may go on, false that it must stop. Before returning, each event of the chunk
// has been counted as delivered or put into kept or refused, in exactly one of them. Callers must
// add only the events outside this chunk.
bool Dispatcher::SendSpan(const base::Context& ctx, std::span<const BufferedEvent> chunk,
                          Run& run) {
  const std::string body = detail::JoinEvents(chunk, run.single_bare);
  auto keep = [&](base::Error why) {
    run.terminal = std::move(why);
    run.kept.insert(run.kept.end(), chunk.begin(), chunk.end());
    return false;
  };
  for (int k = 1; k <= kMaxAttempts; ++k) {
    Attempt a = DoSend(ctx, body);
    if (a.ok) {
      run.delivered += static_cast<int>(chunk.size());
      return true;
    }
    run.last_status = a.status;
    run.last_err = a.err;
    switch (AfterFailure(ctx, a, k, chunk.size())) {
      case Step::kIsolate:
        return Isolate(ctx, chunk, a.status, run);
      case Step::kUpgrade:
        return keep(ErrUpgradeRequired);
      case Step::kReauth:
        return keep(ErrReauthRequired);
      case Step::kContextEnded:
      case Step::kContextEnded429:
        return keep(ContextError(ctx));
      case Step::kRetry:
        break;
    }
  }
  run.kept.insert(run.kept.end(), chunk.begin(), chunk.end());
  return false;
}

// Finds the refused events by halving: SendSpan sends each half with a fresh set of attempts and
// comes back here if it is refused too. With one bad event among 8, the requests carry 8, then 4
// and 4, 2 and 2, 1 and 1: seven in all, with 7 events delivered. A single refused event returns
// true, because it should not stop the others.
bool Dispatcher::Isolate(const base::Context& ctx, std::span<const BufferedEvent> chunk, int status,
                         Run& run) {
  if (chunk.size() == 1) {
    base::Logf("[dispatch] BFF refused a single event with {}; {}", status,
               detail::DescribeEvent(chunk.front().bytes));
    run.refused.push_back(chunk.front());
    return true;
  }
  const size_t first = chunk.size() / 2;
  const size_t second = chunk.size() - first;
  base::Logf("[dispatch] BFF refused a batch of {} events with {}; splitting into {} + {}",
             chunk.size(), status, first, second);
  if (SendSpan(ctx, chunk.first(first), run)) return SendSpan(ctx, chunk.subspan(first), run);
  // The first half has already accounted for its own events, so only the second, never tried, is
  // added.
  run.kept.insert(run.kept.end(), chunk.begin() + first, chunk.end());
  return false;
}

void Dispatcher::Settle(Run& run) {
  // A refusal alone proves little: a proxy or an outage may answer 400 to
  // everything for a while. An event goes only when it is refused on its
  // own again a while after the first time; until then it waits in the ring.
  const base::TimePoint now = clock_.Now();
  // Say an event is first refused at time T. Refused again before T + kRefusalGap, it goes back
  // with T unchanged, so quick repeats do not put off the decision; refused at T + kRefusalGap or
  // later, it is dropped. If the run delivered nothing, the waiting ones go into kept and the
  // batch counts as failed; otherwise they go into held.
  for (BufferedEvent& e : run.refused) {
    if (e.refusals > 0 && now - e.first_refused >= kRefusalGap) {
      ++run.rejected;
      continue;
    }
    if (e.refusals == 0) {
      e.refusals = 1;
      e.first_refused = now;
    }
    (run.delivered == 0 ? run.kept : run.held).push_back(std::move(e));
  }
  run.refused.clear();
  if (run.rejected > 0) {
    const int64_t total =
        rejected_.fetch_add(run.rejected, std::memory_order_relaxed) + run.rejected;
    base::Logf(
        "[dispatch] dropped {} permanently rejected event(s) the BFF refused on their own (last "
        "status {}; rejected_total={})",
        run.rejected, run.last_status, total);
  }
}

// Makes one pass over what the ring hands out. It calls SendItems, not SendBatch, so a drain never
// starts another one. It reports only to the log: failing here does not fail the send that led to
// it.
void Dispatcher::DrainBuffer(const base::Context& ctx) {
  if (buffer_ == nullptr) return;
  RingBuffer::DrainTaken taken = buffer_->BeginDrain();
  if (taken.events->empty()) {
    // Even an empty drain has an id that must be ended.
    buffer_->EndDrain(taken.id, {});
    return;
  }
  Run run;
  run.single_bare = true;
  // On a fault the whole take goes back, including chunks already delivered, so those may be sent
  // again under the same event ids.
  try {
    SendItems(ctx, *taken.events, run);
  } catch (...) {
    // Nothing taken may stay unsendable until the next start.
    buffer_->EndDrain(taken.id, {taken.events->begin(), taken.events->end()});
    throw;
  }
  Requeue(run, taken.id);
  if (const size_t kept = run.kept.size() + run.held.size(); kept > 0) {
    base::Logf("[dispatch] drain: {} delivered, {} kept queued, {} rejected (last status {})",
               run.delivered, kept, run.rejected, run.last_status);
  }
}

// Ends the hold or drain in one call, with the kept events first and the held ones after them.
// Events in neither list, delivered or dropped by Settle, are not put back.
void Dispatcher::Requeue(const Run& run, std::optional<uint64_t> drain) {
  if (buffer_ == nullptr) return;
  const size_t count = run.kept.size() + run.held.size();
  if (drain) {
    std::vector<BufferedEvent> put_back = run.kept;
    put_back.insert(put_back.end(), run.held.begin(), run.held.end());
    buffer_->EndDrain(*drain, std::move(put_back));
  } else {
    for (const BufferedEvent& e : run.kept) buffer_->Enqueue(e);
    for (const BufferedEvent& e : run.held) buffer_->Enqueue(e);
  }
  // Tested only after EndDrain, since a run that left nothing over must end its drain as well.
  if (count == 0) return;
  base::Logf("[dispatch] re-buffered {} undelivered events (dropped_total={})", count,
             buffer_->Dropped());
}

}  // namespace qm::dispatch
