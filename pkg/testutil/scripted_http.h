// ScriptedHttpClient: an in-process platform::HttpClient whose answers a test
// scripts, for what a local server cannot show (an https address, a redirect
// to another host, a server that never answers) or where no socket is wanted.
// It keeps every request it was given.
//
//   auto http = std::make_shared<testutil::ScriptedHttpClient>(testutil::Respond(200, "{}"));
//   ... code under test calls http->Do(ctx, req) ...
//   EXPECT_EQ(http->Requests().at(0).bearer_token, "key-1");
//
// Safe from many tasks at once; the answer runs without the client's lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/http_client.h"

namespace qm::testutil {

class ScriptedHttpClient final : public platform::HttpClient {
 public:
  using Answer = std::function<base::Result<platform::HttpResponse>(const base::Context&,
                                                                    const platform::HttpRequest&)>;

  // answer gives each request's outcome; empty answers 200 with no body.
  explicit ScriptedHttpClient(Answer answer = {}) : answer_(std::move(answer)) {}

  base::Result<platform::HttpResponse> Do(const base::Context& ctx,
                                          const platform::HttpRequest& req) override;

  // Replaces the answer for the requests that follow.
  void SetAnswer(Answer answer);
  // Every request so far, in order of arrival.
  std::vector<platform::HttpRequest> Requests() const;
  size_t Count() const;
  // Requests whose answer has not returned yet.
  size_t InFlight() const { return in_flight_.load(); }

 private:
  mutable std::mutex mu_;  // guards answer_ and requests_
  Answer answer_;
  std::vector<platform::HttpRequest> requests_;
  std::atomic<size_t> in_flight_{0};
};

// Answers every request with status, body and headers (name, value pairs).
ScriptedHttpClient::Answer Respond(int status, std::string body = "",
                                   std::vector<std::pair<std::string, std::string>> headers = {});

// Answers nothing until the request's context ends, then fails as the real
// client does: "http: <METHOD> <url>: <the context's error>".
ScriptedHttpClient::Answer NeverAnswer();

// Hands every request to client (a real one, to a local fake server), so a
// test can see what is in flight.
ScriptedHttpClient::Answer Forward(std::shared_ptr<platform::HttpClient> client);

}  // namespace qm::testutil
