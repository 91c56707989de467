/*
 * Runs one request and one answer over a fresh Unix-domain connection, under limits of time and
 * size. Exchange sets the order: Connect dials and checks the peer's user id, WriteAll sends the
 * request line, and DecodeBounded reads up to the end of the first JSON value and converts it. The
 * owner check has to come before the first write. The sockets are non-blocking, and SocketWaiter
 * does the waiting for all three steps so that a context's end interrupts each of them. Failed
 * socket steps carry a NetOpError, which IsScanTransient later finds beneath the added messages.
 */
#include "services/daemon/internal/collectionclient/collectionclient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "services/daemon/internal/install/install.h"

namespace qm::collectionclient {

namespace {

using namespace std::chrono_literals;

// These cover connecting only. Exchange starts its own deadline after Connect has returned, so
// with the default limits a scan can take 5 s + 75 s = 80 s.
constexpr base::Duration kProbeConnectLimit = 2s;
constexpr base::Duration kExchangeConnectLimit = 5s;
// How long to wait before connecting again when the helper's backlog is full.
constexpr base::Duration kBacklogRetry = 10ms;

// Gives the failure twice: as text, such as "read unix /x: i/o timeout", and as a NetOpError that
// code can test without reading the text.
base::Error NetError(std::string_view op, const std::string& path, std::string reason,
                     bool timeout) {
  return base::Error::WithDetail(fmt::format("{} unix {}: {}", op, path, reason),
                                 NetOpError{std::string(op), timeout});
}

// Waits on one socket until it is ready or a context ends; the context's
// clock wakes the wait through an eventfd, so a FakeClock's deadline ends
// it too.
class SocketWaiter {
 public:
  // Keeps a reference to ctx and borrows fd, so both must outlive the waiter. The callback holds
  // this, so the object has to stay where it was built.
  SocketWaiter(const base::Context& ctx, int fd)
      : ctx_(ctx), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd") {
    wake_on_end_ = ctx_.AfterCancel([this] {
      // An eventfd takes exactly eight bytes per write. Nobody reads the counter back, so it stays
      // non-zero and each later poll returns at once, which suits a context that has ended for
      // good.
      uint64_t one = 1;
      static_cast<void>(::write(wake_.Get(), &one, sizeof one));
    });
  }

  // Empty when fd is ready for events; else why not: "i/o timeout" for a
  // passed deadline, the context's text for a cancellation, the poll error.
  std::optional<std::pair<std::string, bool>> Wait(short events) {
    while (true) {
      // Looked at before each poll, so an ended context wins even when the socket is ready too.
      if (auto end = Ended()) return end;
      pollfd fds[2] = {{fd_, events, 0}, {wake_.Get(), POLLIN, 0}};
      int n = ::poll(fds, wake_.Valid() ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::pair{base::StrError(errno), false};
      }
      // Errors and hang-ups count as ready, since poll reports them unasked; the caller's next
      // socket call then finds the cause. When only the eventfd woke the poll, revents is 0 and
      // the loop goes back to Ended().
      if (fds[0].revents != 0) return std::nullopt;
    }
  }

  // The bool is NetOpError's timeout flag: true for a passed deadline, false for a cancellation.
  // IsScanTransient relies on that difference.
  std::optional<std::pair<std::string, bool>> Ended() const {
    auto err = ctx_.Err();
    if (!err) return std::nullopt;
    if (base::Is(*err, base::ErrDeadlineExceeded))
      return std::pair{std::string("i/o timeout"), true};
    return std::pair{err->message(), false};
  }

