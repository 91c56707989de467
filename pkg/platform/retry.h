// Retrying a fallible step with growing waits between attempts.
//
// The step says, for each failure, whether another attempt may help
// (Retryable: no answer, a 5xx) or not (a plain failure: a 4xx, a body that
// does not decode). Waits go through base::SleepFor on the given clock, so a
// test drives them with a FakeClock, and end at once with the context.
//
// clang-format off
//   auto entry = platform::Retry<EntryPtr>(ctx, platform::kCardDataRetry, clock,
//       [&]() -> platform::Attempt<EntryPtr> {
//         return platform::AttemptFromStatus<EntryPtr>(http->Do(ctx, req),
//             [&](platform::HttpResponse& resp) { return Decode(resp.body); });
//       },
//       [&](const base::Error& last) {
//         return base::Wrapf(last, "ratingsclient: {} exhausted retries", url);
//       });
// clang-format on
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/http_client.h"

namespace qm::platform {

// How many attempts, and the wait after each failed one: first_wait after
// the first, each later wait multiplier times the one before, never above
// max_wait.
struct RetryPolicy {
  int max_attempts = 1;
  base::Duration first_wait{};
  int multiplier = 1;
  base::Duration max_wait{};

  // The wait after failed attempt n (1-based).
  constexpr base::Duration WaitAfter(int n) const {
    base::Duration wait = first_wait;
    for (int i = 1; i < n && wait < max_wait; ++i) wait *= multiplier;
    return std::min(wait, max_wait);
  }
};

// The card data clients' schedule: four attempts, waits of 250 ms, 1 s and 4 s.
inline constexpr RetryPolicy kCardDataRetry{.max_attempts = 4,
                                            .first_wait = std::chrono::milliseconds(250),
                                            .multiplier = 4,
                                            .max_wait = std::chrono::seconds(4)};

// A failure after which another attempt may succeed.
struct RetryableError {
  base::Error error;
};
inline RetryableError Retryable(base::Error error) { return {std::move(error)}; }

// What one attempt gives: a value, a failure not to retry (from base::Fail or
// a failed Result), or a Retryable failure.
template <class T>
class Attempt {
 public:
  Attempt(T value) : result_(std::move(value)) {}                     // NOLINT: implicit
  Attempt(std::unexpected<base::Error> e) : result_(std::move(e)) {}  // NOLINT: implicit
  Attempt(base::Result<T> r) : result_(std::move(r)) {}               // NOLINT: implicit
  Attempt(RetryableError e) : result_(base::Fail(std::move(e.error))), retry_(true) {}  // NOLINT

  bool retry() const { return retry_; }
  base::Result<T>& result() { return result_; }

 private:
  base::Result<T> result_;
  bool retry_ = false;
};

// Runs attempt until it succeeds, fails for good, or policy.max_attempts
// have failed, waiting policy.WaitAfter(n) after failed attempt n. Returns
// the value; the failure that may not be retried; ctx's error (unwrapped)
// when ctx has ended before an attempt or ends during a wait; or, after the
// last attempt failed, exhausted(last error) (the last error itself when
// exhausted is empty).
template <class T>
base::Result<T> Retry(const base::Context& ctx, const RetryPolicy& policy, base::Clock& clock,
                      const std::function<Attempt<T>()>& attempt,
                      const std::function<base::Error(const base::Error&)>& exhausted = {}) {
  for (int n = 1;; ++n) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    Attempt<T> a = attempt();
    if (a.result() || !a.retry()) return std::move(a.result());
    if (n >= policy.max_attempts) {
      const base::Error& last = a.result().error();
      return base::Fail(exhausted ? exhausted(last) : last);
    }
    if (!base::SleepFor(ctx, policy.WaitAfter(n), clock)) return base::Fail(*ctx.Err());
  }
}

// One GET of url as the card data clients make it: asks for JSON, sends
// bearer_token, reads at most max_body_bytes, and bounds the whole exchange
// by timeout on clock as well as by ctx.
inline base::Result<HttpResponse> GetJSON(HttpClient& http, const base::Context& ctx,
                                          const std::string& url, const std::string& bearer_token,
                                          size_t max_body_bytes, base::Duration timeout,
                                          base::Clock& clock) {
  HttpRequest req{.url = url};
  req.headers.Set("Accept", "application/json");
  req.bearer_token = bearer_token;
  req.max_body_bytes = max_body_bytes;
  auto [actx, cancel] = base::WithTimeout(ctx, timeout, clock);
  auto resp = http.Do(actx, req);
  cancel();
  return resp;
}

// One answer of the cloud API as an Attempt, the same ladder for every card
// data fetch: no answer is retried, except an answer over the size limit
// (ErrBodyTooLarge: the same answer would come again); a 5xx is retried as
// "BFF returned <status>"; a 404 goes to on_not_found when given; any other
// 4xx fails "BFF returned <status> (non-retryable)"; anything else (2xx)
// goes to decode.
template <class T>
Attempt<T> AttemptFromStatus(base::Result<HttpResponse> resp,
                             const std::function<Attempt<T>(HttpResponse&)>& decode,
                             const std::function<Attempt<T>(HttpResponse&)>& on_not_found = {}) {
  if (!resp) {
    if (base::Is(resp.error(), ErrBodyTooLarge)) return base::Fail(resp.error());
    return Retryable(resp.error());
  }
  const int status = resp->status;
  if (status == 404 && on_not_found) return on_not_found(*resp);
  if (status >= 500) return Retryable(base::Errorf("BFF returned {}", status));
  if (status >= 400) return base::Fail(base::Errorf("BFF returned {} (non-retryable)", status));
  return decode(*resp);
}

}  // namespace qm::platform
