/*
 * Records each request and then produces its outcome from a replaceable function. Do stores the
 * request and copies the current answer under the lock, then runs the copy unlocked, so a blocked
 * answer holds up neither other requests nor the test's own calls. The free functions build
 * answers to pass to the constructor or SetAnswer.
 */
#include "pkg/testutil/scripted_http.h"

namespace qm::testutil {

base::Result<platform::HttpResponse> ScriptedHttpClient::Do(const base::Context& ctx,
                                                            const platform::HttpRequest& req) {
  // Copying the std::function also copies what it captured by value, so an answer that must
  // remember something between requests has to keep it behind a reference or shared pointer.
  Answer answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    answer = answer_;
  }
  if (!answer) {
    return platform::HttpResponse{.status = 200, .headers = {}, .body = {}, .url = req.url};
  }
  // The request is recorded before this count rises, so a test that waits for a blocked request
  // should poll InFlight rather than Count.
  ++in_flight_;
  // The destructor lowers the count however the answer ends, by a return or by an exception.
  struct Landed {
    std::atomic<size_t>& n;
    ~Landed() { --n; }
  } landed{in_flight_};
  return answer(ctx, req);
}

void ScriptedHttpClient::SetAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<platform::HttpRequest> ScriptedHttpClient::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedHttpClient::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

ScriptedHttpClient::Answer Respond(int status, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  return [status, body = std::move(body), headers = std::move(headers)](
             const base::Context&,
             const platform::HttpRequest& req) -> base::Result<platform::HttpResponse> {
    platform::HttpResponse resp{.status = status, .headers = {}, .body = body, .url = req.url};
    for (const auto& [name, value] : headers) resp.headers.Add(name, value);
    return resp;
  };
}

ScriptedHttpClient::Answer NeverAnswer() {
  return [](const base::Context& ctx,
            const platform::HttpRequest& req) -> base::Result<platform::HttpResponse> {
    // Err is dereferenced below, so the wait has to come first: the context has an error to give
    // only once it has ended.
    ctx.Wait();
    return base::Fail(base::Wrapf(*ctx.Err(), "http: {} {}", req.method, req.url));
  };
}

ScriptedHttpClient::Answer Forward(std::shared_ptr<platform::HttpClient> client) {
  // The captured pointer keeps the client alive for as long as any copy of this answer exists,
  // including one still running after SetAnswer replaced it.
  return [client = std::move(client)](const base::Context& ctx, const platform::HttpRequest& req) {
    return client->Do(ctx, req);
  };
}

}  // namespace qm::testutil
