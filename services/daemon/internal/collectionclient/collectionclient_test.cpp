/*
 * Drives the real client over real Unix sockets against a scripted helper that runs on its own
 * thread. FakeHelper accepts connections and hands each to a function; Answering builds on it with
 * a fixed reply and a record of the requests. Tests of deadlines put a FakeClock in the client and
 * use latches to learn how far the two sides have come before moving time. The expected error
 * texts are spelled out in most cases, so a change of wording in the client shows up here.
 */
#include "services/daemon/internal/collectionclient/collectionclient.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"
#include "services/daemon/internal/install/install.h"

namespace qm::collectionclient {
namespace {

using namespace std::chrono_literals;
using testutil::FailsWith;
using testutil::FailsWithPrefix;

// A stand-in helper on a temporary socket: each connection is handed to
// serve(fd), one at a time, on the helper's own thread.
class FakeHelper {
 public:
  using ServeFunc = std::function<void(int fd)>;

  // Binds and listens before the constructor returns, so a client can connect at once even if the
  // thread has not reached accept yet.
  explicit FakeHelper(ServeFunc serve) : serve_(std::move(serve)) {
    path_ = (dir_ / "helper.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    thread_ = std::jthread([this] {
      while (true) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop: the destructor's shutdown makes accept4 fail.
        if (fd < 0) return;
        serve_(fd);
        ::close(fd);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, the join waits for the thread to leave,
  // and only then is the descriptor closed. A serve function still running must return first, so
  // clients have to be finished by now.
  ~FakeHelper() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  const std::string& path() const { return path_; }

  // A null clock leaves the client on the real one.
  Client MakeClient(base::Clock* clock = nullptr) const {
    Client c = New(path_);
    c.clock = clock;
    return c;
  }

 private:
  testutil::TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  ServeFunc serve_;
  std::jthread thread_;
};

// Reads the request line (through its line feed).
std::string ReadLine(int fd) {
  // Reads single bytes so that nothing after the line feed is taken from the socket. If the client
  // closes early, the part read so far is returned.
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // Gives up quietly, since a client that has reached its size budget closes while the reply is
    // still being sent.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits for the client to close its end.
void WaitForClose(int fd) {
  char buf[256];
  // Blocks until recv returns 0 or fails; what arrives meanwhile is thrown away.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Answers every request with answer; records the request lines.
struct Answering {
  // With keep_open the connection stays up after the reply, so the client has to notice the end of
  // the value by itself instead of waiting for end of input.
  explicit Answering(std::string answer, bool keep_open = false)
      : helper([this, answer = std::move(answer), keep_open](int fd) {
          {
            // The request is recorded before the reply goes out, so a client that has its answer
            // can rely on finding the request in the list.
            std::lock_guard lock(mu);
            requests.push_back(ReadLine(fd));
          }
          SendAll(fd, answer);
          if (keep_open) WaitForClose(fd);
        }) {}
  // Returns a copy made under the lock, as the helper's thread may still be adding.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<std::string> requests;
  // Must stay the last member: its thread uses mu and requests, so it has to start after them and
  // be joined before they are destroyed.
  FakeHelper helper;
};

const base::Context kBg = base::Context::Background();

TEST(CollectionClient, RequestsAreOneCompactLineEach) {
  // One reply serves all three calls, because a scan accepts an answer without cards.
  Answering a(R"({"version":"1.4.0"})");
  Client c = a.helper.MakeClient();
  EXPECT_THAT(c.Version(kBg), testutil::HoldsJson(R"("1.4.0")"));
  EXPECT_TRUE(c.Scan(kBg, 42).has_value());
  EXPECT_TRUE(c.ScanForSync(kBg, 42).has_value());
  // A pid of 0 is written out, while an empty op or purpose is dropped. The list also shows that
  // each call sent one request, in call order.
  EXPECT_EQ(a.Requests(), (std::vector<std::string>{R"({"pid":0,"op":"version"})"
                                                    "\n",
                                                    R"({"pid":42})"
                                                    "\n",
                                                    R"({"pid":42,"purpose":"user_sync"})"
                                                    "\n"}));
}

TEST(CollectionClient, ScanAnswerDecodes) {
  // The unknown member extra must not make decoding fail.
  Answering a(R"({"cards":{"1":4,"70000":1},"captured_at":"2026-12-15T05:39:02Z","extra":[1]})");
  auto scan = a.helper.MakeClient().ScanForSync(kBg, 7);
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  EXPECT_EQ(scan->cards, (std::map<int64_t, int64_t>{{1, 4}, {70000, 1}}));
  EXPECT_EQ(base::FormatRFC3339UTC(scan->captured_at), "2026-12-15T05:39:02Z");
}

TEST(CollectionClient, AnswersAndTheirResults) {
  struct Case {
    const char* name;
    std::string answer;
    bool keep_open;
    testutil::ResultMatch want;
  };
  // As long as the whole budget by itself. With the 14 characters around it the answer has 65550
  // bytes, so the budget runs out inside the string.
  const std::string big_string = std::string(kMaxVersionResponseBytes, 'x');
  const Case cases[] = {
      {"version answer without version", "{}", false, testutil::HoldsJson(R"("")")},
      {"answer kept open after the value", R"({"version":"2"})", true,
       testutil::HoldsJson(R"("2")")},
      {"data after the value is ignored", R"({"version":"3"} trailing junk)", false,
       testutil::HoldsJson(R"("3")")},
      {"helper's own error", R"({"error":"game \"MTGA\" not found"})", false,
       FailsWith(R"(helper error: "game \"MTGA\" not found")")},
      {"answer cut short", R"({"version":)", false,
       FailsWith("decode version response: unexpected EOF")},
      {"no answer at all", "", false, FailsWith("decode version response: EOF")},
      {"not JSON", "<html>", false, FailsWithPrefix("decode version response: json: ")},
      {"wrong type", R"({"version":3})", false, FailsWithPrefix("decode version response: json: ")},
      {"answer over the version budget", R"({"version":")" + big_string + R"("})", false,
       FailsWith("decode version response: helper response exceeds 65536 bytes: unexpected EOF")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new helper for each row, so no reply or connection carries over.
    Answering a(tc.answer, tc.keep_open);
    EXPECT_THAT(a.helper.MakeClient().Version(kBg), tc.want);
  }
}

// Answers that arrive but cannot be used. Each must fail with its own text and must not be called
// transient.
TEST(CollectionClient, ScanAnswersThatFail) {
  struct Case {
    const char* name;
    std::string answer;
    testutil::ResultMatch want;
  };
  const Case cases[] = {
      {"card id not a number", R"({"cards":{"abc":1}})",
       FailsWith(R"(decode response: json: cards: key "abc" is not an arena id)")},
      {"count not an integer", R"({"cards":{"5":1.5}})",
       FailsWith("decode response: json: cards[5]: not an integer count")},
      {"bad capture time", R"({"captured_at":"yesterday"})",
       FailsWithPrefix("decode response: json: captured_at: parsing time \"yesterday\"")},
      {"answer over the scan budget",
       R"({"cards":{"1":1,"pad":")" + std::string(kMaxScanResponseBytes, 'x') + R"("}})",
       FailsWith("decode response: helper response exceeds 4194304 bytes: unexpected EOF")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answering a(tc.answer);
    auto scan = a.helper.MakeClient().Scan(kBg, 1);
    EXPECT_THAT(scan, tc.want);
    // IsScanTransient takes an optional error, so a result that unexpectedly succeeded is passed
    // as no error at all.
    EXPECT_FALSE(IsScanTransient(scan ? std::nullopt : std::optional(scan.error())));
  }
  // Just within the budget still decodes.
  std::string answer = R"({"cards":{"9":2},"version":")";
  // The start is 28 characters and the end 2, so 4194304 - 30 = 4194274 letters bring the answer
  // to exactly the budget, the largest size that must still decode.
  answer += std::string(kMaxScanResponseBytes - answer.size() - 2, 'v') + "\"}";
  ASSERT_EQ(answer.size(), kMaxScanResponseBytes);
  Answering a(answer);
  auto scan = a.helper.MakeClient().Scan(kBg, 1);
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  EXPECT_EQ(scan->cards, (std::map<int64_t, int64_t>{{9, 2}}));
}

TEST(CollectionClient, NoHelperIsATransientConnectFailure) {
  testutil::TempDir dir;
  // The directory exists but the socket was never made, so connect fails with ENOENT, whose text
  // appears in the message below.
  const std::string path = (dir / "missing.sock").string();
  Client c = New(path);
  EXPECT_FALSE(c.IsHelperRunning(kBg));
  auto scan = c.ScanForSync(kBg, 1);
  EXPECT_THAT(scan, FailsWith("connect to helper: dial unix " + path +
                              ": connect: No such file or directory (is the helper installed?)"));
  ASSERT_FALSE(scan.has_value());
  EXPECT_TRUE(IsScanTransient(scan.error()));
}

// Checks that a refused owner stops all three kinds of call before a single byte is sent.
TEST(CollectionClient, SocketOwnedByAnotherUserIsNeverTrusted) {
  std::atomic<int> request_bytes{0};
  std::atomic<int> connections{0};
  FakeHelper helper([&](int fd) {
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) request_bytes += static_cast<int>(n);
    // Counted only after the client has closed and its bytes have been added up.
    ++connections;
  });
  const uid_t me = ::getuid();
  struct Case {
    const char* name;
    std::function<base::Result<uid_t>(int)> peer_uid;
    std::string want;
  };
  const Case cases[] = {
      {"another owner", [&](int) -> base::Result<uid_t> { return me + 1; },
       fmt::format("helper socket {}: helper socket is owned by uid {}, not this user (uid {}): "
                   "refusing to trust it",
                   helper.path(), me + 1, me)},
      {"owner unreadable",
       [](int) -> base::Result<uid_t> { return base::Fail(base::Error("lookup broke")); },
       fmt::format("helper socket {}: cannot read the helper socket owner: lookup broke",
                   helper.path())},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = helper.MakeClient();
    // Replaces only the owner lookup; the connection itself is a real one.
    c.peer_uid = tc.peer_uid;
    EXPECT_FALSE(c.IsHelperRunning(kBg));
    auto scan = c.ScanForSync(kBg, 1);
    EXPECT_THAT(scan, FailsWith(tc.want));
    ASSERT_FALSE(scan.has_value());
    // The connection did open, so waiting and trying again would not help.
    EXPECT_FALSE(IsScanTransient(scan.error()));
    EXPECT_THAT(c.Version(kBg), FailsWith(tc.want));
  }
  Client trusted = helper.MakeClient();
  EXPECT_TRUE(trusted.IsHelperRunning(kBg)) << "the real owner lookup finds this user";
  // Two rows with three calls each, plus the last probe, make 7. Waiting for all of them means
  // that every receive loop has ended before the byte total is read.
  EXPECT_TRUE(testutil::WaitFor([&] { return connections.load() == 7; }));
  EXPECT_EQ(request_bytes.load(), 0) << "nothing is ever sent to an untrusted socket";
}

// With the FakeClock in place the 10 s limit runs out without any real waiting.
TEST(CollectionClient, SilentHelperTimesOutAtTheDeadline) {
  base::FakeClock clock;
  std::latch read_request(1);
  FakeHelper helper([&](int fd) {
    ReadLine(fd);
    read_request.count_down();
    WaitForClose(fd);
  });
  Client c = helper.MakeClient(&clock);
  base::Result<std::string> version;
  // Runs on its own thread, because the call blocks until the test moves the clock.
  std::jthread call([&] { version = c.Version(kBg); });
  read_request.wait();
  // The request has arrived, so the exchange has begun; this then makes sure that a timer is set
  // before time moves.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // 9 s of the 10 s limit pass here, and the next step uses up the last one.
  clock.Advance(9s);
  clock.Advance(1s);
  // The other thread writes version, so it must be joined before the result is read.
  call.join();
  EXPECT_THAT(version,
              FailsWith("decode version response: read unix " + helper.path() + ": i/o timeout"));
  ASSERT_FALSE(version.has_value());
  EXPECT_TRUE(IsScanTransient(version.error()));
}

// Shows that bytes arriving late in a scan do not restart its 75 s limit.
TEST(CollectionClient, TricklingHelperMeetsOneAbsoluteDeadline) {
  base::FakeClock clock;
  std::latch read_request(1);
  std::latch more(1);
  std::latch consumed(1);
  FakeHelper helper([&](int fd) {
    ReadLine(fd);
    SendAll(fd, R"({"cards":{)");
    read_request.count_down();
    more.wait();
    // Valid JSON so far, but the object stays open, so the client has to keep reading.
    SendAll(fd, R"("1":1,)");  // bytes keep coming, the answer never ends
    // The client has read them once nothing waits in the socket.
    testutil::WaitFor([&] {
      // SIOCOUTQ reports what the peer has not yet read. At 0 the client has taken the late bytes,
      // so the clock is not moved on before they could have had an effect.
      int queued = 0;
      return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
    });
    consumed.count_down();
    WaitForClose(fd);
  });
  Client c = helper.MakeClient(&clock);
  base::Result<ScanResponse> scan;
  std::atomic<bool> done{false};
  std::jthread call([&] {
    scan = c.Scan(kBg, 3);
    done = true;
  });
  read_request.wait();
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Leaves 5 s of the 75 s, and only then are the further bytes released.
  clock.Advance(70s);
  more.count_down();
  consumed.wait();
  // At 70 s with fresh bytes read, the call must still be waiting.
  EXPECT_FALSE(done.load());
  // 70 s + 5 s reaches the limit. Had the late bytes started a new 75 s, the call would go on
  // until 145 s and done would stay false.
  clock.Advance(5s);
  EXPECT_TRUE(testutil::WaitFor([&] { return done.load(); }))
      << "the deadline counts from the request, not from the last byte";
  call.join();
  EXPECT_THAT(scan, FailsWith("decode response: read unix " + helper.path() + ": i/o timeout"));
}

TEST(CollectionClient, CancelledCallEndsAtOnceAndIsNotATimeout) {
  std::latch read_request(1);
  FakeHelper helper([&](int fd) {
    ReadLine(fd);
    read_request.count_down();
    WaitForClose(fd);
  });
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Result<ScanResponse> scan;
  // The thread gets its own copy of ctx through the init capture, while scan and helper are shared
  // by reference and outlive the join.
  std::jthread call([&, ctx = ctx] { scan = helper.MakeClient().Scan(ctx, 3); });
  // Makes sure the call is past its write, so that the cancellation is reported for the read.
  read_request.wait();
  cancel();
  call.join();
  EXPECT_THAT(scan,
              FailsWith("decode response: read unix " + helper.path() + ": context canceled"));
  ASSERT_FALSE(scan.has_value());
  // The same operation as in a timed-out read, but with the timeout flag unset, and that flag
  // decides.
  EXPECT_FALSE(IsScanTransient(scan.error()));
}

TEST(CollectionClient, NewUsesTheChannelsSocketAndDeadlines) {
  Client c = New();
  EXPECT_EQ(c.socket_path, install::Identity(install::Channel).helper_socket_path);
  EXPECT_EQ(c.timeout, 10s);
  EXPECT_EQ(c.scan_timeout, 75s);
}

TEST(CollectionClient, IsScanTransientNeedsANetworkOperationError) {
  EXPECT_FALSE(IsScanTransient(std::nullopt));
  // The text reads like a failed dial but has no NetOpError attached, so the wording must not
  // count.
  EXPECT_FALSE(IsScanTransient(base::Error("dial unix /tmp/x.sock: connect: refused")));
  // The detail has to be found beneath a wrapping message, as the client's own errors are wrapped
  // too.
  EXPECT_TRUE(IsScanTransient(base::Wrap(
      base::Error::WithDetail("dial unix /x: i/o timeout", NetOpError{"dial", true}), "outer")));
  // A timeout alone is not enough: for a write it is not transient.
  EXPECT_FALSE(IsScanTransient(
      base::Error::WithDetail("write unix /x: i/o timeout", NetOpError{"write", true})));
  EXPECT_FALSE(
      IsScanTransient(base::Error::WithDetail("read unix /x: reset", NetOpError{"read", false})));
}

TEST(CollectionClient, PeerUIDReadsTheSocketOwner) {
  int fds[2];
  // Both ends of a socket pair carry the credentials of the process that made it, so the owner is
  // known without a helper.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_THAT(PeerUID(fds[0]), testutil::HoldsJson(std::to_string(::getuid())));
  ::close(fds[0]);
  ::close(fds[1]);
  // An invalid descriptor makes getsockopt fail with EBADF, which covers the error path and its
  // text.
  EXPECT_THAT(PeerUID(-1), FailsWith("getsockopt SO_PEERCRED: Bad file descriptor"));
}

}  // namespace
}  // namespace qm::collectionclient
