// HTTP server layer: a small GET answered over one kept-alive connection,
// and over a fresh connection per request with and without the same-user
// check (what the owner lookup adds at accept); the owner lookup alone by
// socket diagnostics and by /proc/net. Request benchmarks give p50 and p99
// in microseconds beside the mean.
//
//   build/bench/http_server_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/platform/http_server.h"
#include "pkg/platform/socket_owner.h"

namespace {

using qm::platform::HttpServer;
using qm::platform::HttpServerOptions;

// HTTP/1.1 with no Connection header keeps the connection open by default, which lets one
// descriptor serve RoundTrip again and again.
constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Gives the caller a blocking loopback socket to close, or -1 when the connect fails.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With Nagle's algorithm off, a small request is not held back for an earlier acknowledgement, a
  // wait that would otherwise count as server latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request and reads one answer whose body ends with "}\n".
bool RoundTrip(int fd) {
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it SIGPIPE
  // would end the whole process.
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) return false;
  char buf[1024];
  std::string got;
  // TCP may deliver the answer in pieces, so the tail of what has gathered is tested after each
  // read. Header lines end in "\r\n" and cannot match early.
  while (!got.ends_with("}\n")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A served listener and its Run task.
struct Served {
  explicit Served(bool same_user_only) : server(Answer, Options(same_user_only)) {
    auto l = qm::platform::TcpListener::Listen("127.0.0.1", 0);
    // Read before the next line moves the listener into the server.
    port = l->Port();
    server.Serve(std::move(*l));
    task = qm::base::StartTask(
        "bench-serve", {}, [this](std::stop_token) { static_cast<void>(server.Run(run.first)); });
  }
  ~Served() {
    // Cancel comes before join: Run is given this context, and joining first would wait on a task
    // not yet told to stop. Both happen while the members the task uses still exist.
    run.second();
    task.join();
  }

  static void Answer(const qm::platform::ServerRequest&, qm::platform::ResponseWriter& w) {
    w.Headers().Set("Content-Type", "application/json");
    // RoundTrip stops at these last two characters; a body with another ending would leave it
    // blocked in recv.
    w.Write("{\"status\":\"ok\"}\n");
  }
  static HttpServerOptions Options(bool same_user_only) {
    HttpServerOptions o;
    o.same_user_only = same_user_only;
    return o;
  }

  HttpServer server;
  int port = 0;
  // Initialized before the constructor body runs, so the context is ready when the task starts.
  std::pair<qm::base::Context, qm::base::CancelFunc> run =
      qm::base::WithCancel(qm::base::Context::Background());
  std::jthread task;
};

// Sorts the caller's samples in place; with no samples it sets no counters.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 200 samples this takes index 198; with 10 it takes index 9, the slowest.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_KeptAliveRequest(benchmark::State& state) {
  Served s(/*same_user_only=*/true);
  // Connecting once before the loop keeps connection setup out of the repeated work.
  const int fd = Connect(s.port);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RoundTrip(fd)) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ::close(fd);
  Percentiles(state, micros);
}
BENCHMARK(BM_KeptAliveRequest);

void BM_FreshConnectionRequest(benchmark::State& state) {
  Served s(/*same_user_only=*/state.range(0) != 0);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = Connect(s.port);
    const bool ok = fd >= 0 && RoundTrip(fd);
    // The sample spans connect, request and answer. The close below falls outside it but inside
    // the benchmark's own iteration time, so the mean includes it.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    ::close(fd);
    if (!ok) {
      state.SkipWithError("no answer");
      break;
    }
  }
  Percentiles(state, micros);
}
// The two runs differ only in the option, so their difference is what the check adds.
BENCHMARK(BM_FreshConnectionRequest)->ArgName("same_user_only")->Arg(0)->Arg(1);

void PeerOwner(benchmark::State& state, bool by_proc) {
  using qm::platform::detail::TcpEndpoint;
  // The check is off here so the server does no owner lookup of its own beside the measured one.
  Served s(/*same_user_only=*/false);
  const int fd = Connect(s.port);
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // getsockname overwrote len with the size it filled in; left so, it would cap the second address
  // at the first one's size.
  len = sizeof remote;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len);
  const TcpEndpoint l = *TcpEndpoint::FromSockaddr(local);
  const TcpEndpoint r = *TcpEndpoint::FromSockaddr(remote);
  for (auto _ : state) {
    auto owner = by_proc ? qm::platform::detail::PeerOwnerByProcNet(l, r)
                         : qm::platform::detail::PeerOwnerBySockDiag(l, r);
    if (!owner) {
      state.SkipWithError(owner.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*owner);
  }
  ::close(fd);
}
void BM_PeerOwnerBySockDiag(benchmark::State& state) { PeerOwner(state, false); }
void BM_PeerOwnerByProcNet(benchmark::State& state) { PeerOwner(state, true); }
BENCHMARK(BM_PeerOwnerBySockDiag);
BENCHMARK(BM_PeerOwnerByProcNet);

}  // namespace

BENCHMARK_MAIN();