 private:
  const base::Context& ctx_;
  int fd_;
  base::UniqueFd wake_;
  // Declared after wake_ and so destroyed before it, which puts the end of the registration ahead
  // of the closing of the descriptor its callback writes to.
  base::Context::Registration wake_on_end_;
};

// Returns a connected, non-blocking socket. The time limit is set once outside the loop, so all
// retries share it.
base::Result<base::UniqueFd> Dial(const base::Context& parent, const std::string& path,
                                  base::Duration limit, base::Clock& clock) {
  auto [ctx, cancel] = base::WithTimeout(parent, limit, clock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold a terminating zero. It has 108 bytes on Linux, so the longest path
  // accepted is 107; the zeroed addr supplies the terminator.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Fail(NetError("dial", path, "connect: " + base::StrError(EINVAL), false));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  while (true) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), path);
    if (!fd.Valid())
      return base::Fail(NetError("dial", path, "socket: " + base::StrError(errno), false));
    SocketWaiter waiter(ctx, fd.Get());
    // A local connect often succeeds at once without any waiting, so an already cancelled call
    // would get through without this check.
    if (auto end = waiter.Ended())
      return base::Fail(NetError("dial", path, end->first, end->second));
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // For a Unix-domain socket EAGAIN means that the listener's queue is full and no connect is
    // under way. There is nothing to poll for, so the loop sleeps and starts over with a new
    // socket.
    if (errno == EAGAIN) {
      // False means that ctx ended during the sleep, so Ended() has a reason to give.
      if (!base::SleepFor(ctx, kBacklogRetry, clock)) {
        auto end = waiter.Ended();
        return base::Fail(NetError("dial", path, end->first, end->second));
      }
      continue;
    }
    if (errno != EINPROGRESS) {
      return base::Fail(NetError("dial", path, "connect: " + base::StrError(errno), false));
    }
    if (auto end = waiter.Wait(POLLOUT))
      return base::Fail(NetError("dial", path, end->first, end->second));
    // A socket becomes writable when a pending connect fails as well as when it succeeds; SO_ERROR
    // tells which.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      return base::Fail(NetError("dial", path, "connect: " + base::StrError(so_error), false));
    }
    return fd;
  }
}

// Connects and checks the owner, with the connect message of each failure.
base::Result<base::UniqueFd> Connect(const Client& c, const base::Context& ctx,
                                     base::Duration limit) {
  base::Clock& clock = c.clock ? *c.clock : base::RealClock();
  auto fd = Dial(ctx, c.socket_path, limit, clock);
  if (!fd) {
    // The new text goes on top while the dial error stays beneath it, so IsScanTransient still
    // recognises a failed connect.
    return base::Fail(base::WrapMessage(
        fmt::format("connect to helper: {} (is the helper installed?)", fd.error().message()),
        fd.error()));
  }
  // Asks about the connected socket, not the file at the path, so the answer belongs to the very
  // peer that would get the request.
  auto owner = c.peer_uid(fd->Get());
  if (!owner) {
    return base::Fail(base::Wrapf(base::Wrap(owner.error(), "cannot read the helper socket owner"),
                                  "helper socket {}", c.socket_path));
  }
  const uid_t me = ::getuid();
  // Returning here closes the connection with nothing sent. The error has no NetOpError, so it
  // does not count as transient.
  if (*owner != me) {
    return base::Fail(base::Errorf(
        "helper socket {}: helper socket is owned by uid {}, not this user (uid {}): refusing to "
        "trust it",
        c.socket_path, *owner, me));
  }
  return fd;
}

// Sends all of data, going on from wherever a short send stopped: if 600 of 1000 bytes are taken,
// the next round offers the other 400.
base::Result<void> WriteAll(SocketWaiter& waiter, int fd, const std::string& path,
                            std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a helper that has hung up would raise SIGPIPE, which by default ends
    // the process; with it the call fails with EPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN)
      return base::Fail(NetError("write", path, base::StrError(errno), false));
    if (auto end = waiter.Wait(POLLOUT))
      return base::Fail(NetError("write", path, end->first, end->second));
  }
  return {};
}

// Tracks where the first JSON value of a byte stream ends, without parsing
// it: strings, escapes and nesting depth are enough to know when to stop
// reading; the parser judges the text afterwards.
class ValueEnd {
 public:
  // Feeds bytes; true once the first value is complete.
  bool Feed(std::string_view bytes) {
    // State carries over between calls, so each byte must be fed once and in order. Bytes after
    // the end of the value are not looked at.
    for (char c : bytes) {
      if (Step(c)) return complete_ = true;
    }
    return false;
  }
  // At the end of input a bare number or word is complete too.
  bool CompleteAtEnd() const { return complete_ || scalar_; }
  bool Started() const { return started_; }

