// FakeHttpServer: a local HTTP server for tests (cpp-httplib on 127.0.0.1,
// a free port, its own thread), standing in for the cloud API, the sign-in
// service or the crash-report service.
//
//   testutil::FakeHttpServer fake;
//   fake.server().Post("/v1/ingest", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("{}", "application/json");
//   });
//   fake.Start();
//   ... client->Do(ctx, {.url = fake.URL("/v1/ingest")}) ...
//
// Register every handler before Start(): the server reads them unlocked.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace qm::testutil {

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();  // stops the server and joins its thread
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds a free port on 127.0.0.1 and serves until Stop; returns once the
  // server accepts connections. Fails the test when it cannot bind.
  void Start();
  // Stops serving; idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const;
  // Requests received so far (counted before routing, so unanswered ones too).
  int RequestCount() const { return requests_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

// An address on the loopback where nothing listens: a request to it is
// refused at once ("http://127.0.0.1:<port>").
std::string ClosedURL();

}  // namespace qm::testutil
