// Local API under connection floods: while one of three loads holds the
// server's connections, a probe opens a fresh connection every 20 ms, asks
// GET /health and counts the answers that come within 1 s.
//
//   build/bench/conn_slots_bench heads    # 300 connections, each a half-sent head
//   build/bench/conn_slots_bench refused  # 400 connections looping refused requests
//   build/bench/conn_slots_bench idle     # 10,000 connections that send nothing
//   build/bench/conn_slots_bench idle 10  # seconds of probing (default 10)
//
// A head or refused-request connection the server closes is opened again at
// once, so that load lasts the whole run; an idle one that is closed stays
// closed, as an idle client's would. Prints the share of probes answered within 1 s,
// with p50 and p99 of the answered ones.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "services/daemon/internal/localapi/server.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Opens a non-blocking connection; -1 when out of descriptors.
int OpenNonBlocking(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The load: count connections, each sending payload once connected (empty:
// nothing) and reading to the end; with reopen every closed one is opened
// again.
void Load(int port, int count, const std::string& payload, bool reopen,
          const std::atomic<bool>& stop) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, bool> sent;  // fd -> payload written
  auto open_one = [&] {
    const int fd = OpenNonBlocking(port);
    if (fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    sent[fd] = false;
  };
  for (int i = 0; i < count; ++i) open_one();
  std::vector<epoll_event> events(1024);
  char buf[4096];
  while (!stop.load()) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      bool closed = (events[i].events & (EPOLLERR | EPOLLHUP)) != 0;
      if (!closed && (events[i].events & EPOLLIN)) {
        for (;;) {
          const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
          if (got > 0) continue;
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
          break;
        }
      }
      if (!closed && (events[i].events & EPOLLOUT) && !sent[fd]) {
        sent[fd] = true;
        if (!payload.empty()) ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
      }
      if (closed) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        sent.erase(fd);
        if (reopen) open_one();
      }
    }
  }
  for (const auto& [fd, _] : sent) ::close(fd);
  ::close(ep);
}

// One probe on a fresh connection: the time to a whole status line, or
// none when there was none within the limit.
std::optional<Clock::duration> Probe(int port, Clock::duration limit) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const int fd = OpenNonBlocking(port);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  bool sent = false;
  std::string got;
  std::optional<Clock::duration> answered;
  while (!answered) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (p.revents & (POLLERR | POLLHUP)) break;
    if (!sent) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
      sent = true;
      continue;
    }
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("\r\n") != std::string::npos) {
      if (got.starts_with("HTTP/1.1 2") || got.starts_with("HTTP/1.1 5")) {
        answered = Clock::now() - start;
      }
      break;
    }
  }
  ::close(fd);
  return answered;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "heads";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  localapi::State state;
  state.version = "1.0.0";
  auto server = localapi::New(0, state);
  if (auto r = server->StartPreRun(); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().message().c_str());
    return 1;
  }
  const int port = server->BoundPort();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  int count = 0;
  std::string payload;
  if (mode == "heads") {
    count = 300;
    payload = "GET /health HTTP/1.1\r\n" + host;  // the blank line never comes
  } else if (mode == "refused") {
    count = 400;
    payload = "GET /health HTTP/1.1\r\n" + host + "Origin: https://elsewhere.example\r\n\r\n";
  } else if (mode == "idle") {
    count = 10000;
  } else {
    std::fprintf(stderr, "mode: heads, refused or idle\n");
    return 2;
  }

  std::atomic<bool> stop{false};
  std::thread load([&] { Load(port, count, payload, mode != "idle", stop); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the load takes its places

  std::vector<Clock::duration> times;
  int probes = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto next = Clock::now() + std::chrono::milliseconds(20);
    ++probes;
    if (auto t = Probe(port, std::chrono::seconds(1))) times.push_back(*t);
    std::this_thread::sleep_until(next);
  }
  stop = true;
  load.join();
  static_cast<void>(server->Stop());

  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return times.empty() ? 0.0 : Ms(times[static_cast<size_t>(q * (times.size() - 1))]);
  };
  std::printf("%s: %zu/%d probes answered within 1 s (%.1f%%), p50 %.2f ms, p99 %.2f ms\n",
              mode.c_str(), times.size(), probes, 100.0 * times.size() / std::max(probes, 1),
              at(0.5), at(0.99));
  return 0;
}
