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

#include <functional>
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

 private:
  mutable std::mutex mu_;  // guards answer_ and requests_
  Answer answer_;
  std::vector<platform::HttpRequest> requests_;
};

// Answers every request with status, body and headers (name, value pairs).
ScriptedHttpClient::Answer Respond(int status, std::string body = "",
                                   std::vector<std::pair<std::string, std::string>> headers = {});

// Answers nothing until the request's context ends, then fails as the real
// client does: "http: <METHOD> <url>: <the context's error>".
ScriptedHttpClient::Answer NeverAnswer();

}  // namespace qm::testutil
