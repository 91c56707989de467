// A plain-socket HTTP/1.1 client for the local API's tests and benchmark:
// every byte of the request is the test's (repeated or odd Host and Origin
// headers, raw targets), and an answer is read exactly as sent, so a closed
// connection without an answer shows as such.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/text.h"

namespace qm::localapi::testing {

struct Answer {
  bool answered = false;  // false: the connection closed (or stalled) without a byte
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names without regard to case).
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (base::EqualFoldAscii(n, name)) return v;
    }
    return std::nullopt;
  }
};

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer; a HEAD answer has no body whatever Content-Length says.
  Answer Read(bool head = false, int timeout_ms = 10000) {
    Answer a;
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome(timeout_ms)) return a;
    }
    const size_t header_end = pending_.find("\r\n\r\n");
    std::string_view head_text = std::string_view(pending_).substr(0, header_end);
    const size_t line_end = head_text.find("\r\n");
    const std::string_view status_line = head_text.substr(0, line_end);
    if (status_line.size() >= 12) a.status = std::stoi(std::string(status_line.substr(9, 3)));
    size_t length = 0;
    if (line_end != std::string_view::npos) {
      std::string_view rest = head_text.substr(line_end + 2);
      while (!rest.empty()) {
        const size_t eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string name(line.substr(0, colon));
          std::string value(base::TrimSpace(line.substr(colon + 1)));
          if (base::EqualFoldAscii(name, "Content-Length")) length = std::stoul(value);
          a.headers.emplace_back(std::move(name), std::move(value));
        }
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 2);
      }
    }
    if (head) length = 0;
    const size_t body_start = header_end + 4;
    while (pending_.size() < body_start + length) {
      if (!ReadSome(timeout_ms)) break;
    }
    a.answered = true;
    a.body = pending_.substr(body_start, length);
    pending_.erase(0, std::min(pending_.size(), body_start + length));
    return a;
  }

  // Whether the server closed the connection (10 s at most) without sending
  // anything more.
  bool ClosedWithoutAnswer() {
    while (ReadSome(10000)) {
    }
    return pending_.empty() && closed_;
  }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// A request with the usual headers: Host 127.0.0.1:<port> unless extra names
// one (an empty value sends none), Content-Length for a body.
inline std::string RequestText(std::string_view method, std::string_view target, int port,
                               const std::vector<std::pair<std::string, std::string>>& extra = {},
                               std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool host_given = false;
  for (const auto& [name, value] : extra) host_given |= base::EqualFoldAscii(name, "Host");
  if (!host_given) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : extra) {
    if (!value.empty() || !base::EqualFoldAscii(name, "Host")) text += name + ": " + value + "\r\n";
  }
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// One request on a connection of its own.
inline Answer Call(int port, std::string_view method, std::string_view target,
                   const std::vector<std::pair<std::string, std::string>>& extra = {},
                   std::string_view body = {}) {
  Connection c(port);
  c.Send(RequestText(method, target, port, extra, body));
  return c.Read(method == "HEAD");
}

}  // namespace qm::localapi::testing
