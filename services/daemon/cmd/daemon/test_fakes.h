// Tests only: an in-memory credential store and a fake cloud API for the
// registration and revocation requests, recording what they were sent.
//
// Only test files may include pkg/testutil: a test including this header
// includes "pkg/testutil/fake_http.h" before it.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/platform/http_client.h"
#include "services/daemon/internal/credstore/credstore.h"

namespace qm::cmd::testing {

// Holds at most one key, and a single mutex guards the key, the counters and the injected errors,
// so a test can read or change them while code on another thread uses the store.
class MemoryStore final : public credstore::Store {
 public:
  base::Result<void> Delete(const base::Context&) override {
    std::lock_guard lock(mu_);
    key_.reset();
    return {};
  }
  base::Result<std::string> Get(const base::Context&) override {
    std::lock_guard lock(mu_);
    // Counts every attempt, including those that then fail with the injected error or find no key.
    ++gets_;
    if (get_error_) return base::Fail(*get_error_);
    // An empty stored key is reported as not found, the same as no key at all, though Key() would
    // still return the empty string.
    if (!key_ || key_->empty()) return base::Fail(credstore::ErrCredentialNotFound);
    return *key_;
  }
  base::Result<void> Set(const base::Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    // An injected failure returns before anything changes: the old key stays and Sets() does not
    // rise, so that counter holds successful writes only.
    if (set_error_) return base::Fail(*set_error_);
    key_ = key;
    ++sets_;
    return {};
  }

  // Seeds the key directly: it is not counted in Sets() and works even after FailSets.
  void Put(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  std::optional<std::string> Key() const {
    std::lock_guard lock(mu_);
    return key_;
  }
  // The error stays in force for every later Get and takes precedence over a stored key; no method
  // here clears it.
  void FailGets(base::Error e) {
    std::lock_guard lock(mu_);
    get_error_ = std::move(e);
  }
  void FailSets(base::Error e) {
    std::lock_guard lock(mu_);
    set_error_ = std::move(e);
  }
  int Sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  int Gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> key_;
  std::optional<base::Error> get_error_;
  std::optional<base::Error> set_error_;
  int sets_ = 0;
  int gets_ = 0;
};

// One request the fake cloud received.
struct Received {
  std::string method;
  std::string target;  // as sent, escapes kept
  // Empty when the request carried no such header, as is content_type.
  std::string authorization;
  std::string content_type;
  std::string body;
};

// The cloud API's registration, revocation and ingest under "/api/v1". Each
// registration takes the next scripted answer (the last one repeats).
class FakeBFF {
 public:
  struct Answer {
    int status;
    std::string body;
  };

  FakeBFF() {
    auto record = [this](const httplib::Request& req) {
      // This lock ends when the lambda returns. Handlers must call record before locking mu_
      // themselves, because std::mutex is not recursive and a nested lock would deadlock.
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.target, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.body});
    };
    http_.server().Post("/api/v1/daemon/register",
                        [this, record](const httplib::Request& req, httplib::Response& res) {
                          record(req);
                          std::lock_guard lock(mu_);
                          // Copied, not referenced, because the pop below may destroy the front
                          // element. With nothing scripted, the answer is a 500.
                          Answer a = answers_.empty() ? Answer{500, "no answer"} : answers_.front();
                          // Scripted with {401, 200}, the first request gets 401 and pops it; the
                          // second and all later ones get 200, since a lone answer is never
                          // popped.
                          if (answers_.size() > 1) answers_.pop_front();
                          res.status = a.status;
                          res.set_content(a.body, "application/json");
                        });
    http_.server().Post("/api/v1/ingest/events",
                        [this, record](const httplib::Request& req, httplib::Response& res) {
                          // Recorded before the delay, so a test can see the request while its
                          // client is still waiting.
                          record(req);
                          std::chrono::milliseconds delay{};
                          {
                            std::lock_guard lock(mu_);
                            delay = ingest_delay_;
                          }
                          // Sleeps without holding mu_, otherwise the setters, Requests() and the
                          // other handlers would block for the whole delay. The status is read
                          // afterwards, so a SetIngestStatus made during the sleep applies to this
                          // answer.
                          std::this_thread::sleep_for(delay);
                          std::lock_guard lock(mu_);
                          res.status = ingest_status_;
                          res.set_content("{}", "application/json");
                        });
    // Card lookups are recorded and answered as a proxy's 404 would be.
    http_.server().Get(R"(/api/v1/cards/(.*))",
                       [record](const httplib::Request& req, httplib::Response& res) {
                         record(req);
                         res.status = 404;
                       });
    http_.server().Delete(R"(/api/v1/daemons/(.*))",
                          [this, record](const httplib::Request& req, httplib::Response& res) {
                            record(req);
                            std::lock_guard lock(mu_);
                            res.status = delete_status_;
                            // By default the reply is a bare 204 with neither body nor content
                            // type.
                            if (!delete_body_.empty()) res.set_content(delete_body_, "text/plain");
                          });
    // Started last, once every route is registered.
    http_.Start();
  }

  std::string URL() const { return http_.URL("/api/v1"); }
  // Replaces whatever is left of an earlier script; an empty list brings back the 500 answer.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  void SetIngestStatus(int s) {
    std::lock_guard lock(mu_);
    ingest_status_ = s;
  }
  // Each ingest answer comes this late (past the client's limit: a cloud
  // that hangs).
  void SetIngestDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    ingest_delay_ = d;
  }
  void SetDeleteStatus(int s, std::string body = "") {
    std::lock_guard lock(mu_);
    delete_status_ = s;
    delete_body_ = std::move(body);
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Matches the whole target exactly, so path needs the "/api/v1" prefix and any query or escapes
  // as sent. Filters a snapshot from Requests(), which takes the lock itself; locking here too
  // would deadlock.
  std::vector<Received> At(const std::string& path) const {
    std::vector<Received> out;
    for (auto& r : Requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }
  std::vector<Received> Of(const std::string& method) const {
    std::vector<Received> out;
    for (auto& r : Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

 private:
  testutil::FakeHttpServer http_;
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  int delete_status_ = 204;
  std::string delete_body_;
  int ingest_status_ = 200;
  std::chrono::milliseconds ingest_delay_{};
  std::vector<Received> received_;
};

// A listener that never accepts: connections complete in the kernel's
// backlog and no answer ever comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays zero from the initialiser above, which makes the kernel pick a free one at
    // bind.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static_cast<void>(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    static_cast<void>(::listen(fd_, 16));
    // Reads back the port the kernel chose, in network byte order, for URL() to use.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The "auth_status" the local API's /health on port answers ("" when none).
inline std::string HealthAuthStatus(int port) {
  auto client = platform::NewHttpClient();
  // Bounds the request at five seconds, so a server that does not answer yields "" instead of
  // hanging the test.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto resp = client->Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
  cancel();
  if (!resp) return "";
  auto tree = base::json::Parse(resp->body);
  // A failed request, a body that is not a JSON object and a missing or non-string field all give
  // "", so callers cannot tell them apart. The HTTP status is not checked here.
  if (!tree || !tree->is_object()) return "";
  const auto* status = tree->as_object().if_contains("auth_status");
  return status && status->is_string() ? std::string(status->as_string()) : "";
}

}  // namespace qm::cmd::testing