 private:
  // Returns true at the byte that shows the value has ended. In {"a":"}"} the first brace sets the
  // depth to 1, the one inside the string is passed over, and the last brings the depth back to 0.
  bool Step(char c) {
    if (!started_) {
      if (base::IsAsciiSpace(c)) return false;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        in_string_ = true;
      } else {
        scalar_ = true;
      }
      return false;
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        // At depth 0 the string is the whole value; deeper down its closing quote ends only a
        // member.
        return depth_ == 0;
      }
      return false;
    }
    if (scalar_) {
      // A number or word has no closing mark of its own, so the next delimiter ends it. In "12 "
      // that is the blank; a lone 12 at the end of input is settled by CompleteAtEnd.
      return base::IsAsciiSpace(c) || c == ',' || c == ']' || c == '}' || c == '{' || c == '[' ||
             c == '"';
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Braces and brackets share one counter, so [} also counts as ended. The parser rejects it
      // later.
      return --depth_ == 0;
    }
    return false;
  }

  bool started_ = false;
  bool complete_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool scalar_ = false;
  int depth_ = 0;
};

// The answer as read; cards and the time are checked after.
struct ScanResponseJSON {
  // Kept undecoded because JSON keys are strings; ToResponse turns them into integer ids and
  // checks the counts.
  base::json::value cards;
  std::string captured_at;
  std::string error;
  std::string version;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("cards", &ScanResponseJSON::cards),
                      Field("captured_at", &ScanResponseJSON::captured_at),
                      Field("error", &ScanResponseJSON::error),
                      Field("version", &ScanResponseJSON::version)};
  }
};

// Fails on the first bad member, so a caller never gets a partly filled response. An empty
// captured_at leaves the zero time.
base::Result<ScanResponse> ToResponse(const ScanResponseJSON& in) {
  ScanResponse out;
  out.error = in.error;
  out.version = in.version;
  if (!in.captured_at.empty()) {
    auto t = base::ParseRFC3339(in.captured_at);
    if (!t) return base::Fail(base::Wrap(t.error(), "json: captured_at"));
    out.captured_at = *t;
  }
  // A missing or null cards member yields an empty map, which is what a version answer looks like.
  if (in.cards.is_null()) return out;
  const auto* cards = in.cards.if_object();
  if (!cards) return base::Fail(base::Error("json: cards: not an object"));
  for (const auto& kv : *cards) {
    std::string_view key = kv.key();
    int64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // from_chars stops quietly at the first character it cannot use: "12a" yields 12 with end
    // short of the key's end. Comparing end catches that, while ec catches "abc" and numbers too
    // large for int64_t.
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
      return base::Fail(base::Errorf("json: cards: key {} is not an arena id", base::Quote(key)));
    }
    const auto& v = kv.value();
    if (v.is_int64()) {
      out.cards[id] = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= INT64_MAX) {
      // A count may come back as unsigned; it is taken up to INT64_MAX. Larger values and
      // fractions such as 1.5 fall through to the error.
      out.cards[id] = static_cast<int64_t>(v.get_uint64());
    } else {
      return base::Fail(base::Errorf("json: cards[{}]: not an integer count", key));
    }
  }
  return out;
}

// Reads one JSON value within budget bytes and decodes it.
base::Result<ScanResponse> DecodeBounded(SocketWaiter& waiter, int fd, const std::string& path,
                                         size_t budget) {
  std::string data;
  ValueEnd end;
  bool complete = false;
  while (!complete && data.size() < budget) {
    if (auto ended = waiter.Wait(POLLIN)) {
      return base::Fail(NetError("read", path, ended->first, ended->second));
    }
    const size_t old = data.size();
    // Grows by at most 64 KiB and never beyond the budget. With 65536 allowed and 65000 held, room
    // for 536 more is made.
    data.resize(old + std::min<size_t>(64 << 10, budget - old));
    ssize_t n = ::recv(fd, data.data() + old, data.size() - old, 0);
    if (n < 0) {
      // Removes the room just added, whose zero bytes would otherwise become part of the answer.
      data.resize(old);
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(NetError("read", path, base::StrError(errno), false));
    }
    data.resize(old + static_cast<size_t>(n));
    // The helper closed its end. Nothing but white space reads as "EOF", a value broken off as
    // "unexpected EOF", and a bare number or word as complete.
    if (n == 0) {
      if (!end.Started()) return base::Fail(base::Error("EOF"));
      if (!end.CompleteAtEnd()) return base::Fail(base::Error("unexpected EOF"));
      complete = true;
      break;
    }
    // Only the new bytes go in, as the earlier ones have been counted already.
    complete = end.Feed(std::string_view(data).substr(old));
  }
  // Reached only with the budget used up and the value still open; one that ends exactly on the
  // last allowed byte is accepted.
  if (!complete) {
    return base::Fail(base::Errorf("helper response exceeds {} bytes: unexpected EOF", budget));
  }
  // Takes the first value and leaves alone whatever arrived behind it in the same read.
  auto value = base::json::ParseFirst(data);
  if (!value) return base::Fail(value.error());
  ScanResponseJSON record;
  if (auto decoded = base::json::DecodeValue(*value, record); !decoded) {
    return base::Fail(decoded.error());
  }
  return ToResponse(record);
}

}  // namespace

