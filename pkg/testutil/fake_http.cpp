#include "pkg/testutil/fake_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "pkg/testutil/testutil.h"

namespace qm::testutil {

FakeHttpServer::FakeHttpServer() {
  // Without it a kept-alive connection manages about 23 requests a second.
  server_.set_tcp_nodelay(true);
  server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    requests_.fetch_add(1);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

void FakeHttpServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "fake HTTP server: cannot bind 127.0.0.1";
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  ASSERT_TRUE(WaitFor([this] { return server_.is_running(); }, std::chrono::seconds(10)))
      << "fake HTTP server did not start";
}

void FakeHttpServer::Stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string FakeHttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ClosedURL() {
  // A port the kernel hands out and that is closed again: nothing listens
  // there until the kernel reuses it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace qm::testutil
