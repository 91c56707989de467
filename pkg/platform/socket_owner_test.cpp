#include "pkg/platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "pkg/base/os_error.h"
#include "pkg/testutil/result.h"
#include "pkg/testutil/testutil.h"

namespace qm::platform {
namespace {

using detail::TcpEndpoint;
using testutil::FailsWith;

// The rest of the struct stays zero. A port of 0 makes bind pick a free one.
sockaddr_storage Address(sa_family_t family, const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
  }
  return ss;
}

// Gives bind and connect the size of the family's own struct instead of the larger
// sockaddr_storage.
socklen_t Length(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// With peer false this is the socket's own end, with peer true the far one. The descriptor must be
// an IPv4 or IPv6 socket, because the optional is dereferenced directly.
TcpEndpoint EndpointOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  EXPECT_EQ(rc, 0);
  return *TcpEndpoint::FromSockaddr(ss);
}

// A real loopback connection: the listener, the client and the accepted end.
struct Connection {
  // All three are members so that they outlive Open: the lookup finds an owner only while the
  // client's socket is still open.
  base::UniqueFd listener, client, accepted;

  // False when this machine lacks the address family.
  bool Open(const char* listen_ip, sa_family_t client_family, const char* connect_ip) {
    // The family is told from the first character, so an IPv6 listen address has to begin with ':'
    // as "::1" does. Port 0 avoids clashes with other programs.
    const sockaddr_storage bind_to =
        Address(listen_ip[0] == ':' ? AF_INET6 : AF_INET, listen_ip, 0);
    listener = base::UniqueFd(::socket(bind_to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&bind_to), Length(bind_to)) != 0 ||
        ::listen(listener.Get(), 4) != 0) {
      return false;
    }
    // The kernel chose the port at bind, so it is read back before the client can connect.
    const uint16_t port = EndpointOf(listener.Get(), false).port;
    client = base::UniqueFd(::socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Turning IPV6_V6ONLY off lets an IPv6 socket connect to a mapped address such as
    // ::ffff:127.0.0.1.
    int off = 0;
    if (client_family == AF_INET6) {
      ::setsockopt(client.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const sockaddr_storage to = Address(client_family, connect_ip, port);
    // The kernel finishes the handshake from the listen backlog, so this blocking connect returns
    // before accept4 is called and one thread is enough.
    if (::connect(client.Get(), reinterpret_cast<const sockaddr*>(&to), Length(to)) != 0) {
      return false;
    }
    accepted = base::UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted.Valid();
  }
};

TEST(TcpPeerOwner, NamesThisUserForEachWayAClientReachesLoopback) {
  struct Case {
    const char* name;
    const char* listen_ip;
    sa_family_t client_family;
    const char* connect_ip;
  };
  const Case cases[] = {
      {"IPv4 client", "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6 client mapped to 127.0.0.1", "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
      {"IPv6 loopback", "::1", AF_INET6, "::1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c;
    if (!c.Open(tc.listen_ip, tc.client_family, tc.connect_ip)) {
      // Only the IPv6 case may be missing on a machine; a failed open for an IPv4 listener fails
      // the test.
      EXPECT_STREQ(tc.listen_ip, "::1") << "no IPv4 loopback: " << base::StrError(errno);
      continue;  // no IPv6 on this machine
    }
    EXPECT_EQ(TcpPeerOwner(c.accepted.Get()), ::geteuid());
    // Each source on its own, as the client's socket sees the connection.
    const TcpEndpoint client_local = EndpointOf(c.client.Get(), false);
    const TcpEndpoint client_peer = EndpointOf(c.client.Get(), true);
    // Called directly, because TcpPeerOwner reaches /proc only when netlink has given no owner and
    // would otherwise leave this path untested.
    EXPECT_EQ(detail::PeerOwnerByProcNet(client_local, client_peer), ::geteuid());
    auto by_diag = detail::PeerOwnerBySockDiag(client_local, client_peer);
    // A refused netlink query is tolerated and logged. "Not found" is not: it enters this branch
    // and fails the comparison, as the client's socket is open.
    if (by_diag || base::Is(by_diag.error(), ErrPeerOwnerNotFound)) {
      EXPECT_EQ(by_diag, ::geteuid());
    } else {
      GTEST_LOG_(INFO) << "socket diagnostics refused here: " << by_diag.error().message();
    }
  }
}

TEST(TcpPeerOwner, AClientThatClosedItsSocketNamesNoOwner) {
  Connection c;
  ASSERT_TRUE(c.Open("127.0.0.1", AF_INET, "127.0.0.1"));
  ASSERT_TRUE(c.client.Close().has_value());
  // The kernel keeps the closed end a while, with no file and a uid of 0.
  base::Result<uid_t> owner = ::geteuid();
  // The lookup is repeated until it stops naming an owner, so the test does not depend on how soon
  // the close shows.
  EXPECT_TRUE(testutil::WaitFor([&] {
    owner = TcpPeerOwner(c.accepted.Get());
    return !owner.has_value();
  }));
  // Must stop the test here, since the lines below read owner.error().
  ASSERT_FALSE(owner.has_value());
  // The sentinel is still recognised beneath the added endpoint text.
  EXPECT_TRUE(base::Is(owner.error(), ErrPeerOwnerNotFound)) << owner.error().message();
  // The client comes first in the message. Its port was picked by the kernel, so only the part
  // before it can be compared.
  EXPECT_TRUE(owner.error().message().starts_with("tcp peer owner: 127.0.0.1:"))
      << owner.error().message();
  // getsockname rejects -1, so this failure comes from the address step, before either source is
  // asked.
  EXPECT_THAT(TcpPeerOwner(-1), FailsWith("tcp peer owner: addresses: Bad file descriptor"));
}

TEST(TcpPeerOwner, FindsTheRowOfAProcNetTable) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the rows below are written as a little-endian kernel writes them";
  }
  // In the rows below port 40000 is 9C40 and port 8080 is 1F90.
  TcpEndpoint client;  // 127.0.0.1:40000
  client.addr = {127, 0, 0, 1};
  client.port = 40000;
  TcpEndpoint server = client;  // 127.0.0.1:8080
  server.port = 8080;
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // The inode defaults to a nonzero value so that a row counts as live unless a case says
  // otherwise. The padded uid also makes the splitter cope with runs of blanks.
  auto row = [](const char* local, const char* remote, const char* state, const char* uid,
                const char* inode = "4242") {
    return fmt::format(
        "   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:>5}        0 {} 1 "
        "0000000000000000 20 4 30 10 -1\n",
        local, remote, state, uid, inode);
  };
  struct Case {
    const char* name;
    std::string table;
    std::optional<uid_t> want;
  };
  // The swapped row shows that direction matters: it belongs to the server's socket. The TIME_WAIT
  // case expects 1001, which proves that the scan carries on past a rejected row. The cut row has
  // 4 fields where 10 are needed.
  const Case cases[] = {
      {"an established row", header + row("0100007F:9C40", "0100007F:1F90", "01", "1000"), 1000},
      {"lower-case hex", header + row("0100007f:9c40", "0100007f:1f90", "01", "7"), 7},
      {"the other end of the same connection",
       header + row("0100007F:1F90", "0100007F:9C40", "01", "1000"), std::nullopt},
      {"another port", header + row("0100007F:9C41", "0100007F:1F90", "01", "1000"), std::nullopt},
      {"a TIME_WAIT row, then the live one",
       header + row("0100007F:9C40", "0100007F:1F90", "06", "0") +
           row("0100007F:9C40", "0100007F:1F90", "01", "1001"),
       1001},
      {"a closed socket (no inode) in FIN_WAIT2",
       header + row("0100007F:9C40", "0100007F:1F90", "05", "0", "0"), std::nullopt},
      {"a LISTEN row", header + row("0100007F:9C40", "0100007F:1F90", "0A", "1000"), std::nullopt},
      {"a uid that is not a number", header + row("0100007F:9C40", "0100007F:1F90", "01", "x"),
       std::nullopt},
      {"a cut row", header + "   0: 0100007F:9C40 0100007F:1F90 01\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(detail::FindOwnerInProcNet(tc.table, client, server), tc.want);
  }
  // An IPv6 socket mapped to 127.0.0.1, as tcp6 writes it.
  const std::string v6 = header + row("0000000000000000FFFF00000100007F:9C40",
                                      "0000000000000000FFFF00000100007F:1F90", "01", "1000");
  EXPECT_EQ(detail::FindOwnerInProcNet(v6, *client.OtherFamily(), *server.OtherFamily()), 1000u);
  // The IPv4 endpoints are written with 8 address digits and the rows have 32, so the same
  // connection is not found without converting the family first.
  EXPECT_EQ(detail::FindOwnerInProcNet(v6, client, server), std::nullopt);
}

TEST(TcpPeerOwner, ProcNetLooksInBothTablesAndReportsAMissingOne) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
  TcpEndpoint client;
  client.addr = {127, 0, 0, 1};
  client.port = 40000;
  TcpEndpoint server = client;
  server.port = 8080;
  testutil::TempDir dir;
  const std::string header = "  sl  local_address rem_address   st ...\n";
  // This table holds no rows, so an owner can only come from tcp6.
  testutil::WriteFile(dir / "tcp", header);
  testutil::WriteFile(
      dir / "tcp6",
      header +
          "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 "
          "00000000:00000000 00:00000000 00000000  1234        0 1 1\n");
  // The first pair finds nothing in tcp; the second, mapped pair matches the tcp6 row.
  EXPECT_EQ(detail::PeerOwnerByProcNet(client, server, dir.path()), 1234u)
      << "an IPv4 connection held by a mapped IPv6 socket";
  EXPECT_THAT(detail::PeerOwnerByProcNet(client, TcpEndpoint{}, dir.path()),
              FailsWith(ErrPeerOwnerNotFound.message()));
  // With tcp readable but without a match, the search still needs tcp6, and failing to open it is
  // reported as that error and not as "no such socket".
  std::filesystem::remove(dir / "tcp6");
  EXPECT_THAT(
      detail::PeerOwnerByProcNet(client, server, dir.path()),
      FailsWith(fmt::format("open {}: No such file or directory", (dir / "tcp6").string())));
}

}  // namespace
}  // namespace qm::platform