base::Result<uid_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    // Saved first, because the calls that build the message may change errno.
    const int err = errno;
    return base::Fail(base::Error::WithDetail(
        fmt::format("getsockopt SO_PEERCRED: {}", base::StrError(err)), base::Errno{err}));
  }
  return cred.uid;
}

bool Client::IsHelperRunning(const base::Context& ctx) const {
  // The temporary result owns the socket, so the probe's connection closes at the end of this
  // statement.
  return Connect(*this, ctx, kProbeConnectLimit).has_value();
}

// The version flag picks the deadline, the size budget and the error texts; connecting and
// exchanging run the same way for both kinds.
base::Result<ScanResponse> Client::Exchange(const base::Context& parent, const ScanRequest& req,
                                            bool version) const {
  auto fd = Connect(*this, parent, kExchangeConnectLimit);
  if (!fd) return base::Fail(fd.error());
  base::Clock& c = clock ? *clock : base::RealClock();
  // One deadline covers both writing and reading, so a helper that sends a byte now and then
  // cannot prolong the call.
  auto [ctx, cancel] = base::WithTimeout(parent, version ? timeout : scan_timeout, c);
  SocketWaiter waiter(ctx, fd->Get());
  if (auto sent = WriteAll(waiter, fd->Get(), socket_path, base::json::Encode(req) + "\n"); !sent) {
    return base::Fail(
        base::Wrap(sent.error(), version ? "send version request" : "send scan request"));
  }
  auto answer = DecodeBounded(waiter, fd->Get(), socket_path,
                              version ? kMaxVersionResponseBytes : kMaxScanResponseBytes);
  if (!answer) {
    return base::Fail(
        base::Wrap(answer.error(), version ? "decode version response" : "decode response"));
  }
  // A well-formed answer can still report a failure. It becomes an error without NetOpError, so it
  // is not transient.
  if (!answer->error.empty()) {
    return base::Fail(base::Errorf("helper error: {}", base::Quote(answer->error)));
  }
  return answer;
}

base::Result<std::string> Client::Version(const base::Context& ctx) const {
  auto answer = Exchange(ctx, {.pid = 0, .op = "version", .purpose = ""}, true);
  if (!answer) return base::Fail(answer.error());
  return answer->version;
}

base::Result<ScanResponse> Client::Scan(const base::Context& ctx, int64_t pid) const {
  // Empty op and purpose are left out of the text, so process 42 is asked for with {"pid":42}.
  return Exchange(ctx, {.pid = pid, .op = "", .purpose = ""}, false);
}

base::Result<ScanResponse> Client::ScanForSync(const base::Context& ctx, int64_t pid) const {
  return Exchange(ctx, {.pid = pid, .op = "", .purpose = "user_sync"}, false);
}

Client New() { return New(install::Identity(install::Channel).helper_socket_path); }

Client New(std::string socket_path) {
  Client c;
  c.socket_path = std::move(socket_path);
  return c;
}

bool IsScanTransient(const std::optional<base::Error>& err) {
  if (!err) return false;
  // Goes by the attached detail, not the wording, and finds it beneath messages added by callers.
  // A write that timed out is not transient, nor is a read that was cancelled or reset.
  const NetOpError* op = err->As<NetOpError>();
  if (!op) return false;
  return op->op == "dial" || (op->op == "read" && op->timeout);
}

}  // namespace qm::collectionclient
